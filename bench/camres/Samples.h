// Per-call latency samples in a vector sized before the timed loop, and their percentiles.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace camres_bench {

inline uint64_t nowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

class Samples {
  public:
    // `perSample` calls are timed together and their mean is one sample: a call of a few
    // nanoseconds is shorter than reading the clock.
    explicit Samples(size_t perSample = 1, size_t capacity = size_t{1} << 20)
        : mPerSample(perSample) {
        mNs.reserve(capacity);
    }

    void add(double ns) {
        if (mNs.size() < mNs.capacity()) mNs.push_back(ns);
    }
    size_t perSample() const { return mPerSample; }

    // Median and 99th percentile as counters (averaged over the benchmark's threads), and the
    // calls per second of all threads together.
    void report(benchmark::State& state) {
        state.counters["p50_ns"] =
            benchmark::Counter(percentile(0.50), benchmark::Counter::kAvgThreads);
        state.counters["p99_ns"] =
            benchmark::Counter(percentile(0.99), benchmark::Counter::kAvgThreads);
        state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
    }

  private:
    double percentile(double q) {
        if (mNs.empty()) return 0;
        const size_t at =
            std::min(mNs.size() - 1, static_cast<size_t>(q * static_cast<double>(mNs.size())));
        std::nth_element(mNs.begin(), mNs.begin() + static_cast<std::ptrdiff_t>(at), mNs.end());
        return mNs[at];
    }

    size_t mPerSample;
    std::vector<double> mNs;
};

// Runs `call` once per iteration, timing every call (or every `perSample` calls); a call that
// returns false ends the run with an error. `atEnd` runs right after the last call.
template <typename Call, typename AtEnd = void (*)()>
void timedLoop(benchmark::State& state, Samples& samples, Call&& call, AtEnd atEnd = [] {}) {
    const size_t k = samples.perSample();
    size_t inBatch = 0;
    uint64_t start = nowNs();
    for (auto _ : state) {
        if (!call()) {
            state.SkipWithError("call failed");
            break;
        }
        if (++inBatch == k) {
            const uint64_t end = nowNs();
            samples.add(static_cast<double>(end - start) / static_cast<double>(k));
            inBatch = 0;
            start = end;
        }
    }
    atEnd();
    samples.report(state);
}

}  // namespace camres_bench
