// A reference implementation of the camera resource service that does real work on the
// memory behind the handles it is given; shared by the example service and the tests.
#pragma once

#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <atomic>
#include <cstdint>

namespace camres_example {

using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Output formats the copier can produce (pixel format numbers as graphics buffers use them).
constexpr int32_t kFormatRgba8888 = 1;
constexpr int32_t kFormatYcrcb420sp = 17;
constexpr int32_t kFormatYcbcr420888 = 35;
// Buffer usage of a copy's output: read and written often by the CPU.
constexpr int32_t kUsageCpuReadWriteOften = 0x33;

// Thread-safe: every method may run on several binder threads at once.
class ExampleCameraResource : public IHwCameraResourceService {
  public:
    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    // The usage flags for an output in `value` (a format); -EINVAL for an unsupported one.
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) override;
    // Encodes handle1's bytes into handle2; reports (encoded size, 0) or (0, -errno).
    ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config,
                                                 jpegencode_cb _hidl_cb) override;
    // Copies handle1's bytes into handle2; the byte count, or -errno.
    ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) override;
    // Opens an encoder client for a width and height; 0, or -EINVAL for an empty picture.
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    // Closes one open client; 0, or -ENOENT when none is open.
    ::android::hardware::Return<int32_t> jpegCloseClient() override;

    // Writes a status line to the descriptor of `fd`, with this process's open descriptor
    // count when `options` holds "fds": how tests check that a service leaks none.
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

  private:
    std::atomic<int32_t> mOpenClients{0};
};

// The number of descriptors this process has open (entries of /proc/self/fd, less the one
// used to read it); -1 when it cannot be read.
int countOpenFds();

}  // namespace camres_example
