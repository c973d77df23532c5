// The two records of the camera resource interface and their embedded parcel operations.
#pragma once

#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

// The plain regions belong to the service and its clients; this library moves them byte for byte.
struct HwJpegEncoderConfig final {
    uint8_t data[24];
    ::android::hardware::hidl_handle handle1;
    ::android::hardware::hidl_handle handle2;
};

struct HwCopybitParam final {
    uint8_t data[24];
    ::android::hardware::hidl_handle handle1;
    uint8_t data2[16];
    ::android::hardware::hidl_handle handle2;
};

static_assert(sizeof(HwJpegEncoderConfig) == 56, "wrong size of HwJpegEncoderConfig");
static_assert(alignof(HwJpegEncoderConfig) == 8, "wrong alignment of HwJpegEncoderConfig");
static_assert(offsetof(HwJpegEncoderConfig, handle1) == 24,
              "wrong offset of HwJpegEncoderConfig::handle1");
static_assert(offsetof(HwJpegEncoderConfig, handle2) == 40,
              "wrong offset of HwJpegEncoderConfig::handle2");
static_assert(sizeof(HwCopybitParam) == 72, "wrong size of HwCopybitParam");
static_assert(alignof(HwCopybitParam) == 8, "wrong alignment of HwCopybitParam");
static_assert(offsetof(HwCopybitParam, handle1) == 24, "wrong offset of HwCopybitParam::handle1");
static_assert(offsetof(HwCopybitParam, handle2) == 56, "wrong offset of HwCopybitParam::handle2");

// Write or read the two embedded handles of a record lying at `parentOffset` of buffer
// `parentHandle`, handle1 first; the first failure is returned and handle2 is then untouched.
::android::status_t readEmbeddedFromParcel(const HwJpegEncoderConfig& obj,
                                           const ::android::hardware::Parcel& parcel,
                                           size_t parentHandle, size_t parentOffset);
::android::status_t writeEmbeddedToParcel(const HwJpegEncoderConfig& obj,
                                          ::android::hardware::Parcel* parcel, size_t parentHandle,
                                          size_t parentOffset);
::android::status_t readEmbeddedFromParcel(const HwCopybitParam& obj,
                                           const ::android::hardware::Parcel& parcel,
                                           size_t parentHandle, size_t parentOffset);
::android::status_t writeEmbeddedToParcel(const HwCopybitParam& obj,
                                          ::android::hardware::Parcel* parcel, size_t parentHandle,
                                          size_t parentOffset);

// "{.data = [...], .handle1 = ..., ...}", the fields in declaration order, for logs and dumps.
std::string toString(const HwJpegEncoderConfig& config);
std::string toString(const HwCopybitParam& param);

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
