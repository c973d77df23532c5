// Parcel forms of the base interface's arguments and results, shared by its stub and proxy.
// Reads check every size against the parcel's objects; a read value points into the parcel.
#pragma once

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
namespace wire {

using StringVec = ::android::hardware::hidl_vec<::android::hardware::hidl_string>;
using HashChain = ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>;

// A root buffer holding the hidl_vec, its data embedded in it, each string's text embedded in that.
status_t writeStringVec(::android::hardware::Parcel* parcel, const StringVec& vec);
status_t readStringVec(const ::android::hardware::Parcel& parcel, const StringVec** out);

// A root buffer holding the hidl_string, its text embedded in it.
status_t writeString(::android::hardware::Parcel* parcel,
                     const ::android::hardware::hidl_string& string);
status_t readString(const ::android::hardware::Parcel& parcel,
                    const ::android::hardware::hidl_string** out);

// A root buffer holding the hidl_vec, its 32-byte entries embedded in it.
status_t writeHashChain(::android::hardware::Parcel* parcel, const HashChain& chain);
status_t readHashChain(const ::android::hardware::Parcel& parcel, const HashChain** out);

// One root buffer: the parcel refers to `info`, which must outlive it; its padding is zeroed
// first, so it carries nothing but the fields.
status_t writeDebugInfo(::android::hardware::Parcel* parcel, DebugInfo& info);
status_t readDebugInfo(const ::android::hardware::Parcel& parcel, DebugInfo* out);

}  // namespace wire
}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
