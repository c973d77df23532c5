// Condition: a condition variable waited on with a locked Mutex. Waits may wake without a
// signal; callers test their condition in a loop.
#pragma once

#include <pthread.h>
#include <time.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

#include <cerrno>

namespace android {

class Condition {
  public:
    enum { PRIVATE = 0, SHARED = 1 };
    enum WakeUpType { WAKE_UP_ONE = 0, WAKE_UP_ALL = 1 };

    Condition() : Condition(PRIVATE) {}
    explicit Condition(int type) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Relative waits measure against the monotonic clock: a change of the wall clock
        // neither shortens nor stretches them.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (type == SHARED) pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_cond_init(&mCond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Condition() { pthread_cond_destroy(&mCond); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // `mutex` is held by the caller, released while waiting and held again on return.
    status_t wait(Mutex& mutex) { return -pthread_cond_wait(&mCond, &mutex.mMutex); }
    // As wait, for at most `reltime` ns; TIMED_OUT when that passed without a wake-up.
    status_t waitRelative(Mutex& mutex, nsecs_t reltime) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        if (reltime < 0) reltime = 0;
        // Far-off deadlines are clamped rather than overflowed into the past.
        constexpr nsecs_t kMaxWait = 1000000000LL * 60 * 60 * 24 * 365;
        if (reltime > kMaxWait) reltime = kMaxWait;
        const nsecs_t deadline = static_cast<nsecs_t>(ts.tv_nsec) + reltime;
        ts.tv_sec += static_cast<time_t>(deadline / 1000000000LL);
        ts.tv_nsec = static_cast<long>(deadline % 1000000000LL);
        return -pthread_cond_timedwait(&mCond, &mutex.mMutex, &ts);
    }
    void signal() { pthread_cond_signal(&mCond); }
    void signal(WakeUpType type) {
        if (type == WAKE_UP_ALL) {
            broadcast();
        } else {
            signal();
        }
    }
    void broadcast() { pthread_cond_broadcast(&mCond); }

  private:
    pthread_cond_t mCond;
};

}  // namespace android
