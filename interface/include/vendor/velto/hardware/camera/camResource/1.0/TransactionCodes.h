// The method table on the wire: each method's transaction code, shared by proxy and stub.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstdint>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {
namespace transaction_codes {

enum : uint32_t {
    kIsCopybitSupportedOutFormat = 1,
    kGetCopybitDefaultOutFormat = 2,
    kGetCopybitOutUsage = 3,
    kJpegencode = 4,
    kCopybit = 5,
    kJpegOpenClient = 6,
    kJpegCloseClient = 7,
};

}  // namespace transaction_codes
}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
