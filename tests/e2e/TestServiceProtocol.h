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
// copybit with data[0] == kMutateMarker moves from, resets and assigns the handle fields of
// the record it was handed, then answers 0 when the descriptors it received are still open.
constexpr uint8_t kMutateMarker = 0xC4;

// Calls that forward a nested call's DEAD_OBJECT: getCopybitOutUsage(kForwardDeadUsage) and
// jpegOpenClient(kForwardDeadUsage, 0) return the Return of a call on a dead proxy,
// getCopybitOutUsage(kDeadStatusUsage) a Status made from DEAD_OBJECT; jpegencode with
// config.data[0] == kForwardDeadMarker fails so before calling back; debug with the option
// kForwardDeadOption fails so too.
constexpr uint32_t kForwardDeadUsage = 0xDEAD;
constexpr uint32_t kDeadStatusUsage = 0xDEAE;
constexpr uint8_t kForwardDeadMarker = 0xDE;
constexpr char kForwardDeadOption[] = "forward-dead";

// What the service's own getDebugInfo answers.
constexpr int32_t kDebugInfoPid = 4242;
constexpr uint64_t kDebugInfoPtr = 0x1234567890abcdefULL;

}  // namespace camres_test
