// The interface's methods by transaction code, for tools that show recorded calls: each
// code's name, and a request or reply parcel read back into words with the records' toString.
#pragma once

#include <hwbinder/Parcel.h>

#include <cstdint>
#include <string>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

// The name of method `code` of IHwCameraResourceService, its base interface's included; null
// for a code it does not have.
const char* methodName(uint32_t code);

// "(outFormat = 17)", "(param = {...})": the arguments after the interface token; what
// cannot be read is said so ("(unreadable: BAD_VALUE)"). The parcel's read position moves.
std::string describeRequest(uint32_t code, const ::android::hardware::Parcel& data);
// "OK, 0", "OK, encodedSize = 1234, result = 0", or the failure status of the reply.
std::string describeReply(uint32_t code, const ::android::hardware::Parcel& reply);

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
