// IServiceManager: the registry of instances by interface descriptor and instance name.
#pragma once

#include <functional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

struct IServiceManager : public ::android::hidl::base::V1_0::IBase {
    enum class Transport : uint8_t { EMPTY = 0, HWBINDER = 1, PASSTHROUGH = 2 };
    using list_cb = std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;

    static const char* descriptor;

    // The default service manager, as defaultServiceManager() gives it: "default" is its only
    // instance name, so any other gives null, as does an unusable runtime directory. Never
    // waits, whatever getStub.
    static ::android::sp<IServiceManager> getService(const std::string& serviceName = "default",
                                                     bool getStub = false);
    static ::android::sp<IServiceManager> getService(const char serviceName[], bool getStub = false) {
        return getService(std::string(serviceName ? serviceName : ""), getStub);
    }
    static ::android::sp<IServiceManager> getService(bool getStub) { return getService("default", getStub); }

    // The registered instance, or null; never waits.
    virtual ::android::hardware::Return<::android::sp<::android::hidl::base::V1_0::IBase>> get(
        const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name) = 0;
    virtual ::android::hardware::Return<bool> add(const ::android::hardware::hidl_string& name,
                                                  const ::android::sp<::android::hidl::base::V1_0::IBase>& service) = 0;
    virtual ::android::hardware::Return<Transport> getTransport(const ::android::hardware::hidl_string& fqName,
                                                                const ::android::hardware::hidl_string& name) = 0;
    // Every registered "descriptor/instance".
    virtual ::android::hardware::Return<void> list(list_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void> listByInterface(const ::android::hardware::hidl_string& fqName,
                                                              list_cb _hidl_cb) = 0;
    // Tells `callback` of every registration of fqName/name (an empty name: any instance).
    virtual ::android::hardware::Return<bool> registerForNotifications(
        const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
        const ::android::sp<IServiceNotification>& callback) = 0;
    virtual ::android::hardware::Return<bool> unregisterForNotifications(
        const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name,
        const ::android::sp<IServiceNotification>& callback) = 0;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
