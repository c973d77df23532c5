// What the end-to-end tests and their service process agree on.
#pragma once

#include <cstdint>

namespace camres_test {

// copybit with data[0] == kBlockMarker blocks in the service (see TestService.cpp).
constexpr uint8_t kBlockMarker = 0xB1;

}  // namespace camres_test
