// The base interface's identity and the defaults every interface object inherits.
#include <android/hidl/base/1.0/IBase.h>
#include <utils/misc.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

const hidl_array<uint8_t, 32>& IBase::hashDigest() {
    // SHA-256 of "android.hidl.base@1.0::IBase host runtime": this runtime's own digest of
    // the base interface, the same in every process that links it.
    static const uint8_t kDigest[32] = {
        0x45, 0xa9, 0x4a, 0x8c, 0xbe, 0x8e, 0xa6, 0x82, 0x62, 0x4e, 0x91,
        0x60, 0xd1, 0xf3, 0x40, 0xb8, 0xbe, 0x4a, 0xe8, 0xb8, 0xf6, 0x61,
        0x9f, 0x19, 0x64, 0x6b, 0x4d, 0xce, 0x09, 0xc7, 0x69, 0xfa,
    };
    static const hidl_array<uint8_t, 32> digest(kDigest);
    return digest;
}

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    hidl_vec<hidl_string> chain;
    chain.resize(1);
    chain[0].setToExternal(descriptor, strlen(descriptor));
    _hidl_cb(chain);
    return Void();
}

Return<void> IBase::debug(const hidl_handle& /*fd*/, const hidl_vec<hidl_string>& /*options*/) {
    return Void();
}

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    hidl_string name;
    name.setToExternal(descriptor, strlen(descriptor));
    _hidl_cb(name);
    return Void();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
    hidl_vec<hidl_array<uint8_t, 32>> chain;
    chain.resize(1);
    chain[0] = hashDigest();
    _hidl_cb(chain);
    return Void();
}

Return<void> IBase::setHALInstrumentation() { return Void(); }

Return<bool> IBase::linkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient,
                                uint64_t /*cookie*/) {
    // A local object never dies apart from its own process: there is nothing to link.
    return recipient != nullptr;
}

Return<void> IBase::ping() { return Void(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    DebugInfo info;
    info.pid = -1;
    info.ptr = 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    _hidl_cb(info);
    return Void();
}

Return<void> IBase::notifySyspropsChanged() {
    ::android::report_sysprop_change();
    return Void();
}

Return<bool> IBase::unlinkToDeath(const sp<::android::hardware::hidl_death_recipient>& recipient) {
    return recipient != nullptr;
}

Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool /*emitError*/) { return parent; }

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
