// BpHwBase: the base-interface operations put to a remote binder. Each _hidl_ function
// takes the interface to call (whose binder is the remote) and an instrumentor that is not
// consulted, and returns the call's transport status (a remote exception as sent).
#pragma once

#include <mutex>
#include <vector>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/IInterface.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

// A proxy that turns each base-interface call into a transaction on the binder it was built with.
// Most virtual methods only hand this object, as both interface and instrumentor, to the matching
// static _hidl_ function, which writes the request, sends it and reads the reply; being static,
// those functions also serve proxies of other interfaces. linkToDeath and unlinkToDeath have no
// static form, because they depend on the list of wrappers this object keeps under its mutex.
// Callers see failures as the status in the returned Return, except for death links, which answer
// false.
struct BpHwBase : public ::android::hardware::BpInterface<IBase>, public ::android::hardware::details::HidlInstrumentor {
    explicit BpHwBase(const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    // Answers for the kind of object this is: the binder is not asked, so the result is true even
    // over a binder in the same process.
    bool isRemote() const override { return true; }

    // The callback runs at most once, on the calling thread and before this returns. The chain it
    // gets lies in the reply, so copy whatever must outlast the callback.
    static ::android::hardware::Return<void> _hidl_interfaceChain(::android::hardware::IInterface* _hidl_this,
                                                                  ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                                  interfaceChain_cb _hidl_cb);
    // Waits for the remote to finish. The handle is sent without being duplicated, so fd must stay
    // open, and options unchanged, until this returns.
    static ::android::hardware::Return<void> _hidl_debug(::android::hardware::IInterface* _hidl_this,
                                                         ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                         const ::android::hardware::hidl_handle& fd,
                                                         const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options);
    // The descriptor string is valid only inside the callback, for it lies in the reply parcel.
    static ::android::hardware::Return<void> _hidl_interfaceDescriptor(::android::hardware::IInterface* _hidl_this,
                                                                       ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                                       interfaceDescriptor_cb _hidl_cb);
    static ::android::hardware::Return<void> _hidl_getHashChain(::android::hardware::IInterface* _hidl_this,
                                                                ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                                getHashChain_cb _hidl_cb);
    // Goes to the remote alone: this proxy's own instrumentor is not reconfigured.
    static ::android::hardware::Return<void> _hidl_setHALInstrumentation(::android::hardware::IInterface* _hidl_this,
                                                                         ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    // An OK result means that the remote received the call and answered it, since this is a
    // two-way call.
    static ::android::hardware::Return<void> _hidl_ping(::android::hardware::IInterface* _hidl_this,
                                                        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    // The callback gets a reference to a local copy that ends with the callback. The stub sends
    // ptr as 0 when the request came from another process.
    static ::android::hardware::Return<void> _hidl_getDebugInfo(::android::hardware::IInterface* _hidl_this,
                                                                ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
                                                                getDebugInfo_cb _hidl_cb);
    // OK means only that the transaction was accepted. A later failure in the implementation is
    // not reported back.
    static ::android::hardware::Return<void> _hidl_notifySyspropsChanged(::android::hardware::IInterface* _hidl_this,
                                                                         ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle& fd,
                                            const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
                                                  uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

protected:
    // Drops every death link's wrapper (without unlinking) before the remote goes.
    void onLastStrongRef(const void* id) override;

private:
    // One wrapper per linkToDeath not yet undone, oldest first.
    std::mutex mDeathRecipientsMutex;
    // Guarded by mDeathRecipientsMutex. A recipient linked twice has two entries here and needs
    // two unlinkToDeath calls.
    std::vector<::android::sp<::android::hardware::hidl_binder_death_recipient>> mDeathRecipients;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
