// What the end-to-end tests and their service process agree on.
#pragma once

#include <cstdint>

namespace camres_test {

// copybit with data[0] == kBlockMarker blocks in the service (see TestService.cpp).
constexpr uint8_t kBlockMarker = 0xB1;

// getCopybitOutUsage(kFailingUsage) returns kFailureMessage as an EX_ILLEGAL_STATE status.
constexpr uint32_t kFailingUsage = 0xFA11;
constexpr char kFailureMessage[] = "refused on request";
// jpegencode with config.data[0] == one of these returns that failure, after calling back
// or without calling back.
constexpr uint8_t kFailAfterReplyMarker = 0xFA;
constexpr uint8_t kFailWithoutReplyMarker = 0xFB;

// jpegOpenClient(kPositiveOpenWidth, h) answers kPositiveOpenAnswer, which is no result code
// of the reference layout (0 or a negative errno), and opens nothing.
constexpr uint32_t kPositiveOpenWidth = 4001;
constexpr int32_t kPositiveOpenAnswer = 7;

}  // namespace camres_test
