// What debugDump reports: the registry's live instances and this process's passthrough
// clients (registerPassthroughClient).
#pragma once

#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>

namespace hwhost {

// Notes that this process uses the passthrough implementation of descriptor/instance.
void notePassthroughClient(const std::string& descriptor, const std::string& instance);

// The live registered instances (with withRegistered), then the noted passthrough ones,
// each sorted by interface and instance. Blocking (the registry's listing probes endpoints).
std::vector<android::hidl::manager::V1_0::IServiceManager::InstanceDebugInfo> debugDumpInstances(
    bool withRegistered);

// What both of this runtime's service managers (the registry's and the passthrough one) answer
// alike: their identity, the debug dump of what is known, and the passthrough clients noted.
class ServiceManagerCommon : public android::hidl::manager::V1_0::IServiceManager {
  public:
    explicit ServiceManagerCommon(bool withRegistry) : mWithRegistry(withRegistry) {}
    android::hardware::Return<void> debugDump(debugDump_cb _hidl_cb) override {
        _hidl_cb(android::hardware::hidl_vec<InstanceDebugInfo>(debugDumpInstances(mWithRegistry)));
        return android::hardware::Void();
    }
    android::hardware::Return<void> registerPassthroughClient(const android::hardware::hidl_string& fqName,
                                                              const android::hardware::hidl_string& name) override {
        notePassthroughClient(fqName, name);
        return android::hardware::Void();
    }
    android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override {
        _hidl_cb({android::hardware::hidl_string(IServiceManager::descriptor),
                  android::hardware::hidl_string(android::hidl::base::V1_0::IBase::descriptor)});
        return android::hardware::Void();
    }
    android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override {
        _hidl_cb(IServiceManager::descriptor);
        return android::hardware::Void();
    }

  private:
    const bool mWithRegistry;
};

}  // namespace hwhost
