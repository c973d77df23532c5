// BpHwHwCameraResourceService: the client's proxy for a camera resource service in another
// process. Each interface method is one synchronous two-way transaction on the remote binder;
// the base-interface methods go through the platform's BpHwBase.
//
// Threads: the methods may be called from any number of threads at once; only linkToDeath and
// unlinkToDeath serialise, on deathRecipientsMutex. jpegencode's callback runs on the calling
// thread, inside the call.
#pragma once

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/IInterface.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

struct BpHwHwCameraResourceService
    : public ::android::hardware::BpInterface<IHwCameraResourceService>,
      public ::android::hardware::details::HidlInstrumentor {
    // Makes no call to the remote.
    explicit BpHwHwCameraResourceService(
        const ::android::sp<::android::hardware::IBinder>& _hidl_impl);

    using Pure = IHwCameraResourceService;

    bool isRemote() const override { return true; }

    // The marshallers: all the work of each method, needing only the interface whose binder
    // is the remote. The instrumentor is not consulted.
    static ::android::hardware::Return<bool> _hidl_isCopybitSupportedOutFormat(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, int32_t outFormat);
    static ::android::hardware::Return<int32_t> _hidl_getCopybitDefaultOutFormat(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);
    static ::android::hardware::Return<int32_t> _hidl_getCopybitOutUsage(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, uint32_t value);
    static ::android::hardware::Return<void> _hidl_jpegencode(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
        const HwJpegEncoderConfig& config, std::function<void(uint64_t, int32_t)> _hidl_cb);
    static ::android::hardware::Return<int32_t> _hidl_copybit(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor,
        const HwCopybitParam& param);
    static ::android::hardware::Return<int32_t> _hidl_jpegOpenClient(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor, uint32_t value1,
        uint32_t value2);
    static ::android::hardware::Return<int32_t> _hidl_jpegCloseClient(
        ::android::hardware::IInterface* _hidl_this,
        ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor);

    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) override;
    ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config,
                                                 jpegencode_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    // Links `recipient` to the remote's death; always an OK status, the bool says whether the
    // remote accepted the link. Starts the process's binder thread pool.
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
        uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    // Undoes the newest link of `recipient` (null matches a link made with null); false, and
    // no call to the remote, when it has none.
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

  protected:
    // Drops every death link's wrapper without unlinking it from the remote.
    void onLastStrongRef(const void* id) override;

  private:
    std::mutex deathRecipientsMutex;
    // One entry per link not yet undone, oldest first; the proxy's only reference to each wrapper.
    std::vector<::android::sp<::android::hardware::hidl_binder_death_recipient>> deathRecipients;
};

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
