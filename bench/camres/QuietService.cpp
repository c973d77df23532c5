// An implementation that answers at once from its arguments.
#include "QuietService.h"

namespace camres_bench {

namespace {

using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

struct QuietService final : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t f) override { return f > 0; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 17; }
    Return<int32_t> getCopybitOutUsage(uint32_t v) override { return static_cast<int32_t>(v); }
    // The callback runs before this returns, while `config` is still valid, and gets the first
    // data word, so the result depends on the argument.
    Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb cb) override {
        cb(config.data[0], 0);
        return Void();
    }
    Return<int32_t> copybit(const HwCopybitParam& p) override { return p.data[0]; }
    // The sum is taken in uint32_t, so it wraps instead of overflowing as a signed sum could:
    // 0xFFFFFFFF + 2 gives 1.
    Return<int32_t> jpegOpenClient(uint32_t a, uint32_t b) override {
        return static_cast<int32_t>(a + b);
    }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

}  // namespace

::android::sp<IHwCameraResourceService> quietService() { return new QuietService(); }

}  // namespace camres_bench
