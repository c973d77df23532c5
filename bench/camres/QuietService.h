// The implementation behind the in-process rows, made in a file of its own: a caller that
// cannot see its type makes a real virtual call, as a client of a loaded implementation does,
// instead of one the compiler devirtualized and inlined.
#pragma once

#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

namespace camres_bench {

::android::sp<::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService>
quietService();

}  // namespace camres_bench
