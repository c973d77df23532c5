// A lazy service main written as on the device: the passthrough implementation, registered
// through the lazy registrar, so the process ends once no client needs it.
#define LOG_TAG "camres.devicestyle.lazy"

#include <hidl/HidlLazyUtils.h>
#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::configureRpcThreadpool;
using ::android::hardware::joinRpcThreadpool;
using ::android::hardware::LazyServiceRegistrar;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : "default";
    configureRpcThreadpool(2, true /* callerWillJoin */);
    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(instance, true /* getStub */);
    if (service == nullptr) {
        ALOGE("no implementation for %s", instance);
        return 1;
    }
    const status_t status = LazyServiceRegistrar::getInstance().registerService(service, instance);
    if (status != OK) {
        ALOGE("cannot register %s: %d", instance, status);
        return 1;
    }
    ALOGI("serving %s lazily", instance);
    joinRpcThreadpool();
    return 0;
}
