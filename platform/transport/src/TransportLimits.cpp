// The serving side's bounds, from the settings or a test's override.
#include <hwhost/TransportLimits.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <hwhost/Settings.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/TransportWire.h>

namespace hwhost {
namespace {

// The death watch plus a pooled connection for each of at least eight calling threads.
constexpr size_t kMinConnectionsPerPeer = 9;
constexpr size_t kDefaultConnectionsPerPeer = 64;

struct LimitsState {
    std::mutex mutex;
    bool set = false;
    TransportLimits limits;
};

std::atomic<int64_t> gMessageDeadlineMs{TransportLimits{}.messageDeadlineMs};

LimitsState& state() {
    // Never destroyed: binder threads read it. Held across fork, so a child never inherits
    // it locked.
    static LimitsState* s = [] {
        transport::initTransport();
        auto* made = new LimitsState();
        transport::registerForkMutex(&made->mutex);
        return made;
    }();
    return *s;
}

}  // namespace

TransportLimits TransportLimits::fromSettings() {
    TransportLimits l;
    l.maxConnections = std::max<size_t>(settings().maxConnections, 1);
    // A share, so that one peer cannot take the others' room; a cap too small to share is
    // all one peer's.
    l.maxConnectionsPerPeer = std::min(
        l.maxConnections,
        std::clamp(l.maxConnections / 4, kMinConnectionsPerPeer, kDefaultConnectionsPerPeer));
    return l;
}

TransportLimits transportLimits() {
    LimitsState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.set) {
        s.limits = TransportLimits::fromSettings();
        s.set = true;
    }
    TransportLimits l = s.limits;
    l.messageDeadlineMs = currentMessageDeadlineMs();
    if (l.maxHeldFdsPerProcess == 0) {
        rlimit r{};
        const size_t table = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                                 ? static_cast<size_t>(r.rlim_cur)
                                 : 1024;
        l.maxHeldFdsPerProcess = std::max(table / 4, kMaxWireFds);
    }
    return l;
}

void setTransportLimits(const TransportLimits& limits) {
    LimitsState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.limits = limits;
    s.set = true;
    gMessageDeadlineMs.store(limits.messageDeadlineMs, std::memory_order_relaxed);
}

int64_t currentMessageDeadlineMs() { return gMessageDeadlineMs.load(std::memory_order_relaxed); }

}  // namespace hwhost
