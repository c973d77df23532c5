// IServiceManager: the registry of instances by interface descriptor and instance name.
#pragma once

#include <functional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/base/1.0/types.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

struct IServiceManager : public ::android::hidl::base::V1_0::IBase {
    enum class Transport : uint8_t { EMPTY = 0, HWBINDER = 1, PASSTHROUGH = 2 };
    using list_cb = std::function<void(const ::android::hardware::hidl_vec<::android::hardware::hidl_string>&)>;

    // One instance as debugDump() shows it: a registered one with its serving pid (its
    // clients are not known to the registry), or a passthrough one with pid NO_PID and the
    // pids that said they use it (registerPassthroughClient; this process's own only).
    static constexpr int32_t NO_PID = -1;
    struct InstanceDebugInfo {
        ::android::hardware::hidl_string interfaceName;
        ::android::hardware::hidl_string instanceName;
        int32_t pid = NO_PID;
        ::android::hardware::hidl_vec<int32_t> clientPids;
        ::android::hidl::base::V1_0::DebugInfo::Architecture arch =
            ::android::hidl::base::V1_0::DebugInfo::Architecture::UNKNOWN;
    };
    using debugDump_cb = std::function<void(const ::android::hardware::hidl_vec<InstanceDebugInfo>&)>;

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
    // Every live registered instance, then the passthrough instances with their clients.
    virtual ::android::hardware::Return<void> debugDump(debugDump_cb _hidl_cb) = 0;
    // Notes that this process uses the passthrough implementation of fqName/name (for
    // debugDump).
    virtual ::android::hardware::Return<void> registerPassthroughClient(
        const ::android::hardware::hidl_string& fqName, const ::android::hardware::hidl_string& name) = 0;
};

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
