// The example implementation: copies and "encodes" the bytes of the memory behind its handles.
#include "ExampleCameraResource.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace camres_example {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

namespace {

constexpr size_t kChunk = 64 * 1024;

// The first descriptor of a handle field, or -1 when the field carries none.
int firstFd(const hidl_handle& h) {
    const native_handle_t* nh = h.getNativeHandle();
    if (nh == nullptr || nh->numFds < 1) return -1;
    return nh->data[0];
}

// Reads up to `len` bytes at `offset`, retrying short reads; bytes read or -errno.
ssize_t preadFull(int fd, uint8_t* buf, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int pwriteFull(int fd, const uint8_t* buf, size_t len, off_t offset) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pwrite(fd, buf + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Run-length "encoding" between start and end markers: small, deterministic, and its size
// depends on the picture, as a real encoder's would.
class FakeJpegWriter {
  public:
    explicit FakeJpegWriter(int fd) : mFd(fd) { mOut.reserve(kChunk + 8); }

    int begin() { return put({0xFF, 0xD8}); }
    int feed(const uint8_t* data, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            if (mRun > 0 && data[i] == mByte && mRun < 255) {
                ++mRun;
                continue;
            }
            if (int err = flushRun(); err != 0) return err;
            mByte = data[i];
            mRun = 1;
        }
        return 0;
    }
    int finish() {
        if (int err = flushRun(); err != 0) return err;
        if (int err = put({0xFF, 0xD9}); err != 0) return err;
        return drain();
    }
    uint64_t size() const { return mWritten + mOut.size(); }

  private:
    int flushRun() {
        if (mRun == 0) return 0;
        const uint8_t pair[2] = {static_cast<uint8_t>(mRun), mByte};
        mRun = 0;
        return put({pair[0], pair[1]});
    }
    int put(std::initializer_list<uint8_t> bytes) {
        mOut.insert(mOut.end(), bytes.begin(), bytes.end());
        return mOut.size() >= kChunk ? drain() : 0;
    }
    int drain() {
        if (int err = pwriteFull(mFd, mOut.data(), mOut.size(), static_cast<off_t>(mWritten));
            err != 0)
            return err;
        mWritten += mOut.size();
        mOut.clear();
        return 0;
    }

    int mFd;
    std::vector<uint8_t> mOut;
    uint64_t mWritten = 0;
    uint8_t mByte = 0;
    unsigned mRun = 0;
};

}  // namespace

int countOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

Return<bool> ExampleCameraResource::isCopybitSupportedOutFormat(int32_t outFormat) {
    return outFormat == kFormatRgba8888 || outFormat == kFormatYcrcb420sp ||
           outFormat == kFormatYcbcr420888;
}

Return<int32_t> ExampleCameraResource::getCopybitDefaultOutFormat() { return kFormatYcrcb420sp; }

Return<int32_t> ExampleCameraResource::getCopybitOutUsage(uint32_t value) {
    if (value > INT32_MAX || !isCopybitSupportedOutFormat(static_cast<int32_t>(value)))
        return -EINVAL;
    return kUsageCpuReadWriteOften;
}

Return<void> ExampleCameraResource::jpegencode(const HwJpegEncoderConfig& config,
                                               jpegencode_cb _hidl_cb) {
    const int in = firstFd(config.handle1);
    const int out = firstFd(config.handle2);
    if (in < 0 || out < 0) {
        _hidl_cb(0, -EINVAL);
        return Void();
    }
    // Truncating an output that is the input would lose the picture.
    if (sameFile(in, out)) {
        _hidl_cb(0, -EINVAL);
        return Void();
    }
    if (ftruncate(out, 0) != 0) {
        _hidl_cb(0, -errno);
        return Void();
    }
    FakeJpegWriter writer(out);
    std::vector<uint8_t> buf(kChunk);
    int err = writer.begin();
    for (off_t offset = 0; err == 0;) {
        const ssize_t n = preadFull(in, buf.data(), buf.size(), offset);
        if (n < 0) err = static_cast<int>(n);
        if (n <= 0) break;
        err = writer.feed(buf.data(), static_cast<size_t>(n));
        offset += n;
    }
    if (err == 0) err = writer.finish();
    if (err != 0) {
        _hidl_cb(0, err);
    } else {
        _hidl_cb(writer.size(), 0);
    }
    return Void();
}

Return<int32_t> ExampleCameraResource::copybit(const HwCopybitParam& param) {
    const int src = firstFd(param.handle1);
    const int dst = firstFd(param.handle2);
    if (src < 0 || dst < 0) return -EINVAL;
    struct stat st {};
    if (fstat(src, &st) != 0) return -errno;
    if (st.st_size > INT32_MAX) return -EFBIG;
    // Truncating a destination that is the source would lose the bytes to copy.
    if (sameFile(src, dst)) return static_cast<int32_t>(st.st_size);
    if (ftruncate(dst, 0) != 0) return -errno;
    std::vector<uint8_t> buf(kChunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = preadFull(src, buf.data(), buf.size(), offset);
        if (n < 0) return static_cast<int32_t>(n);
        if (n == 0) break;
        if (int err = pwriteFull(dst, buf.data(), static_cast<size_t>(n), offset); err != 0)
            return err;
        offset += n;
        if (offset > INT32_MAX) return -EFBIG;  // the source grew while we copied
    }
    return static_cast<int32_t>(offset);
}

Return<int32_t> ExampleCameraResource::jpegOpenClient(uint32_t value1, uint32_t value2) {
    if (value1 == 0 || value2 == 0) return -EINVAL;
    mOpenClients.fetch_add(1);
    return 0;
}

Return<int32_t> ExampleCameraResource::jpegCloseClient() {
    int32_t open = mOpenClients.load();
    while (open > 0) {
        if (mOpenClients.compare_exchange_weak(open, open - 1)) return 0;
    }
    return -ENOENT;
}

Return<void> ExampleCameraResource::debug(const hidl_handle& fd,
                                          const hidl_vec<hidl_string>& options) {
    const int out = firstFd(fd);
    if (out < 0) return Void();
    std::string text =
        "camres example: " + std::to_string(mOpenClients.load()) + " open jpeg clients\n";
    for (const hidl_string& option : options) {
        if (option == "fds") text += "fds " + std::to_string(countOpenFds()) + "\n";
    }
    // The handle is the caller's: write to it, never close it.
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return Void();
}

}  // namespace camres_example

// The passthrough entry point, found by the runtime in <package>@<version>-impl.so.
extern "C" __attribute__((visibility("default"))) camres_example::IHwCameraResourceService*
HIDL_FETCH_IHwCameraResourceService(const char* /* instance */) {
    return new camres_example::ExampleCameraResource();
}
