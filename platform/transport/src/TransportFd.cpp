// The record of the transport's descriptors and the fork handlers that close them in a child.
#include "TransportFd.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <unordered_set>
#include <utility>
#include <vector>

namespace hwhost {
namespace transport {
namespace {

struct ForkState {
    std::mutex registration;  // guards mutexes, resets
    std::vector<std::mutex*> mutexes;
    std::mutex tables;
    std::mutex fdsMutex;  // leaf lock: taken last, never calls out
    std::unordered_set<int> fds;
    std::vector<std::function<void()>> resets;
    std::atomic<uint64_t> generation{1};
};

void prepare();
void parent();
void child();

ForkState& state() {
    // Never destroyed: binder threads may use it until the process ends.
    static ForkState* s = [] {
        auto* st = new ForkState();
        pthread_atfork(prepare, parent, child);
        return st;
    }();
    return *s;
}

void prepare() {
    ForkState& s = state();
    s.registration.lock();
    for (std::mutex* m : s.mutexes) m->lock();
    s.tables.lock();
    s.fdsMutex.lock();
}

void parent() {
    ForkState& s = state();
    s.fdsMutex.unlock();
    s.tables.unlock();
    for (auto it = s.mutexes.rbegin(); it != s.mutexes.rend(); ++it) (*it)->unlock();
    s.registration.unlock();
}

void child() {
    ForkState& s = state();
    for (int fd : s.fds) ::close(fd);
    s.fds.clear();
    s.generation.fetch_add(1, std::memory_order_acq_rel);
    s.fdsMutex.unlock();
    for (auto& reset : s.resets) reset();
    s.tables.unlock();
    for (auto it = s.mutexes.rbegin(); it != s.mutexes.rend(); ++it) (*it)->unlock();
    s.registration.unlock();
}

}  // namespace

std::mutex& tableMutex() { return state().tables; }

uint64_t forkGeneration() { return state().generation.load(std::memory_order_acquire); }

void registerForkMutex(std::mutex* mutex) {
    std::lock_guard<std::mutex> lock(state().registration);
    state().mutexes.push_back(mutex);
}

void onForkChild(std::function<void()> reset) {
    std::lock_guard<std::mutex> lock(state().registration);
    state().resets.push_back(std::move(reset));
}

TrackedFd::TrackedFd(int fd) : mFd(fd), mGeneration(forkGeneration()) {
    if (fd < 0) return;
    ForkState& s = state();
    std::lock_guard<std::mutex> lock(s.fdsMutex);
    s.fds.insert(fd);
}

TrackedFd::TrackedFd(TrackedFd&& other) noexcept
    : mFd(std::exchange(other.mFd, -1)), mGeneration(other.mGeneration) {}

TrackedFd& TrackedFd::operator=(TrackedFd&& other) noexcept {
    if (this != &other) {
        reset();
        mFd = std::exchange(other.mFd, -1);
        mGeneration = other.mGeneration;
    }
    return *this;
}

void TrackedFd::reset() {
    if (mFd < 0) return;
    ForkState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.fdsMutex);
        // An inherited descriptor was closed by the fork handler; its number may be reused.
        if (mGeneration == s.generation.load(std::memory_order_acquire)) {
            s.fds.erase(mFd);
            ::close(mFd);
        }
    }
    mFd = -1;
}

}  // namespace transport
}  // namespace hwhost
