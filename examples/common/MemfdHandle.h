// A memfd wrapped in a one-descriptor native handle, as the examples, tools and tests pass
// picture memory to the service.
#pragma once

#include <cutils/native_handle.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace camres_example {

// Owns the descriptor and the native handle; a hidl_handle field made from handle() refers
// to it without owning it, so the field must not outlive this object.
class FdHandle {
  public:
    FdHandle() = default;
    // Takes ownership of `fd` (-1 for an empty handle).
    explicit FdHandle(int fd) : mFd(fd) {
        if (mFd < 0) return;
        mHandle = native_handle_create(1, 0);
        if (mHandle != nullptr) mHandle->data[0] = mFd;
    }
    ~FdHandle() { reset(); }
    FdHandle(FdHandle&& other) noexcept : mFd(other.mFd), mHandle(other.mHandle) {
        other.mFd = -1;
        other.mHandle = nullptr;
    }
    FdHandle& operator=(FdHandle&& other) noexcept {
        if (this != &other) {
            reset();
            mFd = other.mFd;
            mHandle = other.mHandle;
            other.mFd = -1;
            other.mHandle = nullptr;
        }
        return *this;
    }
    FdHandle(const FdHandle&) = delete;
    FdHandle& operator=(const FdHandle&) = delete;

    // A new memfd holding `bytes`; ok() is false when it could not be made.
    static FdHandle memfd(const char* name, const std::vector<uint8_t>& bytes = {}) {
        FdHandle h(memfd_create(name, MFD_CLOEXEC));
        if (!h.ok()) return h;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(h.fd(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return FdHandle();
            done += static_cast<size_t>(n);
        }
        return h;
    }

    bool ok() const { return mFd >= 0 && mHandle != nullptr; }
    int fd() const { return mFd; }
    const native_handle_t* handle() const { return mHandle; }

    // Every byte of the file, read from offset 0; empty on error.
    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> out;
        struct stat st {};
        if (mFd < 0 || fstat(mFd, &st) != 0 || st.st_size < 0) return out;
        out.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n =
                pread(mFd, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }

  private:
    void reset() {
        if (mHandle != nullptr) native_handle_delete(mHandle);
        if (mFd >= 0) close(mFd);
        mHandle = nullptr;
        mFd = -1;
    }

    int mFd = -1;
    native_handle_t* mHandle = nullptr;
};

// A recognisable test picture of `size` bytes.
inline std::vector<uint8_t> testPattern(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 7) * 31 + seed);
    return bytes;
}

}  // namespace camres_example
