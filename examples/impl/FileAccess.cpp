// Checked, bounded access to the caller's files.
#include "FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace camres_example {

namespace {

// Judges the descriptor by its own open mode, not by file permissions, and sets `*size` only on
// kOk.
Result checkFile(int fd, bool forWriting, uint64_t* size) {
    if (fd < 0) return kBadArgument;
    const int flags = fcntl(fd, F_GETFL);
    // F_GETFL succeeds on an O_PATH descriptor, yet reads and writes through it fail, so it is
    // refused by flag.
    if (flags < 0 || (flags & O_PATH) != 0) return kBadDescriptor;
    const int mode = flags & O_ACCMODE;
    // O_RDWR passes in both directions.
    if (forWriting ? mode == O_RDONLY : mode == O_WRONLY) return kBadDescriptor;
    struct stat st {};
    // Pipes, sockets and devices stop here: the positioned loops below need a seekable file with a
    // real size.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return kBadDescriptor;
    *size = static_cast<uint64_t>(st.st_size);
    return kOk;
}

// An offset that pread and pwrite take; false past what off_t holds.
bool toOffset(uint64_t offset, size_t len, off_t* out) {
    uint64_t end = 0;
    // Bounding the end, not just the start, keeps `at + done` within off_t in both loops.
    if (__builtin_add_overflow(offset, len, &end) ||
        end > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    *out = static_cast<off_t>(offset);
    return true;
}

}  // namespace

int firstFd(const ::android::hardware::hidl_handle& h) {
    const native_handle_t* nh = h.getNativeHandle();
    // The -1 becomes kBadArgument in checkFile. The descriptor still belongs to the handle.
    if (nh == nullptr || nh->numFds < 1) return -1;
    return nh->data[0];
}

Result checkReadable(int fd, uint64_t* size) { return checkFile(fd, false, size); }
Result checkWritable(int fd, uint64_t* size) { return checkFile(fd, true, size); }

Result readExactly(int fd, uint8_t* buf, size_t len, uint64_t offset) {
    off_t at = 0;
    if (!toOffset(offset, len, &at)) return kSourceTooSmall;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, buf + done, len - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kIoError;
        // End of file: 100 bytes wanted at offset 50 of a 120-byte file gives 70, then 0.
        if (n == 0) return kSourceTooSmall;
        done += static_cast<size_t>(n);
    }
    return kOk;
}

// On failure, bytes already written stay in the file.
Result writeExactly(int fd, const uint8_t* buf, size_t len, uint64_t offset) {
    off_t at = 0;
    if (!toOffset(offset, len, &at)) return kDestinationTooSmall;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pwrite(fd, buf + done, len - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) return kIoError;
        done += static_cast<size_t>(n);
    }
    return kOk;
}

}  // namespace camres_example
