// Replaces the malloc family of the binary with glibc's own, counted. The bench binaries are
// never built with a sanitizer (which brings an allocator of its own).
#include "MallocCounter.h"

#include <cerrno>
#include <cstddef>

extern "C" {
// The wrappers below must call these glibc entry points: calling the public names would recurse.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace camres_bench {
namespace {

// Constant-initialized, like the pointer below, so allocations made before static constructors run
// are counted too.
std::atomic<uint64_t> gOwn{0};
std::atomic<std::atomic<uint64_t>*> gCounter{&gOwn};

inline void counted() { gCounter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t processAllocations() { return gCounter.load()->load(std::memory_order_relaxed); }

void countAllocationsInto(std::atomic<uint64_t>* shared) {
    // Seeded before the switch, so the count goes on: with gOwn at 7, the next allocation makes
    // the shared word 8.
    shared->store(gOwn.load());
    gCounter.store(shared);
}

}  // namespace camres_bench

extern "C" {

// Counts the attempt, even one that fails. As free() leaves the counter alone, it is a running
// total and not the number of live blocks.
void* malloc(size_t size) {
    camres_bench::counted();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    camres_bench::counted();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    camres_bench::counted();
    return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t alignment, size_t size) {
    camres_bench::counted();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    camres_bench::counted();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    // With 8-byte pointers, 24 passes the first test, but 24 & 23 is 16, so it is refused
    // uncounted and *out keeps its value.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    camres_bench::counted();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
