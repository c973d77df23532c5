// Replaces the global allocation functions of the binary with malloc/free that count.
#include "CountingAllocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace camres_test {
namespace {

// Relaxed order is enough here, because the total publishes no other data between threads.
std::atomic<uint64_t> gAllocations{0};
thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

// Counts before calling malloc, so a failed request is counted too; null goes back to the caller,
// which throws or passes it on.
void* countedAlloc(std::size_t size) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (tCounting) ++tAllocations;
    // malloc(0) may return null, which the throwing forms would take for exhaustion, so zero
    // becomes one byte.
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

uint64_t allocationsSoFar() { return gAllocations.load(std::memory_order_relaxed); }

// Saves the previous flag so that scopes can nest: an inner scope's end leaves the outer one
// counting.
ThisThreadAllocations::ThisThreadAllocations() : mStart(tAllocations), mWasCounting(tCounting) { tCounting = true; }

ThisThreadAllocations::~ThisThreadAllocations() { tCounting = mWasCounting; }

// Reads the calling thread's counter, so call it on the constructing thread. Starting at 5 and now
// at 7 gives 2.
uint64_t ThisThreadAllocations::count() const { return tAllocations - mStart; }

}  // namespace camres_test

// Not inlined, so the compiler never pairs its own built-in allocation with these.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* p = camres_test::countedAlloc(size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    if (void* p = camres_test::countedAlloc(size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return camres_test::countedAlloc(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return camres_test::countedAlloc(size);
}
// Frees leave the counts alone: a new followed by its delete still counts as 1.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
