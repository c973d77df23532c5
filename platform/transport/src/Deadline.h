// A point in time that a blocking step must be done by, or none (wait for ever). A bounded
// step polls for readiness; an unbounded one makes the plain blocking call and nothing more.
#pragma once

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace hwhost {
namespace transport {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;  // none
    explicit Deadline(Clock::time_point at) : mBounded(true), mAt(at) {}
    static Deadline after(int64_t ms) { return Deadline(Clock::now() + std::chrono::milliseconds(ms)); }

    bool bounded() const { return mBounded; }
    Clock::time_point at() const { return mAt; }
    // The sooner of the two.
    Deadline min(const Deadline& other) const {
        if (!other.mBounded) return *this;
        if (!mBounded || other.mAt < mAt) return other;
        return *this;
    }
    // For poll: -1 for none, else the milliseconds left rounded up (0 once passed).
    int pollTimeoutMs() const {
        if (!mBounded) return -1;
        const auto left = mAt - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
    }
    bool passed() const { return mBounded && Clock::now() >= mAt; }
    // Nanoseconds left of a bounded deadline, 0 once passed.
    int64_t leftNs() const {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(mAt - Clock::now());
        return left.count() > 0 ? left.count() : 0;
    }

private:
    bool mBounded = false;
    Clock::time_point mAt{};
};

// The transport's clock in nanoseconds: CLOCK_MONOTONIC, which its timerfd is armed on too.
inline int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Waits until `fd` is ready for `events` (or hung up): 0, ETIMEDOUT at the deadline, or the errno.
inline int waitReady(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, deadline.pollTimeoutMs());
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

}  // namespace transport
}  // namespace hwhost
