// The factory of the in-process kit binary: the reference implementation, or the broken one
// that CAMRES_TESTKIT_BROKEN names.
#include <cstdlib>

#include "BrokenImplementations.h"

android::sp<::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService>
camresTestkitMakeImplementation() {
    return camres_testkit_test::makeImplementation(std::getenv("CAMRES_TESTKIT_BROKEN"));
}
