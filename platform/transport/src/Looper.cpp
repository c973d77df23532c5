// The binder threads' event loop over one epoll set; a forked child gets a fresh set.
#include "Looper.h"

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
#include <hwhost/TransportCalls.h>

#include "TransportFd.h"

namespace hwhost {
namespace transport {

struct Looper::State {
    // All guarded by tableMutex().
    TrackedFd epollFd;
    std::unordered_map<uint64_t, std::shared_ptr<EventHandler>> handlers;
    uint64_t nextToken = 1;
    std::vector<std::thread> threads;
    // Wakes joined threads blocked in epoll_wait for a stop; made by the first join.
    TrackedFd wakeFd;
    uint64_t wakeToken = 0;
    std::atomic<uint64_t> stopGeneration{0};
    std::atomic<size_t> joinedWaiting{0};  // joined threads in (or about to enter) epoll_wait
};

// Passed from thread to thread (EPOLLONESHOT, re-armed) until no joined thread waits: each
// wake-up reaches the next waiter, and a busy joined thread sees the stop when it comes back.
class Looper::Wake : public EventHandler {
public:
    explicit Wake(Looper::State* state) : mState(state) {}
    void onEvent(uint64_t token, uint32_t /*events*/) override {
        std::lock_guard<std::mutex> lock(tableMutex());
        if (mState->joinedWaiting.load() > 0) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = token;
            ::epoll_ctl(mState->epollFd.get(), EPOLL_CTL_MOD, mState->wakeFd.get(), &ev);
        } else {
            uint64_t count;
            (void)!::read(mState->wakeFd.get(), &count, sizeof(count));
        }
    }

private:
    Looper::State* const mState;
};

namespace {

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
        state->wakeFd = TrackedFd();
        state->wakeToken = 0;
        state->joinedWaiting.store(0);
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
            mState->threads.emplace_back([this, ep] {
                for (;;) serveOne(ep, nullptr);
            });
        } catch (const std::system_error& e) {
            fprintf(stderr, "hwbinder: cannot start a binder thread: %s\n", e.what());
            break;
        }
    }
    return !mState->threads.empty();
}

void Looper::joinCaller() {
    int ep;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        ep = epollFdLocked(mState->epollFd);
        if (ep >= 0 && !mState->wakeFd.ok()) {
            const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake >= 0) {
                mState->wakeFd = TrackedFd(wake);
                const uint64_t token = mState->nextToken++;
                mState->handlers.emplace(token, std::make_shared<Wake>(mState));
                epoll_event ev{};  // armed by stopJoined
                ev.data.u64 = token;
                if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) == 0) mState->wakeToken = token;
            }
        }
        generation = mState->stopGeneration.load();
    }
    if (ep < 0) {
        fprintf(stderr, "hwbinder: cannot join the binder threads: %s\n", strerror(errno));
        abort();
    }
    while (mState->stopGeneration.load() == generation) serveOne(ep, &generation);
}

void Looper::stopJoined() {
    std::lock_guard<std::mutex> lock(tableMutex());
    mState->stopGeneration.fetch_add(1);
    if (mState->wakeToken == 0) return;  // nobody ever joined
    const uint64_t one = 1;
    (void)!::write(mState->wakeFd.get(), &one, sizeof(one));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = mState->wakeToken;
    ::epoll_ctl(mState->epollFd.get(), EPOLL_CTL_MOD, mState->wakeFd.get(), &ev);
}

void Looper::serveOne(int ep, const uint64_t* joinedAt) {
    epoll_event ev{};
    int n;
    if (joinedAt != nullptr) {
        // Counted before the stop is checked again, so the wake-up of a stop never misses
        // this thread.
        mState->joinedWaiting.fetch_add(1);
        n = mState->stopGeneration.load() == *joinedAt ? socketSys().epoll_wait(ep, &ev, 1, -1) : 0;
        mState->joinedWaiting.fetch_sub(1);
    } else {
        n = socketSys().epoll_wait(ep, &ev, 1, -1);
    }
    if (n < 0) {
        if (errno == EINTR) return;
        // Not ours to end the thread over: report and retry without spinning.
        fprintf(stderr, "hwbinder: epoll_wait failed: %s\n", strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    if (n == 0) return;
    std::shared_ptr<EventHandler> handler;
    {
        std::lock_guard<std::mutex> lock(tableMutex());
        auto it = mState->handlers.find(ev.data.u64);
        if (it == mState->handlers.end()) return;
        handler = it->second;
    }
    handler->onEvent(ev.data.u64, ev.events);
}

void initTransport() { Looper::instance(); }

bool startBinderThreads(size_t count) { return Looper::instance().ensureThreads(count); }

void joinBinderThreads() { Looper::instance().joinCaller(); }

void stopBinderThreads() { Looper::instance().stopJoined(); }

}  // namespace transport
}  // namespace hwhost
