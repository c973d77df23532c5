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
    // kTooManyClients when kMaxJpegClients live processes hold one and none has been idle for
    // kJpegClientIdleReclaimMs.
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    // Closes the calling process's encoder client; kOk, or kNoClient when it has none.
    ::android::hardware::Return<int32_t> jpegCloseClient() override;

    // The base interface's answer with this process's pid, so that a caller (`hwcall
    // <instance> getDebugInfo`) learns which process serves it.
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;

    // Writes a readable state dump to the descriptor of `fd`, with this process's open
    // descriptor count when `options` holds "fds". A reader that stops reading costs at most
    // kDebugWriteBudgetMs and never a signal.
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;

    static constexpr int kDebugWriteBudgetMs = 1000;

    // With every slot held, a client unused this long yields its slot to a new caller: eight
    // processes that open and then sit idle keep everyone else out for no longer than this.
    // An honest client encodes within moments of opening, and one whose slot went gets
    // kNoClient and opens again.
    static constexpr int64_t kJpegClientIdleReclaimMs = 30'000;

    // What /proc tells of a process: gone (or exited and not yet reaped), alive since
    // `startTime` (clock ticks after boot), or unknown when it cannot be read.
    struct ProcessLife {
        enum State { kUnknown, kGone, kAlive } state = kUnknown;
        uint64_t startTime = 0;
    };

  protected:
    // Seams for tests: how a process's life is learnt, and the monotonic clock in ms.
    virtual ProcessLife lifeOf(pid_t pid) const;
    virtual int64_t clockMs() const;

  private:
    // A pid names a process only together with its start time: pids are reused, and a new
    // process under a dead one's pid must neither inherit its client nor be refused for it.
    struct ClientKey {
        pid_t pid = 0;
        uint64_t startTime = 0;  // 0 when /proc could not tell
        bool operator<(const ClientKey& o) const {
            return pid != o.pid ? pid < o.pid : startTime < o.startTime;
        }
    };
    struct JpegClient;
    ClientKey callerKey() const;
    bool holderGone(const ClientKey& key) const;
    std::shared_ptr<JpegClient> clientOf(const ClientKey& key);
    // Drops the clients of ended processes; at capacity, then frees the slot of the client
    // idle longest if it has been idle past kJpegClientIdleReclaimMs. Needs mClientsLock.
    void makeRoomLocked();

    std::mutex mClientsLock;
    std::map<ClientKey, std::shared_ptr<JpegClient>> mClients;  // guarded by mClientsLock
    std::atomic<uint64_t> mBlits{0};
    std::atomic<uint64_t> mBlitFailures{0};
    std::atomic<uint64_t> mEncodes{0};
    std::atomic<uint64_t> mEncodeFailures{0};
};

// The number of descriptors this process has open (entries of /proc/self/fd, less the one
// used to read it); -1 when it cannot be read.
int countOpenFds();

}  // namespace camres_example
