// Identity of the camera resource interface.
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

const char* IHwCameraResourceService::descriptor(
    "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService");

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
