// The one status conversion of the stub's dispatch, apart so that a test can reach it: no
// handler read of this runtime's parcel yields UNEXPECTED_NULL from a well-formed request.
#pragma once

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {
namespace stub_detail {

// UNEXPECTED_NULL becomes an EX_NULL_POINTER status in `reply` (the status of that write is
// returned); every other status is returned unchanged with nothing written.
::android::status_t finishHandlerStatus(::android::status_t handlerStatus,
                                        ::android::hardware::Parcel* reply);

}  // namespace stub_detail
}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
