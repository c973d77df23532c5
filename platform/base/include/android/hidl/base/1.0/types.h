// Types of the base interface.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstdint>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct DebugInfo final {
    enum class Architecture : int32_t {
        UNKNOWN = 0,
        IS_64BIT = 1,
        IS_32BIT = 2,
    };
    int32_t pid = 0;
    uint64_t ptr = 0;
    Architecture arch = Architecture::UNKNOWN;
};
static_assert(sizeof(DebugInfo) == 24 && alignof(DebugInfo) == 8, "DebugInfo travels as one buffer");

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
