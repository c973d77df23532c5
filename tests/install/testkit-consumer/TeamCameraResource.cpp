/*
 * Answers the interface with fixed values and keeps no state. Format 1 is both the default and the
 * only one reported as supported, so those two answers must change together. jpegencode runs its
 * callback once, before it returns.
 */
#include "TeamCameraResource.h"

using ::android::hardware::Return;

Return<bool> TeamCameraResource::isCopybitSupportedOutFormat(int32_t outFormat) { return outFormat == 1; }
Return<int32_t> TeamCameraResource::getCopybitDefaultOutFormat() { return 1; }
Return<int32_t> TeamCameraResource::getCopybitOutUsage(uint32_t) { return 0; }
Return<void> TeamCameraResource::jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) {
    cb(0, -1);
    return ::android::hardware::Void();
}
Return<int32_t> TeamCameraResource::copybit(const HwCopybitParam&) { return -1; }
Return<int32_t> TeamCameraResource::jpegOpenClient(uint32_t, uint32_t) { return 0; }
Return<int32_t> TeamCameraResource::jpegCloseClient() { return 0; }
