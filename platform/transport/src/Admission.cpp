// Whether other processes hold connections to this one, and the closing of admission for a
// process on its way out (a lazy service).
#include <unistd.h>

#include <mutex>

#include <hwhost/TransportCalls.h>

#include "ServerState.h"

namespace hwhost {
namespace transport {
namespace {

// A process's connections to its own endpoint are no clients of it.
size_t countPeersLocked(const serving::ServerState& s) {
    size_t count = 0;
    const pid_t self = getpid();
    for (const auto& [pid, n] : s.connectionsPerPeer) {
        if (pid != self) count += n;
    }
    return count;
}

}  // namespace

size_t peerConnectionCount(uint64_t* admitted) {
    serving::ServerState& s = serving::server();
    std::lock_guard<std::mutex> lock(s.connectionsMutex);
    if (admitted != nullptr) *admitted = s.peersAdmitted;
    return countPeersLocked(s);
}

bool closeAdmissionIfNoPeers() {
    serving::ServerState& s = serving::server();
    std::lock_guard<std::mutex> lock(s.connectionsMutex);
    if (countPeersLocked(s) != 0) return false;
    s.admissionClosed = true;
    return true;
}

}  // namespace transport
}  // namespace hwhost
