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

}  // namespace hwhost
