// The time bounds a client keeps on peers that are alive but do not answer. The bound of a
// whole call is the HWBINDER_CALL_TIMEOUT_MS setting; these are fixed, and replaced only by tests.
#pragma once

#include <cstdint>

namespace hwhost {

// (A reply that has begun must be complete within the message deadline of TransportLimits,
// the same bound the serving side keeps on a request.)
struct ClientDeadlines {
    // The whole of a lookup that does not wait for a registration (tryGetService, a lookup
    // through the service manager), the handshake included.
    int64_t tryLookupMs = 1000;
    // A call connection the peer closed waits this long for the death watch to hang up too,
    // before the call is failed as a dropped connection of a live peer: a dying process closes
    // its sockets one after another.
    int64_t hangUpGraceMs = 500;
};

// The bounds in force. Any thread.
ClientDeadlines clientDeadlines();
void setClientDeadlines(const ClientDeadlines& deadlines);

}  // namespace hwhost
