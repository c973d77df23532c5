// The embedded parcel operations of the two records: their handle fields travel as native
// handles embedded in the record's buffer, handle1 always before handle2.
#include <hidl/HidlBinderSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/types.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;

namespace {

// The first failure ends the operation, so a refused handle1 makes no call for handle2.
template <typename Record>
status_t writeHandles(const Record& obj, Parcel* parcel, size_t parentHandle, size_t parentOffset) {
    // The position is counted from the start of the parent buffer, not of the record. For a record
    // at offset 0 handle1 lies at 24; for one at offset 72 it would lie at 96.
    const status_t err = ::android::hardware::writeEmbeddedToParcel(
        obj.handle1, parcel, parentHandle, parentOffset + offsetof(Record, handle1));
    if (err != OK) return err;
    // offsetof follows the record type: handle2 lies at 40 in HwJpegEncoderConfig, but at 56 in
    // HwCopybitParam, where the 16 bytes of data2 come between the handles.
    return ::android::hardware::writeEmbeddedToParcel(obj.handle2, parcel, parentHandle,
                                                      parentOffset + offsetof(Record, handle2));
}

// Mirrors writeHandles and must keep its order and offsets, because the handles are taken from the
// parcel in the sequence in which they were written.
template <typename Record>
status_t readHandles(const Record& obj, const Parcel& parcel, size_t parentHandle,
                     size_t parentOffset) {
    const status_t err = ::android::hardware::readEmbeddedFromParcel(
        obj.handle1, parcel, parentHandle, parentOffset + offsetof(Record, handle1));
    if (err != OK) return err;
    return ::android::hardware::readEmbeddedFromParcel(obj.handle2, parcel, parentHandle,
                                                       parentOffset + offsetof(Record, handle2));
}

// Taking the array by reference keeps its length in the type, so N is 24 for `data` and 16 for
// `data2`; a pointer parameter would lose it.
template <size_t N>
std::string bytes(const uint8_t (&data)[N]) {
    return ::android::hardware::details::toStringRange(data, data + N);
}

}  // namespace

// The field list is written out by hand, so a field added to the record shows up in dumps only
// once it is added here too.
std::string toString(const HwJpegEncoderConfig& config) {
    using ::android::hardware::toString;
    return "{.data = " + bytes(config.data) + ", .handle1 = " + toString(config.handle1) +
           ", .handle2 = " + toString(config.handle2) + "}";
}

std::string toString(const HwCopybitParam& param) {
    using ::android::hardware::toString;
    // data2 is printed between the handles, as it lies in the record.
    return "{.data = " + bytes(param.data) + ", .handle1 = " + toString(param.handle1) +
           ", .data2 = " + bytes(param.data2) + ", .handle2 = " + toString(param.handle2) + "}";
}

// The plain overloads keep the templates private to this file, and a caller's record type selects
// the right one.
status_t writeEmbeddedToParcel(const HwJpegEncoderConfig& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    return writeHandles(obj, parcel, parentHandle, parentOffset);
}

// describeRecord comes here with the buffer handle it got from readBuffer and offset 0.
status_t readEmbeddedFromParcel(const HwJpegEncoderConfig& obj, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset) {
    return readHandles(obj, parcel, parentHandle, parentOffset);
}

status_t writeEmbeddedToParcel(const HwCopybitParam& obj, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    return writeHandles(obj, parcel, parentHandle, parentOffset);
}

// On failure the record's handles must not be used, even though its plain bytes can already be
// seen.
status_t readEmbeddedFromParcel(const HwCopybitParam& obj, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset) {
    return readHandles(obj, parcel, parentHandle, parentOffset);
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
