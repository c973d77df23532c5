// Helpers for the parcel tests: real files to send, leak detection, and a trip over the wire.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>

#include <hwhost/UniqueFd.h>

namespace parceltest {

inline int countOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;  // includes ".", ".." and the directory's own descriptor, equally each time
}

// A memfd holding `content`.
inline hwhost::UniqueFd memfdWith(const std::string& content) {
    hwhost::UniqueFd fd(memfd_create("parcel-test", MFD_CLOEXEC));
    if (fd.ok() && write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        fd.reset();
    }
    return fd;
}

struct Pipe {
    hwhost::UniqueFd readEnd;
    hwhost::UniqueFd writeEnd;
};

// Non-blocking on both ends, so a leaked write end shows as EAGAIN instead of a hang.
inline Pipe makePipe() {
    int fds[2] = {-1, -1};
    Pipe p;
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        p.readEnd.reset(fds[0]);
        p.writeEnd.reset(fds[1]);
    }
    return p;
}

// True when every write end of the pipe is closed.
inline bool seesEof(int readEnd) {
    char c = 0;
    return read(readEnd, &c, 1) == 0;
}

inline bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

inline std::string contentOf(int fd) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline hwhost::UniqueFd dupFd(int fd) { return hwhost::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// `src` flattened and rebuilt into `*out`, with duplicates of its descriptors standing in
// for the ones the socket would deliver.
inline android::status_t throughWire(const android::hardware::Parcel& src, android::hardware::Parcel* out,
                                     std::vector<uint8_t>* message = nullptr) {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    if (android::status_t err = hwhost::ParcelWire::flatten(src, &bytes, &fds); err != android::OK) return err;
    std::vector<hwhost::UniqueFd> received;
    for (int fd : fds) received.push_back(dupFd(fd));
    if (message != nullptr) *message = bytes;
    return hwhost::ParcelWire::tryRebuild(bytes.data(), bytes.size(), std::move(received), out);
}

}  // namespace parceltest
