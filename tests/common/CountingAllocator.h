// Counts heap allocations in a test or benchmark binary that links CountingAllocator.cpp,
// which replaces the global operator new and delete of that binary with counted malloc/free.
#pragma once

#include <cstdint>

namespace camres_test {

// Every operator new of the process so far.
uint64_t allocationsSoFar();

// The operator new calls that this thread makes while the object lives.
class ThisThreadAllocations {
public:
    ThisThreadAllocations();
    ~ThisThreadAllocations();
    ThisThreadAllocations(const ThisThreadAllocations&) = delete;
    ThisThreadAllocations& operator=(const ThisThreadAllocations&) = delete;

    uint64_t count() const;

private:
    uint64_t mStart;
    bool mWasCounting;
};

}  // namespace camres_test
