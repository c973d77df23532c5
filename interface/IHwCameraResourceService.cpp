// Identity of the camera resource interface and the base-interface defaults that every
// implementation inherits unless it overrides them.
#include <InterfaceDigest.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <utility>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;

const char* IHwCameraResourceService::descriptor(
    "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService");

namespace {
// Hash-chain entry 0: the digest of this interface's method table, and held nowhere else.
const uint8_t kInterfaceDigest[32] = CAMRES_INTERFACE_DIGEST_BYTES;
}  // namespace

Return<void> IHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    _hidl_cb({descriptor, IBase::descriptor});
    return Void();
}

Return<void> IHwCameraResourceService::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return IBase::debug(fd, options);
}

Return<void> IHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    _hidl_cb(descriptor);
    return Void();
}

Return<void> IHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    _hidl_cb({hidl_array<uint8_t, 32>(kInterfaceDigest), IBase::hashDigest()});
    return Void();
}

// The remaining defaults are the base interface's own: the same answers, kept in one place.
Return<void> IHwCameraResourceService::setHALInstrumentation() { return IBase::setHALInstrumentation(); }

Return<bool> IHwCameraResourceService::linkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {
    return IBase::linkToDeath(recipient, cookie);
}

Return<void> IHwCameraResourceService::ping() { return IBase::ping(); }

Return<void> IHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return IBase::getDebugInfo(std::move(_hidl_cb));
}

Return<void> IHwCameraResourceService::notifySyspropsChanged() { return IBase::notifySyspropsChanged(); }

Return<bool> IHwCameraResourceService::unlinkToDeath(
    const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) {
    return IBase::unlinkToDeath(recipient);
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
