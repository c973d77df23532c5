// IBase: the base interface that every interface derives from.
#pragma once

#include <functional>

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct IBase : virtual public ::android::RefBase {
    using interfaceChain_cb = std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;
    using interfaceDescriptor_cb = std::function<void(const ::android::hardware::hidl_string&)>;
    using getHashChain_cb =
        std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>&)>;
    using getDebugInfo_cb = std::function<void(const DebugInfo&)>;

    // "android.hidl.base@1.0::IBase"
    static const char* descriptor;
    // This runtime's own digest of the base interface: the last entry of every hash chain.
    static const ::android::hardware::hidl_array<uint8_t, 32>& hashDigest();

    virtual bool isRemote() const { return false; }
    virtual ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle& fd,
                                                    const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    virtual ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
    virtual ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb);
    virtual ::android::hardware::Return<void> setHALInstrumentation();
    virtual ::android::hardware::Return<bool> linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
                                                          uint64_t cookie);
    virtual ::android::hardware::Return<void> ping();
    virtual ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
    virtual ::android::hardware::Return<void> notifySyspropsChanged();
    virtual ::android::hardware::Return<bool> unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient);

    ~IBase() override {}

    static ::android::hardware::Return<::android::sp<IBase>> castFrom(const ::android::sp<IBase>& parent,
                                                                      bool emitError = false);
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
