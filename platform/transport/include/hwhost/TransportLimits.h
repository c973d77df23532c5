// The bounds the serving side keeps on what peers may hold: time, connections, descriptors and
// queued bytes. Defaults come from the settings; tests replace them to run with short deadlines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwhost {

struct TransportLimits {
    // A message that has begun, and the handshake of a new connection, must be complete within
    // this: a peer that sends half a message (or nothing) and goes silent would otherwise hold
    // its buffer and descriptors until it disconnects.
    int64_t messageDeadlineMs = 1000;
    // Connections served in total (HWBINDER_MAX_CONNECTIONS) and per peer process: one peer
    // must not take the share of the others. A peer needs its death watch plus one pooled
    // connection per calling thread.
    size_t maxConnections = 256;
    size_t maxConnectionsPerPeer = 64;
    // Descriptors held by unfinished messages and queued replies, per connection and per
    // process; 0 for the process means a quarter of the descriptor limit (RLIMIT_NOFILE).
    size_t maxHeldFdsPerConnection = 253;
    size_t maxHeldFdsPerProcess = 0;
    // A reply that cannot be sent at once waits for the peer to read, at most this long and,
    // over all connections, at most this many bytes; past either the connection is closed.
    // Generous, so a client stopped in a debugger for a few seconds survives.
    int64_t replyDeadlineMs = 10000;
    size_t maxQueuedReplyBytes = 64u << 20;
    // A binder thread that answered a call waits this long in a blocking read for the same
    // connection's next request before it goes back to epoll (the kernel rounds it up to its
    // tick). Short: a connection whose caller paused is handed back soon.
    int64_t parkedReadUs = 1000;

    // The defaults, with the connection caps from the settings.
    static TransportLimits fromSettings();
};

// The limits in force. Any thread.
TransportLimits transportLimits();
// Replaces the limits in force (tests). Connections already open keep the deadlines they run.
void setTransportLimits(const TransportLimits& limits);
// The message deadline in force, without a lock: a call waiting for its reply reads it, since a
// reply that has begun is held to the same bound as a request.
int64_t currentMessageDeadlineMs();

}  // namespace hwhost
