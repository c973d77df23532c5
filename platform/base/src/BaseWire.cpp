// Parcel forms of the base interface's arguments and results.
#include "BaseWire.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
namespace wire {

using ::android::hardware::hidl_string;
using ::android::hardware::Parcel;
using ::android::hardware::readEmbeddedFromParcel;
using ::android::hardware::writeEmbeddedToParcel;

namespace {

// The vector's data object is checked against its count; a non-empty vector must also have
// data, or indexing it would follow a null pointer.
template <typename T>
status_t readVec(const Parcel& parcel, const ::android::hardware::hidl_vec<T>** out,
                 size_t* dataHandle) {
    // Receives the handle of the root buffer, which the embedded read below uses to check that the
    // data belongs to this very vector.
    size_t parent = 0;
    const void* buffer = nullptr;
    status_t status = parcel.readBuffer(sizeof(::android::hardware::hidl_vec<T>), &parent, &buffer);
    if (status != OK) return status;
    const auto* vec = static_cast<const ::android::hardware::hidl_vec<T>*>(buffer);
    // The offset is 0 because the hidl_vec sits at the start of its root buffer. dataHandle comes
    // back naming the element buffer, which is the parent for anything nested in the elements.
    status = readEmbeddedFromParcel(*vec, parcel, parent, 0, dataHandle);
    if (status != OK) return status;
    // An empty vector may have null data and still passes. On every failure *out is left as it
    // was.
    if (vec->size() > 0 && vec->data() == nullptr) return BAD_VALUE;
    *out = vec;
    return OK;
}

// Writes the vector object as a root buffer, then its elements as a child of it. The parcel refers
// to the caller's memory, so vec must stay alive and unchanged until the parcel has been sent.
template <typename T>
status_t writeVec(Parcel* parcel, const ::android::hardware::hidl_vec<T>& vec, size_t* dataHandle) {
    size_t parent = 0;
    status_t status = parcel->writeBuffer(&vec, sizeof(vec), &parent);
    if (status != OK) return status;
    return writeEmbeddedToParcel(vec, parcel, parent, 0, dataHandle);
}

}  // namespace

status_t writeStringVec(Parcel* parcel, const StringVec& vec) {
    size_t data = 0;
    status_t status = writeVec(parcel, vec, &data);
    for (size_t i = 0; status == OK && i < vec.size(); ++i) {
        // Each text is a child of the element buffer, placed by the byte offset of its string
        // object: with a 16-byte hidl_string, the string at index 2 is at offset 32. The reader
        // must use the same offsets in the same order.
        status = writeEmbeddedToParcel(vec[i], parcel, data, i * sizeof(hidl_string));
    }
    return status;
}

status_t readStringVec(const Parcel& parcel, const StringVec** out) {
    const StringVec* vec = nullptr;
    size_t data = 0;
    status_t status = readVec(parcel, &vec, &data);
    // The status is tested before vec is used, because vec is still null when readVec fails. An
    // empty vector skips the loop and counts as success.
    for (size_t i = 0; status == OK && i < vec->size(); ++i) {
        status = readEmbeddedFromParcel((*vec)[i], parcel, data, i * sizeof(hidl_string));
    }
    // Set only after every string has been checked, so a caller never gets a vector with an
    // unchecked text pointer.
    if (status == OK) *out = vec;
    return status;
}

status_t writeString(Parcel* parcel, const hidl_string& string) {
    size_t parent = 0;
    status_t status = parcel->writeBuffer(&string, sizeof(string), &parent);
    if (status != OK) return status;
    return writeEmbeddedToParcel(string, parcel, parent, 0);
}

// The result points into the parcel and is valid only as long as the parcel's buffers are.
status_t readString(const Parcel& parcel, const hidl_string** out) {
    size_t parent = 0;
    const void* buffer = nullptr;
    status_t status = parcel.readBuffer(sizeof(hidl_string), &parent, &buffer);
    if (status != OK) return status;
    const auto* string = static_cast<const hidl_string*>(buffer);
    status = readEmbeddedFromParcel(*string, parcel, parent, 0);
    if (status == OK) *out = string;
    return status;
}

// The entries are plain 32-byte arrays without pointers, so nothing is nested in them and the data
// handle is dropped.
status_t writeHashChain(Parcel* parcel, const HashChain& chain) {
    size_t data = 0;
    return writeVec(parcel, chain, &data);
}

status_t readHashChain(const Parcel& parcel, const HashChain** out) {
    size_t data = 0;
    return readVec(parcel, out, &data);
}

status_t writeDebugInfo(Parcel* parcel, DebugInfo& info) {
    // The parcel refers to `info` itself, padding and all, and that padding holds whatever the
    // caller's stack held before (addresses among it): zero it, so only the fields leave.
    static_assert(std::is_standard_layout_v<DebugInfo>, "offsetof needs a standard layout");
    auto* raw = reinterpret_cast<unsigned char*>(&info);
    // pid takes bytes 0 to 3 and ptr starts at 8, so afterPid is 4 and the first memset clears
    // bytes 4 to 7.
    constexpr size_t afterPid = offsetof(DebugInfo, pid) + sizeof(DebugInfo::pid);
    // arch starts at 16 and takes 4 bytes, so afterArch is 20 and the second memset clears bytes
    // 20 to 23 of the 24.
    constexpr size_t afterArch = offsetof(DebugInfo, arch) + sizeof(DebugInfo::arch);
    std::memset(raw + afterPid, 0, offsetof(DebugInfo, ptr) - afterPid);
    std::memset(raw + afterArch, 0, sizeof(DebugInfo) - afterArch);
    size_t handle = 0;
    return parcel->writeBuffer(&info, sizeof(info), &handle);
}

status_t readDebugInfo(const Parcel& parcel, DebugInfo* out) {
    size_t handle = 0;
    const void* buffer = nullptr;
    status_t status = parcel.readBuffer(sizeof(DebugInfo), &handle, &buffer);
    // Copied out, unlike the other reads, so the result stays valid after the parcel is gone.
    if (status == OK) *out = *static_cast<const DebugInfo*>(buffer);
    return status;
}

}  // namespace wire
}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
