// A one-line passthrough service main, as device code writes it: the legacy-support helper
// loads the implementation from the search path, registers it and serves until stopped.
#include <hidl/LegacySupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

int main(int argc, char** argv) {
    return ::android::hardware::defaultPassthroughServiceImplementation<
        ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService>(argc > 1 ? argv[1] : "default");
}
