// What the serving side's pieces share: the process-wide state (endpoints, the connections
// served and their budgets) and the sweep that closes connections past a deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Deadline.h"
#include "Looper.h"
#include "TransportFd.h"

namespace hwhost {
namespace transport {
namespace serving {

inline int64_t nowNs() { return monotonicNs(); }  // the sweep's timerfd runs on this clock

inline int64_t deadlineAfterMs(int64_t ms) { return nowNs() + ms * 1000000; }

struct Endpoint {
    std::string path;
    uint64_t incarnation = 0;
    uint64_t listenerToken = 0;  // the listening socket in the looper
    int listenFd = -1;           // owned by the listener
};

class ServerConnection;
class Sweeper;

struct ServerState {
    std::mutex mutex;  // guards everything below
    std::map<std::string, Endpoint> endpoints;  // by runtime directory
    std::shared_ptr<Sweeper> sweeper;

    // The connections served, for their caps and deadlines. A connection leaves in its
    // destructor, so a pointer found here under the lock is alive.
    std::mutex connectionsMutex;  // guards the six below
    std::unordered_set<ServerConnection*> connections;
    // Connections counted against the caps, per peer process; an evicted connection, still
    // closing, counts no more.
    std::unordered_map<pid_t, size_t> connectionsPerPeer;
    size_t evicted = 0;  // of `connections`, those evicted and not yet gone
    // Per peer process (and endpoint of ours, should we have several), the connection it
    // marked first as its death watch, never evicted.
    std::map<std::pair<pid_t, uint64_t>, ServerConnection*> watches;
    uint64_t nextSequence = 1;  // the order of admission, oldest first
    int64_t noEvictionUntilNs = 0;  // nothing was idle to evict at the last look
    bool admissionClosed = false;  // a process on its way out takes no new connection
    uint64_t peersAdmitted = 0;    // connections from other processes ever admitted

    // Descriptors held by unfinished messages and queued replies, and bytes queued, over all
    // connections.
    std::atomic<size_t> heldFds{0};
    std::atomic<size_t> queuedBytes{0};

    // Kept open so that a listener out of descriptors can still accept a waiting client and
    // close it at once, instead of leaving it to wait for an answer that cannot come.
    std::mutex reserveMutex;  // guards the one below
    TrackedFd reserve;

    ServerState();
};

ServerState& server();

// Closes connections whose deadline has passed: one timer for the process, armed for the
// earliest deadline, so a message that arrives whole costs nothing.
class Sweeper : public EventHandler {
public:
    static std::shared_ptr<Sweeper> make();

    // Makes sure a sweep runs no later than `deadline` (steady clock, ns).
    void sweepBy(int64_t deadline);

    void onEvent(uint64_t token, uint32_t events) override;

private:
    explicit Sweeper(TrackedFd timer) : mTimer(std::move(timer)) {}

    TrackedFd mTimer;
    uint64_t mToken = 0;
    std::mutex mMutex;  // guards the one below
    int64_t mArmedFor = 0;  // 0: disarmed
};

// The process's sweeper, if it has one, runs no later than `deadline`.
void sweepBy(int64_t deadline);

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
