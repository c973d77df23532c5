// A passthrough implementation written as on the device: its own log and trace tags, ALOG
// lines, ATRACE sections and a Mutex, and the fetch function the runtime loads it by.
#define LOG_TAG "camres.devicestyle.impl"
// Answers the camera resource calls with fixed or simply derived results. The only state that
// changes is the number of open clients, which opening raises and closing lowers, both under mLock
// because calls can come in on several threads. The fetch function makes a new object on each
// call, so every object has its own count.
#define ATRACE_TAG ATRACE_TAG_CAMERA

#include <log/log.h>
#include <utils/Mutex.h>
#include <utils/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

using ::android::Mutex;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

constexpr int32_t kOutFormat = 17;

class CameraResource : public IHwCameraResourceService {
  public:
    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override {
        ATRACE_CALL();
        return outFormat == kOutFormat;
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        ATRACE_CALL();
        return kOutFormat;
    }
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        // The doubling is unsigned, so it wraps: 5 gives 10, and 0x80000000 gives 0.
        return static_cast<int32_t>(value * 2);
    }
    Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) override {
        ATRACE_NAME("jpegencode.work");
        // The callback runs before the method returns, so its time falls inside the trace section.
        _hidl_cb(config.data[0], 0);
        return Void();
    }
    Return<int32_t> copybit(const HwCopybitParam& param) override {
        ALOGD("copybit %s", toString(param).c_str());
        return 0;
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        Mutex::Autolock lock(mLock);
        ++mClients;
        ALOGI("client opened (%u, %u), %d open", value1, value2, mClients);
        return mClients;
    }
    Return<int32_t> jpegCloseClient() override {
        Mutex::Autolock lock(mLock);
        // Keeps the count from going below zero. Open, open, close returns 1, 2, 1.
        if (mClients == 0) {
            ALOGW("close without an open client");
            return -1;
        }
        return --mClients;
    }

  private:
    Mutex mLock;
    int32_t mClients = 0;
};

}  // namespace

// C linkage keeps the symbol unmangled, so it can be looked up by name in the loaded library.
extern "C" IHwCameraResourceService* HIDL_FETCH_IHwCameraResourceService(const char* name) {
    ALOGI("passthrough implementation for %s", name);
    return new CameraResource();
}
