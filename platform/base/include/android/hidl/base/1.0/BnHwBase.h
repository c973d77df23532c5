// BnHwBase: the stub base that serves the base-interface operations of any interface.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Binder.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct BnHwBase : public ::android::hardware::BHwBinder, public ::android::hardware::details::HidlInstrumentor {
    explicit BnHwBase(const ::android::sp<IBase>& _hidl_impl);
    explicit BnHwBase(const ::android::sp<IBase>& _hidl_impl, const std::string& HidlInstrumentor_package,
                      const std::string& HidlInstrumentor_interface);
    ~BnHwBase() override;

    // Serves the base interface's codes; UNKNOWN_TRANSACTION for any other code.
    ::android::status_t onTransact(uint32_t _hidl_code, const ::android::hardware::Parcel& _hidl_data,
                                   ::android::hardware::Parcel* _hidl_reply, uint32_t _hidl_flags = 0,
                                   TransactCallback _hidl_cb = nullptr) override;

    using Pure = IBase;
    ::android::sp<IBase> getImpl() { return _hidl_mImpl; }

private:
    ::android::sp<IBase> _hidl_mImpl;
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
