// Nanosecond times as device code counts them.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <stdint.h>
#include <time.h>

// Reads a chosen clock as a signed 64-bit count of nanoseconds and converts between nanoseconds
// and coarser units. systemTime() turns a SYSTEM_TIME_ value into a system clock id through a
// table, then joins the seconds and nanoseconds it reads into one number. The short names such as
// ms2ns() forward to the long ones.
typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,
    SYSTEM_TIME_MONOTONIC = 1,
    SYSTEM_TIME_PROCESS = 2,
    SYSTEM_TIME_THREAD = 3,
    SYSTEM_TIME_BOOTTIME = 4,
};

// The time of `clock` in nanoseconds.
inline nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC) {
    // Indexed by the enum values above, so the two orders must stay the same.
    static const clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
                                        CLOCK_THREAD_CPUTIME_ID, CLOCK_BOOTTIME};
    timespec t{};
    // A value outside 0 to 4 selects the monotonic clock, which keeps the index inside the table.
    const clockid_t id =
        (clock >= 0 && clock <= SYSTEM_TIME_BOOTTIME) ? kClocks[clock] : CLOCK_MONOTONIC;
    clock_gettime(id, &t);
    return static_cast<nsecs_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

constexpr nsecs_t seconds_to_nanoseconds(nsecs_t secs) { return secs * 1000000000LL; }
constexpr nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000LL; }
constexpr nsecs_t microseconds_to_nanoseconds(nsecs_t us) { return us * 1000LL; }
constexpr nsecs_t nanoseconds_to_seconds(nsecs_t ns) { return ns / 1000000000LL; }
// Division drops the remainder toward zero: 1999999 ns gives 1 ms, and -1 ns gives 0.
constexpr nsecs_t nanoseconds_to_milliseconds(nsecs_t ns) { return ns / 1000000LL; }
constexpr nsecs_t nanoseconds_to_microseconds(nsecs_t ns) { return ns / 1000LL; }
constexpr nsecs_t s2ns(nsecs_t v) { return seconds_to_nanoseconds(v); }
constexpr nsecs_t ms2ns(nsecs_t v) { return milliseconds_to_nanoseconds(v); }
constexpr nsecs_t us2ns(nsecs_t v) { return microseconds_to_nanoseconds(v); }
constexpr nsecs_t ns2s(nsecs_t v) { return nanoseconds_to_seconds(v); }
constexpr nsecs_t ns2ms(nsecs_t v) { return nanoseconds_to_milliseconds(v); }
constexpr nsecs_t ns2us(nsecs_t v) { return nanoseconds_to_microseconds(v); }
