// The device's clocks for timestamps: uptime stops while the machine is suspended, elapsed
// real time does not. Both are monotonic, start at boot, and are safe on any thread.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <stdint.h>
#include <time.h>

namespace android {

namespace systemclock_detail {
inline int64_t nanosOf(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
}  // namespace systemclock_detail

inline int64_t uptimeNanos() { return systemclock_detail::nanosOf(CLOCK_MONOTONIC); }
inline int64_t uptimeMillis() { return uptimeNanos() / 1000000; }
inline int64_t elapsedRealtimeNano() { return systemclock_detail::nanosOf(CLOCK_BOOTTIME); }
inline int64_t elapsedRealtime() { return elapsedRealtimeNano() / 1000000; }

}  // namespace android
