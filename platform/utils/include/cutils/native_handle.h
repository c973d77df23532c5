// Native handles: a counted set of file descriptors followed by integers.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
typedef struct native_handle {
    int version;  // sizeof(native_handle_t)
    int numFds;
    int numInts;
    int data[0];  // numFds descriptors, then numInts integers
} native_handle_t;
#pragma GCC diagnostic pop

// Limits that keep a handle's size computation from overflowing.
constexpr int NATIVE_HANDLE_MAX_FDS = 1024;
constexpr int NATIVE_HANDLE_MAX_INTS = 1024;

// Room for a handle of at most maxFds descriptors and maxInts integers, on the stack or in an
// object, for native_handle_init (which the heap functions below must never be given):
//     NATIVE_HANDLE_DECLARE_STORAGE(storage, 1, 0);
//     native_handle_t* h = native_handle_init(storage, 1, 0);
#define NATIVE_HANDLE_DECLARE_STORAGE(name, maxFds, maxInts) \
    alignas(native_handle_t) char name[sizeof(native_handle_t) + sizeof(int) * ((maxFds) + (maxInts))]

// Makes a handle of numFds descriptors and numInts integers, all zero, in `storage`, which
// must hold at least that many (as its NATIVE_HANDLE_DECLARE_STORAGE says); null on bad
// counts or a null or misaligned storage. The handle lives as long as the storage.
native_handle_t* native_handle_init(char* storage, int numFds, int numInts);

// A new handle with room for the counts given, all slots zero; null on bad counts or no memory.
native_handle_t* native_handle_create(int numFds, int numInts);
// Closes the handle's descriptors; 0, or -errno of the first failing close.
int native_handle_close(const native_handle_t* h);
// Frees the handle without closing its descriptors; 0, or -EINVAL for a bad handle.
int native_handle_delete(native_handle_t* h);
// A new handle with duplicated (close-on-exec) descriptors and copied integers; null on failure.
native_handle_t* native_handle_clone(const native_handle_t* h);
