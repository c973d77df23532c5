// Test helpers for work on other threads: a gate that lets a set number of passes through, and
// a counter to wait on. Every wait is bounded, so a fault fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

namespace camres_test {

inline constexpr std::chrono::seconds kWaitLimit{30};

class Gate {
  public:
    // Blocks until a pass is allowed and takes it; false if none came within kWaitLimit.
    bool pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, kWaitLimit, [&] { return mPermits > 0; })) return false;
        if (mPermits != INT_MAX) --mPermits;
        return true;
    }
    void allow(int passes) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPermits != INT_MAX) mPermits += passes;
        }
        mChanged.notify_all();
    }
    void openForever() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPermits = INT_MAX;
        }
        mChanged.notify_all();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mPermits = 0;
};

class Counter {
  public:
    // Notifies under the lock: a waiter that sees the target may destroy the counter at once.
    void add() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mValue;
        mChanged.notify_all();
    }
    int value() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValue;
    }
    // True once the count has reached `target`; false if it did not within kWaitLimit.
    bool waitFor(int target) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWaitLimit, [&] { return mValue >= target; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mValue = 0;
};

}  // namespace camres_test
