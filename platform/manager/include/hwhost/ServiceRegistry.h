// The registry's lookup of one registered instance, shared by getRawServiceInternal and the
// embedded service manager.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hwhost/Endpoint.h>
#include <hwhost/RegistryEntry.h>
#include <utils/StrongPointer.h>

namespace hwhost {

// How long a list or a diagnosis waits for one endpoint's handshake: a service whose binder
// threads are all busy must not stall a listing of every other one for long.
constexpr int kProbeTimeoutMs = 1000;

// The instance that "<dir>/<descriptor>/<instance>" names: the local object when this process
// registered it, else a proxy over a connection to its endpoint. Null when the entry is
// missing or malformed, or its endpoint is gone, refuses us, or is another incarnation.
// Never waits.
android::sp<android::hidl::base::V1_0::IBase> lookupRegistered(const std::string& dir, const std::string& descriptor,
                                                               const std::string& instance);

// Whether this process holds a registration of descriptor/instance in `dir` (its entry may
// since have been replaced by another process).
bool isRegisteredHere(const std::string& dir, const std::string& descriptor, const std::string& instance);
// Whether `onDisk` is this process's registration of descriptor/instance in `dir`, in force.
bool isOwnRegistration(const std::string& dir, const std::string& descriptor, const std::string& instance,
                       const RegistryEntry& onDisk);

// Why the process behind `entry` refused us, naming both uids and the setting that admits us.
std::string describeRefusal(const RegistryEntry& entry, const EndpointProbe& probe);

}  // namespace hwhost
