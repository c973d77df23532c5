// The deadline sweep: one timer for the process, armed for the earliest deadline of a
// connection, that closes the connections past theirs.
#include <log/log.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "ServerConnection.h"
#include "ServerState.h"

namespace hwhost {
namespace transport {
namespace serving {

// A single timerfd, watched by the looper, drives every deadline. While it is armed, sweepBy can
// only bring it forward; onEvent then scans the connections under connectionsMutex and arms it
// again for the deadline the scan left in `next`. The free sweepBy reaches the process's sweeper
// through the shared state.
std::shared_ptr<Sweeper> Sweeper::make() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return nullptr;
    auto sweeper = std::shared_ptr<Sweeper>(new Sweeper(TrackedFd(fd)));
    sweeper->mToken = Looper::instance().add(fd, sweeper, EPOLLIN);
    if (sweeper->mToken == 0) return nullptr;
    return sweeper;
}

void Sweeper::sweepBy(int64_t deadline) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Armed for 5 s, a call for 8 s returns here, as the sweep at 5 s looks at the connections
    // again; a call for 3 s moves the timer.
    if (mArmedFor != 0 && mArmedFor <= deadline) return;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(deadline % 1000000000);
    // An all-zero it_value would disarm the timer; 1 ns, absolute and long past, fires at once.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (timerfd_settime(mTimer.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) mArmedFor = deadline;
}

void Sweeper::onEvent(uint64_t token, uint32_t /*events*/) {
    uint64_t expirations;
    (void)!::read(mTimer.get(), &expirations, sizeof(expirations));
    {
        // Cleared before the scan: against the spent deadline, a later one set meanwhile would
        // look covered and never get its sweep.
        std::lock_guard<std::mutex> lock(mMutex);
        mArmedFor = 0;  // a deadline set from here on arms the timer itself
    }
    const int64_t now = nowNs();
    int64_t next = 0;
    size_t expired = 0;
    {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.connectionsMutex);
        for (ServerConnection* c : s.connections) {
            if (c->expireIfDue(now, &next)) ++expired;
        }
    }
    if (expired > 0) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "closed %zu connection(s) that did not complete a handshake, a "
                "message or the taking of a reply in time", expired);
    }
    if (next != 0) sweepBy(next);
    Looper::instance().rearm(token, mTimer.get(), EPOLLIN);
}

void sweepBy(int64_t deadline) {
    std::shared_ptr<Sweeper> sweeper;
    {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.mutex);
        // The copy keeps the sweeper alive once the lock is released.
        sweeper = s.sweeper;
    }
    if (sweeper != nullptr) sweeper->sweepBy(deadline);
}

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
