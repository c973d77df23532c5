// Counts every heap allocation of the process (the malloc family, which operator new uses),
// into a counter that may live in memory shared with another process: the benchmark reads
// its service's count beside its own, so a row's allocations count both sides of a call.
#pragma once

#include <atomic>
#include <cstdint>

namespace camres_bench {

// The process's allocations so far.
uint64_t processAllocations();

// From here on the process counts into `shared` (a word in a shared mapping), starting from
// the count so far.
void countAllocationsInto(std::atomic<uint64_t>* shared);

}  // namespace camres_bench
