// A camera resource implementation for stub and end-to-end tests: it records each call with
// its arguments as text, answers configured values, and can misuse jpegencode's callback.
#pragma once

#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace camres_test {

using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

inline std::string hexBytes(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// "set" or "null", and for a handle with descriptors, what the first one's file holds.
inline std::string describeHandle(const native_handle_t* h,
                                  const std::function<std::string(int)>& readFd) {
    if (h == nullptr) return "null";
    if (h->numFds > 0 && readFd) return "fd:" + readFd(h->data[0]);
    return "set";
}

class RecordingService : public IHwCameraResourceService {
  public:
    enum class Encode { kOnce, kTwice, kNever };

    bool supported = true;
    int32_t defaultFormat = 17;
    int32_t usage = 0x33;
    int32_t copyResult = 4096;
    int32_t openResult = 0;
    int32_t closeResult = -2;
    uint64_t encodedSize = (uint64_t{1} << 40) + 3;
    int32_t encodeResult = -7;
    Encode encode = Encode::kOnce;
    // When not OK, every method of the interface returns it instead of its value (jpegencode
    // after calling back as `encode` says).
    ::android::hardware::Status failure;
    // Runs inside every method, before it answers (e.g. to change the trace tags).
    std::function<void()> duringCall;
    // Runs inside jpegencode right after it called its callback the first time.
    std::function<void()> afterCallback;
    // Reads a received descriptor's content, for records carrying real files.
    std::function<std::string(int)> readFd;

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override {
        note("isCopybitSupportedOutFormat(" + std::to_string(outFormat) + ")");
        return answer(supported);
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        note("getCopybitDefaultOutFormat()");
        return answer(defaultFormat);
    }
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        note("getCopybitOutUsage(" + std::to_string(value) + ")");
        return answer(usage);
    }
    Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) override {
        note("jpegencode(" + hexBytes(config.data, sizeof(config.data)) + "," +
             describeHandle(config.handle1, readFd) + "," + describeHandle(config.handle2, readFd) +
             ")");
        if (encode == Encode::kNever) return failure;
        _hidl_cb(encodedSize, encodeResult);
        if (afterCallback) afterCallback();
        if (encode == Encode::kTwice) _hidl_cb(encodedSize, encodeResult);
        return failure;
    }
    Return<int32_t> copybit(const HwCopybitParam& param) override {
        note("copybit(" + hexBytes(param.data, sizeof(param.data)) + "," +
             hexBytes(param.data2, sizeof(param.data2)) + "," +
             describeHandle(param.handle1, readFd) + "," + describeHandle(param.handle2, readFd) +
             ")");
        return answer(copyResult);
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        note("jpegOpenClient(" + std::to_string(value1) + "," + std::to_string(value2) + ")");
        return answer(openResult);
    }
    Return<int32_t> jpegCloseClient() override {
        note("jpegCloseClient()");
        return answer(closeResult);
    }
    Return<void> ping() override {
        note("ping()");
        return {};
    }

  private:
    template <typename T>
    Return<T> answer(T value) const {
        if (!failure.isOk()) return failure;
        return value;
    }
    void note(std::string call) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCalls.push_back(std::move(call));
        }
        if (duringCall) duringCall();
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
};

}  // namespace camres_test
