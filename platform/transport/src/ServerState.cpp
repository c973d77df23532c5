// The serving side's process-wide state, and what a forked child keeps of it.
#include "ServerState.h"

#include <utility>

#include <hwhost/TransportCalls.h>

namespace hwhost {
namespace transport {
namespace serving {

ServerState::ServerState() {
    Looper::instance();  // made before our mutexes are registered: see registerForkMutex
    registerForkMutex(&mutex);
    registerForkMutex(&connectionsMutex);
    registerForkMutex(&reserveMutex);
    onForkChild([this] {
        // The parent's sweeper is left as it is; the child serves only endpoints of its own.
        new auto(std::move(sweeper));
        endpoints.clear();
        sweeper.reset();
        connections.clear();
        connectionsPerPeer.clear();
        evicted = 0;
        watches.clear();
        noEvictionUntilNs = 0;
        admissionClosed = false;
        heldFds.store(0);
        queuedBytes.store(0);
        reserve = TrackedFd();
    });
}

ServerState& server() {
    static ServerState* s = new ServerState();  // never destroyed: binder threads use it
    return *s;
}

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
