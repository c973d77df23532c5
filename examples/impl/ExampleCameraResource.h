// A reference implementation of the camera resource service that does real work on the
// pictures behind the handles it is given: libyuv blits and libjpeg-turbo encoding. The
// meaning it gives the records' plain bytes is in ExampleRecordLayout.h.
#pragma once

#include <sys/types.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ExampleRecordLayout.h"

namespace camres_example {

using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Thread-safe: every method may run on several binder threads at once. Results are the
// codes of ExampleRecordLayout.h.
class ExampleCameraResource : public IHwCameraResourceService {
  public:
    ExampleCameraResource();
    ~ExampleCameraResource() override;

    // True for the formats copybit can write: RGBA_8888, NV21 and I420.
    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override;
    // NV21, what cameras hand out.
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    // The usage flags of an output in format `value`; kUnsupportedFormat for any other.
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) override;
    // Needs an encoder client opened by the calling process; hands back (bytes, result).
    ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config,
                                                 jpegencode_cb _hidl_cb) override;
    // Converts, scales and rotates handle1's picture into handle2's; a result code.
    ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) override;
    // Opens the calling process's encoder client for pictures of at most value1 x value2.
    // kBadGeometry for a zero or too large side, kClientBusy when one is open already,
    // kTooManyClients when kMaxJpegClients processes hold one.
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    // Closes the calling process's encoder client; kOk, or kNoClient when it has none.
    ::android::hardware::Return<int32_t> jpegCloseClient() override;

    // Writes a readable state dump to the descriptor of `fd`, with this process's open
    // descriptor count when `options` holds "fds". A reader that stops reading costs at most
    // kDebugWriteBudgetMs and never a signal.
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

    static constexpr int kDebugWriteBudgetMs = 1000;

  private:
    struct JpegClient;
    std::shared_ptr<JpegClient> clientOf(pid_t pid);

    std::mutex mClientsLock;
    std::map<pid_t, std::shared_ptr<JpegClient>> mClients;  // guarded by mClientsLock
    std::atomic<uint64_t> mBlits{0};
    std::atomic<uint64_t> mBlitFailures{0};
    std::atomic<uint64_t> mEncodes{0};
    std::atomic<uint64_t> mEncodeFailures{0};
};

// The number of descriptors this process has open (entries of /proc/self/fd, less the one
// used to read it); -1 when it cannot be read.
int countOpenFds();

}  // namespace camres_example
