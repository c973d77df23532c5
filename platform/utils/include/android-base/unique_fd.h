// android::base::unique_fd: the one owner of a file descriptor. It closes the descriptor once,
// when it is destroyed or reset; moving hands ownership over and leaves the source empty;
// release() gives it up without closing. Not thread-safe: one owner, one thread at a time.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace android {
namespace base {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : mFd(fd) {}
    ~unique_fd() { reset(); }

    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : mFd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    // Closes the descriptor held (unless it is `fd` itself) and holds `fd`. errno is kept.
    void reset(int fd = -1) {
        if (mFd >= 0 && mFd != fd) {
            const int saved = errno;
            ::close(mFd);
            errno = saved;
        }
        mFd = fd;
    }
    // The descriptor, no longer owned; -1 left behind.
    int release() { return std::exchange(mFd, -1); }

    int get() const { return mFd; }
    bool ok() const { return mFd >= 0; }
    operator int() const { return mFd; }  // NOLINT: device code passes it where an int goes

    bool operator==(int fd) const { return mFd == fd; }
    bool operator!=(int fd) const { return mFd != fd; }
    bool operator<(int fd) const { return mFd < fd; }
    bool operator>=(int fd) const { return mFd >= fd; }

private:
    int mFd = -1;
};

// A close-on-exec pipe (or with `flags` for pipe2): true with both ends owned, else false
// with errno set and neither touched.
inline bool Pipe(unique_fd* read, unique_fd* write, int flags = O_CLOEXEC) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return false;
    read->reset(fds[0]);
    write->reset(fds[1]);
    return true;
}

}  // namespace base
}  // namespace android
