// The low-latency mode of one connection: both halves of a pair of shared rings, with the
// rules that keep them in order with the socket. A message with descriptors, or one larger
// than a ring entry, still travels the socket, announced in the ring by a marker, so the
// reader always follows ring order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <hwhost/TransportWire.h>
#include <hwhost/UniqueFd.h>

#include "Rings.h"

namespace hwhost {
namespace transport {

// A binder thread polls a connection this long after its last message before it goes back to
// epoll; the caller spins at most this long for a reply before it sleeps on the futex.
constexpr int64_t kServerPollNs = 50'000;
constexpr int64_t kMaxClientSpinNs = 50'000;
// A sleeping caller wakes this often to look for a hang-up nobody woke it for.
constexpr int64_t kClientSleepSliceNs = 20'000'000;

// A message taken out of a ring: its header checked against the entry it came in.
struct RingMessage {
    WireHeader header{};
    const uint8_t* payload = nullptr;  // lives until the next read
    size_t length = 0;
};
// False when the entry is not one framed message (the connection cannot go on).
bool parseRingMessage(const std::vector<uint8_t>& entry, RingMessage* out);

// The caller's half: requests out, replies in. One call at a time; markDead from any thread.
class ClientRings {
public:
    // The memory to offer the server, and the descriptor that carries it. 0 or an errno.
    static int create(std::shared_ptr<ClientRings>* out, UniqueFd* memfd);

    // Sends `header` and `payload`: through the request ring, or on the socket behind a
    // marker. Wakes a sleeping server with a doorbell. 0 or an errno (EPIPE once dead,
    // EPROTO when the server broke the ring).
    int send(int socketFd, WireHeader header, const iovec* pieces, size_t pieceCount, const int* fds,
             size_t fdCount);

    enum class Wait {
        kRingMessage,  // message() holds the reply
        kOnSocket,     // the reply is the next message on the socket
        kDead,         // the endpoint's death watch hung up
        kBroken,       // the server broke the ring or the socket hung up: this connection is done
    };
    // Spins for about twice the last reply's latency (bounded), then sleeps on the futex.
    Wait awaitReply(int socketFd);
    const RingMessage& message() const { return mMessage; }

    // From the death watch: the caller sleeping (or about to) returns kDead at once.
    void markDead();

private:
    ClientRings() = default;
    int writeEntry(RingEntryKind kind, const iovec* pieces, size_t count, size_t length);
    bool takeReply(Wait* result);

    SharedRings mShared;
    RingWriter mRequests;
    RingReader mReplies;
    std::vector<uint8_t> mEntry;
    RingMessage mMessage;
    std::atomic<bool> mDead{false};
    int64_t mSentNs = 0;
    int64_t mLastReplyNs = kMaxClientSpinNs / 2;
};

// The binder thread's half: requests in, replies out. Used by the thread that owns the
// connection at the time (the one EPOLLONESHOT handed it to).
class ServerRings {
public:
    // Maps the client's memory after checking it. 0 or an errno. The new rings start as a
    // sleeping server's: the first request comes with a doorbell.
    static int attach(int memfd, std::unique_ptr<ServerRings>* out);

    // The next request entry; for kMessage entries `message()` holds it.
    RingReader::Status read(RingEntryKind* kind);
    bool parse(RingMessage* out) const { return parseRingMessage(mEntry, out); }
    bool hasData() const { return mRequests.hasData(); }

    // Sends a reply through the reply ring, or on the socket behind a marker, and wakes a
    // sleeping caller. 0 or an errno (EPROTO: the caller broke the ring or stopped reading).
    int send(int socketFd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
             size_t fdCount);

    bool prepareSleep() { return mRequests.prepareSleep(); }
    void endSleep() { mRequests.endSleep(); }
    // Before this side closes: a caller asleep on the futex looks at its socket.
    void wakeClient() { mReplies.wakeConsumer(); }

private:
    ServerRings() = default;

    SharedRings mShared;
    RingReader mRequests;
    RingWriter mReplies;
    std::vector<uint8_t> mEntry;
};

int64_t monotonicNs();

}  // namespace transport
}  // namespace hwhost
