// A team's implementation: answers every method without touching the pictures.
#pragma once

#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Has no fields, so calls on different threads share nothing and jpegOpenClient needs no matching
// jpegCloseClient. Every method is marked override, so a signature that drifts from the interface
// stops the build instead of adding an unrelated method. Objects are reference counted: hold them
// in an sp, as the factory, service and test do.
class TeamCameraResource : public IHwCameraResourceService {
  public:
    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) override;
    ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb cb) override;
    ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;
};
