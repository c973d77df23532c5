// Built against the installed headers and libraries only: an implementation served in-process
// through the stub, called through the proxy, and looked up through the passthrough wrapper.
#include <hidl/HidlSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdio>

using namespace vendor::velto::hardware::camera::camResource::V1_0;
using android::sp;
using android::hardware::Return;

namespace {

// Fixed or simply computed answers, so main can tell from the value alone that a call reached this
// object.
struct Answer : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t f) override { return f == 1; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 41; }
    // The result depends on the argument, so 1 must arrive intact for 2 to come back.
    Return<int32_t> getCopybitOutUsage(uint32_t v) override { return static_cast<int32_t>(v) + 1; }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        // The callback runs before the method returns, which is how the two results reach the
        // caller.
        cb(7, 0);
        return {};
    }
    Return<int32_t> copybit(const HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

}  // namespace

int main() {
    sp<IHwCameraResourceService> impl = new Answer();
    // The stub itself is the proxy's binder, so the call passes through both without leaving the
    // process.
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(new BnHwHwCameraResourceService(impl));
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(impl);
    // Assigning to int32_t unwraps the Return object.
    const int32_t viaProxy = proxy->getCopybitDefaultOutFormat();
    const int32_t viaWrapper = wrapper->getCopybitOutUsage(1);
    std::printf("proxy %d, wrapper %d, remote %d\n", viaProxy, viaWrapper, proxy->isRemote() ? 1 : 0);
    // Exits with 0 only if all three hold. isRemote matters because the implementation called
    // directly would also answer 41.
    return viaProxy == 41 && viaWrapper == 2 && proxy->isRemote() ? 0 : 1;
}
