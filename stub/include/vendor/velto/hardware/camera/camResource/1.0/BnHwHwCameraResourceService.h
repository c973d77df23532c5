// BnHwHwCameraResourceService: the binder object a service process exports for its
// implementation. onTransact routes codes 1 to 7 to the request handlers and every other code
// to BnHwBase.
//
// Threads: onTransact runs on binder threads, several at once; the stub holds no lock and no
// state that a transaction changes. A record handed to the implementation lives in the
// request parcel and is valid only during the call.
#pragma once

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdint>
#include <functional>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

struct BnHwHwCameraResourceService : public ::android::hidl::base::V1_0::BnHwBase {
    explicit BnHwHwCameraResourceService(const ::android::sp<IHwCameraResourceService>& _hidl_impl);
    // Leaves gBnMap if its entry for the implementation is still this stub.
    ~BnHwHwCameraResourceService() override;

    ::android::status_t onTransact(uint32_t _hidl_code,
                                   const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply,
                                   uint32_t _hidl_flags = 0,
                                   TransactCallback _hidl_cb = nullptr) override;

    using Pure = IHwCameraResourceService;

    ::android::hardware::Return<void> ping();
    // Process id where sharable, this stub's address where debuggable, architecture 64-bit.
    ::android::hardware::Return<void> getDebugInfo(
        std::function<void(const ::android::hidl::base::V1_0::DebugInfo&)> _hidl_cb);

    // The request handlers: token check, argument reads, the implementation's call, the reply.
    // Each returns the status of the first failing step, having sent nothing. A failed status
    // from the implementation is sent as the reply instead of a result.
    static ::android::status_t _hidl_isCopybitSupportedOutFormat(
        ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
        const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
        TransactCallback _hidl_cb);
    static ::android::status_t _hidl_getCopybitDefaultOutFormat(
        ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
        const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
        TransactCallback _hidl_cb);
    static ::android::status_t _hidl_getCopybitOutUsage(
        ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
        const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
        TransactCallback _hidl_cb);
    // Ends the process unless the implementation calls its callback exactly once, or fails
    // without calling it. A failure after the callback's reply is logged and dropped.
    static ::android::status_t _hidl_jpegencode(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                                const ::android::hardware::Parcel& _hidl_data,
                                                ::android::hardware::Parcel* _hidl_reply,
                                                TransactCallback _hidl_cb);
    static ::android::status_t _hidl_copybit(::android::hidl::base::V1_0::BnHwBase* _hidl_this,
                                             const ::android::hardware::Parcel& _hidl_data,
                                             ::android::hardware::Parcel* _hidl_reply,
                                             TransactCallback _hidl_cb);
    static ::android::status_t _hidl_jpegOpenClient(
        ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
        const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
        TransactCallback _hidl_cb);
    static ::android::status_t _hidl_jpegCloseClient(
        ::android::hidl::base::V1_0::BnHwBase* _hidl_this,
        const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply,
        TransactCallback _hidl_cb);

  private:
    // Set once in the constructor; the key under which the destructor clears gBnMap.
    ::android::sp<IHwCameraResourceService> implementation;
};

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
