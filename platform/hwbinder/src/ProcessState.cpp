// The process's binder-thread configuration and the one-time start of its thread pool.
#include <hwbinder/ProcessState.h>

#include <atomic>
#include <mutex>

#include <hwhost/TransportCalls.h>

namespace android {
namespace hardware {

namespace {
struct PoolConfig {
    std::mutex mutex;
    size_t maxThreads = 1;
    bool callerJoins = false;
    std::atomic<bool> started{false};

    PoolConfig() {
        hwhost::transport::initTransport();
        hwhost::transport::registerForkMutex(&mutex);
        // A forked child has none of its parent's threads: its pool starts anew.
        hwhost::transport::onForkChild([this] { started.store(false, std::memory_order_release); });
    }
};
PoolConfig& poolConfig() {
    static PoolConfig* config = new PoolConfig();  // never destroyed: binder threads may outlive main
    return *config;
}

}  // namespace

ProcessState::ProcessState() = default;
ProcessState::~ProcessState() = default;

sp<ProcessState> ProcessState::self() {
    static sp<ProcessState>* instance = new sp<ProcessState>(new ProcessState());
    return *instance;
}

namespace {
std::atomic<size_t> gMmapSize{0};
}  // namespace

sp<ProcessState> ProcessState::initWithMmapSize(size_t mmapSize) {
    gMmapSize.store(mmapSize, std::memory_order_relaxed);
    return self();
}

size_t ProcessState::getMmapSize() const { return gMmapSize.load(std::memory_order_relaxed); }

void ProcessState::startThreadPool() {
    PoolConfig& c = poolConfig();
    size_t threads;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.started.load(std::memory_order_acquire)) return;
        c.started.store(true, std::memory_order_release);
        // The thread that will join is one of maxThreads; at least one thread is started here
        // (as on the device, the pool's first thread does not wait for the caller to join).
        threads = c.maxThreads > (c.callerJoins ? 1u : 0u) ? c.maxThreads - (c.callerJoins ? 1 : 0) : 1;
    }
    hwhost::transport::startBinderThreads(threads);
}

void ProcessState::setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool) {
    PoolConfig& c = poolConfig();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.maxThreads = maxThreads == 0 ? 1 : maxThreads;
    c.callerJoins = callerJoinsPool;
}

size_t ProcessState::getMaxThreads() const {
    PoolConfig& c = poolConfig();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.maxThreads;
}

bool ProcessState::isThreadPoolStarted() const { return poolConfig().started.load(std::memory_order_acquire); }

}  // namespace hardware
}  // namespace android
