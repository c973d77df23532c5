// Built against the installed package only: an implementation registered and looked up in this
// process, called through the proxy over its stub and through the passthrough wrapper.
#include <hidl/HidlSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <dlfcn.h>

#include <cstdio>

using namespace vendor::velto::hardware::camera::camResource::V1_0;
using android::sp;
using android::hardware::Return;

namespace {

struct Answer : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t f) override { return f == 1; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 41; }
    Return<int32_t> getCopybitOutUsage(uint32_t v) override { return static_cast<int32_t>(v) + 1; }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        cb(7, 0);
        return {};
    }
    Return<int32_t> copybit(const HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

int check(const char* what, bool ok) {
    std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    sp<IHwCameraResourceService> impl = new Answer();
    int failures = 0;

    // The registry of the runtime directory the environment names.
    failures += check("registerAsService", impl->registerAsService("installed") == android::OK);
    sp<IHwCameraResourceService> found = IHwCameraResourceService::getService("installed");
    failures += check("getService", found == impl);

    sp<IHwCameraResourceService> proxy =
        new BpHwHwCameraResourceService(new BnHwHwCameraResourceService(impl));
    Return<int32_t> viaProxy = proxy->getCopybitDefaultOutFormat();
    failures += check("proxy call", viaProxy.isOk() && viaProxy == 41 && proxy->isRemote());

    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(impl);
    Return<int32_t> viaWrapper = wrapper->getCopybitOutUsage(1);
    failures += check("passthrough call", viaWrapper.isOk() && viaWrapper == 2);

    // The library this program links answers to its package-and-version name, as dlopen users
    // name it: the link name leads to the very library already loaded.
    void* byName = dlopen("vendor.velto.hardware.camera.camResource@1.0.so", RTLD_NOW | RTLD_NOLOAD);
    failures += check("dlopen by package name", byName != nullptr);
    if (byName != nullptr) dlclose(byName);
    return failures == 0 ? 0 : 1;
}
