// A service main written as on the device: the passthrough implementation, registered and
// served by the legacy-support helper.
#define LOG_TAG "camres.devicestyle.service"

#include <hidl/LegacySupport.h>
#include <log/log.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

using ::android::hardware::defaultPassthroughServiceImplementation;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : "default";
    ALOGI("starting instance %s", instance);
    return defaultPassthroughServiceImplementation<IHwCameraResourceService>(instance, 2);
}
