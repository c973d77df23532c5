// Native handle creation, cloning and release.
#include <cutils/native_handle.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Header and data share one zeroed block, descriptors first and integers after them. Fill the
// descriptor slots before any native_handle_close: a zeroed slot names descriptor 0, which would
// be closed.
native_handle_t* native_handle_create(int numFds, int numInts) {
    if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts > NATIVE_HANDLE_MAX_INTS) {
        return nullptr;
    }
    const size_t size = sizeof(native_handle_t) + sizeof(int) * (static_cast<size_t>(numFds) + numInts);
    auto* h = static_cast<native_handle_t*>(calloc(1, size));
    if (h == nullptr) return nullptr;
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    return h;
}

// Lays the handle out in the caller's storage, which must hold the size computed below. That
// storage stays the caller's, so the result must not go to native_handle_delete, which frees.
native_handle_t* native_handle_init(char* storage, int numFds, int numInts) {
    if (storage == nullptr || numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS ||
        numInts > NATIVE_HANDLE_MAX_INTS || reinterpret_cast<uintptr_t>(storage) % alignof(native_handle_t) != 0) {
        return nullptr;
    }
    const size_t size = sizeof(native_handle_t) + sizeof(int) * (static_cast<size_t>(numFds) + numInts);
    memset(storage, 0, size);
    auto* h = static_cast<native_handle_t*>(static_cast<void*>(storage));
    h->version = sizeof(native_handle_t);
    h->numFds = numFds;
    h->numInts = numInts;
    return h;
}

// A failed close does not stop the loop: the remaining descriptors are still closed and the first
// error is returned. The block itself is not freed.
int native_handle_close(const native_handle_t* h) {
    if (h == nullptr || h->version != static_cast<int>(sizeof(native_handle_t))) return -EINVAL;
    int result = 0;
    for (int i = 0; i < h->numFds; ++i) {
        if (close(h->data[i]) != 0 && result == 0) result = -errno;
    }
    return result;
}

// Frees the block only; descriptors still open in it must be closed first with
// native_handle_close.
int native_handle_delete(native_handle_t* h) {
    if (h == nullptr) return 0;
    if (h->version != static_cast<int>(sizeof(native_handle_t))) return -EINVAL;
    free(h);
    return 0;
}

native_handle_t* native_handle_clone(const native_handle_t* h) {
    if (h == nullptr || h->version != static_cast<int>(sizeof(native_handle_t))) return nullptr;
    native_handle_t* clone = native_handle_create(h->numFds, h->numInts);
    if (clone == nullptr) return nullptr;
    for (int i = 0; i < h->numFds; ++i) {
        clone->data[i] = fcntl(h->data[i], F_DUPFD_CLOEXEC, 0);
        if (clone->data[i] < 0) {
            const int saved = errno;
            // Only the slots before i hold duplicates. If the third of four fails, i is 2 and the
            // cleanup closes data[0] and data[1]. errno is saved because the cleanup may overwrite
            // it.
            clone->numFds = i;
            native_handle_close(clone);
            native_handle_delete(clone);
            errno = saved;
            return nullptr;
        }
    }
    // The integers start right after the descriptors and are copied as they are.
    memcpy(&clone->data[h->numFds], &h->data[h->numFds], sizeof(int) * static_cast<size_t>(h->numInts));
    return clone;
}
