// The binder threads' event loop over one epoll set; a forked child gets a fresh set.
#include "Looper.h"

#include <log/log.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <hwhost/SocketSys.h>
#include <hwhost/Trace.h>
#include <hwhost/TransportCalls.h>

#include <pthread.h>

#include "TransportFd.h"

namespace hwhost {
namespace transport {
namespace {

// "HwBinder:<pid>_<n>": in traces whole, for the kernel cut to its 15 bytes.
void nameBinderThread(size_t number) {
    char name[64];
    snprintf(name, sizeof(name), "HwBinder:%d_%zu", static_cast<int>(getpid()), number);
    setTraceThreadName(name);
    name[15] = '\0';
    pthread_setname_np(pthread_self(), name);
}

}  // namespace

// A binder thread's parking place: the handler whose descriptor it is blocked reading, for a
// stop to wake. Locked by its own thread around each park, and by a stop's scan.
struct alignas(64) ParkSlot {
    std::mutex mutex;
    EventHandler* handler = nullptr;
    uint64_t generation = 0;  // of the process's slot list (a forked child starts a new one)
};

struct Looper::State {
    // Binder threads waiting in epoll_wait; written on each wake-up, so on a line of its own.
    alignas(64) std::atomic<int> waiting{0};
    alignas(64) std::atomic<uint64_t> slotGeneration{1};
    // All guarded by tableMutex().
    TrackedFd epollFd;
    std::unordered_map<uint64_t, std::shared_ptr<EventHandler>> handlers;
    uint64_t nextToken = 1;
    std::vector<std::thread> threads;
    // Readable once a stop is requested; level-triggered, so every waiting thread sees it.
    TrackedFd stopFd;
    std::atomic<bool> stopping{false};
    std::vector<ParkSlot*> slots;  // tableMutex(); never freed, threads keep pointers to them
};

namespace {

// The stop eventfd's token: handler tokens count up from 1 and never reach it.
constexpr uint64_t kStopToken = UINT64_MAX;

// Opens the epoll set on first use; tableMutex held.
int epollFdLocked(TrackedFd& epollFd) {
    if (!epollFd.ok()) {
        int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) return -1;
        epollFd = TrackedFd(fd);
    }
    return epollFd.get();
}

}  // namespace

Looper::Looper() : mState(new State()) {
    onForkChild([state = mState] {
        // The parent's threads do not exist here and its handlers refer to its connections:
        // abandon them (no destructor may run, their locks may be held) and start empty.
        new auto(std::move(state->handlers));
        new auto(std::move(state->threads));
        state->handlers.clear();
        state->threads.clear();
        state->epollFd = TrackedFd();
        state->stopFd = TrackedFd();
        state->stopping.store(false);
        state->waiting.store(0);
        new auto(std::move(state->slots));
        state->slots.clear();
        state->slotGeneration.fetch_add(1);
    });
}

Looper& Looper::instance() {
    static Looper* looper = new Looper();  // never destroyed: binder threads run until exit
    return *looper;
}

uint64_t Looper::add(int fd, std::shared_ptr<EventHandler> handler, uint32_t events) {
    std::shared_ptr<EventHandler> refused;  // dropped outside the lock: its destructor may take it
    std::lock_guard<std::mutex> lock(tableMutex());
    int ep = epollFdLocked(mState->epollFd);
    if (ep < 0) return 0;
    const uint64_t token = mState->nextToken++;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = token;
    mState->handlers.emplace(token, handler);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int err = errno;
        mState->handlers.erase(token);
        refused = std::move(handler);
        errno = err;
        return 0;
    }
    return token;
}

void Looper::rearm(uint64_t token, int fd, uint32_t events) {
    std::lock_guard<std::mutex> lock(tableMutex());
    if (mState->handlers.count(token) == 0 || !mState->epollFd.ok()) return;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = token;
    ::epoll_ctl(mState->epollFd.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Looper::remove(uint64_t token, int fd) {
    std::shared_ptr<EventHandler> doomed;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        auto it = mState->handlers.find(token);
        if (it == mState->handlers.end()) return;
        doomed = std::move(it->second);
        mState->handlers.erase(it);
        if (mState->epollFd.ok()) ::epoll_ctl(mState->epollFd.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

bool Looper::ensureThreads(size_t count) {
    std::lock_guard<std::mutex> lock(tableMutex());
    int ep = epollFdLocked(mState->epollFd);
    if (ep < 0) return false;
    while (mState->threads.size() < count) {
        try {
            mState->threads.emplace_back([this, ep, number = mState->threads.size() + 1] {
                nameBinderThread(number);
                while (serveOne(ep)) {
                }
            });
        } catch (const std::system_error& e) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot start a binder thread: %s", e.what());
            break;
        }
    }
    return !mState->threads.empty();
}

void Looper::joinCaller() {
    int ep;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        ep = epollFdLocked(mState->epollFd);
    }
    if (ep < 0) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot join the binder threads: %s", strerror(errno));
        abort();
    }
    while (serveOne(ep)) {
    }
    // Stopped: the started threads end once their call in hand is done; joined here, so the
    // caller (a service's main) goes on to exit only after the last of them.
    std::vector<std::thread> stopped;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        stopped.swap(mState->threads);
    }
    for (std::thread& t : stopped) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void Looper::requestStop() {
    std::lock_guard<std::mutex> lock(tableMutex());
    if (mState->stopping.exchange(true)) return;
    // A thread that parks after its slot is passed sees the flag and does not block.
    for (ParkSlot* slot : mState->slots) {
        std::lock_guard<std::mutex> parked(slot->mutex);
        if (slot->handler != nullptr) slot->handler->wakeForStop();
    }
    const int ep = epollFdLocked(mState->epollFd);
    if (ep < 0) return;  // no set, so no thread waits in one; the flag stops later joiners
    mState->stopFd = TrackedFd(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mState->stopFd.ok()) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot wake the binder threads to stop: %s", strerror(errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStopToken;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, mState->stopFd.get(), &ev) != 0) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot wake the binder threads to stop: %s", strerror(errno));
    }
}

bool Looper::stopRequested() const { return mState->stopping.load(std::memory_order_relaxed); }

namespace {
thread_local ParkSlot* tSlot = nullptr;
}  // namespace

bool Looper::park(EventHandler* handler) {
    if (mState->stopping.load() || mState->waiting.load(std::memory_order_relaxed) == 0) return false;
    const uint64_t generation = mState->slotGeneration.load();
    if (tSlot == nullptr || tSlot->generation != generation) {
        std::lock_guard<std::mutex> lock(tableMutex());
        tSlot = new ParkSlot();
        tSlot->generation = generation;
        mState->slots.push_back(tSlot);
    }
    {
        std::lock_guard<std::mutex> lock(tSlot->mutex);
        tSlot->handler = handler;
    }
    if (!mState->stopping.load()) return true;
    unpark(handler);
    return false;
}

bool Looper::othersWaiting() const { return mState->waiting.load(std::memory_order_relaxed) > 0; }

void Looper::unpark(EventHandler* /*handler*/) {
    if (tSlot == nullptr) return;
    std::lock_guard<std::mutex> lock(tSlot->mutex);
    tSlot->handler = nullptr;
}

bool Looper::serveOne(int ep) {
    if (mState->stopping.load()) return false;
    epoll_event ev{};
    mState->waiting.fetch_add(1, std::memory_order_relaxed);
    const int n = socketSys().epoll_wait(ep, &ev, 1, -1);
    mState->waiting.fetch_sub(1, std::memory_order_relaxed);
    if (n < 0) {
        if (errno == EINTR) return true;
        // Not ours to end the thread over: report and retry without spinning.
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "epoll_wait failed: %s", strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    if (n == 0) return true;
    if (ev.data.u64 == kStopToken) return false;
    std::shared_ptr<EventHandler> handler;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        auto it = mState->handlers.find(ev.data.u64);
        if (it == mState->handlers.end()) return true;
        handler = it->second;
    }
    handler->onEvent(ev.data.u64, ev.events);
    return true;
}

void initTransport() { Looper::instance(); }

bool startBinderThreads(size_t count) { return Looper::instance().ensureThreads(count); }

void joinBinderThreads() { Looper::instance().joinCaller(); }

void requestStop() { Looper::instance().requestStop(); }

}  // namespace transport
}  // namespace hwhost
