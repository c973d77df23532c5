// The registry's lookup of one registered instance, shared by getRawServiceInternal and the
// embedded service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hwhost/Endpoint.h>
#include <hwhost/RegistryEntry.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace hwhost {

// How long a list or a diagnosis waits for one endpoint's handshake: a service whose binder
// threads are all busy must not stall a listing of every other one for long.
constexpr int kProbeTimeoutMs = 1000;

// The instance that "<dir>/<descriptor>/<instance>" names: the local object when this process
// registered it, else a proxy over a connection to its endpoint, made by `deadline`. Null when
// the entry is missing or malformed, or its endpoint is gone or another incarnation
// (*status NAME_NOT_FOUND), or when the endpoint did not answer in time or closed the
// connection (*status says how: the instance may well be there).
android::sp<android::hidl::base::V1_0::IBase> lookupRegistered(const std::string& dir, const std::string& descriptor,
                                                               const std::string& instance,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               android::status_t* status);
// The same within the bound of a lookup that does not wait (ClientDeadlines::tryLookupMs).
android::sp<android::hidl::base::V1_0::IBase> lookupRegistered(const std::string& dir, const std::string& descriptor,
                                                               const std::string& instance);

// How this thread's last lookup of an instance failed, when it reached the endpoint and got no
// answer it could use: its deadline and whole bound, and the status it ended with.
struct LookupFailure {
    std::chrono::steady_clock::time_point deadline;
    int64_t boundMs = 0;
    android::status_t status = android::OK;
};
// That failure, when it was a lookup of descriptor/instance in `dir` through the entry `entry`
// (the same registration), taken once: a diagnosis of it keeps to the lookup's bound.
std::optional<LookupFailure> takeLookupFailure(const std::string& dir, const std::string& descriptor,
                                               const std::string& instance, const RegistryEntry& entry);

// Whether this process holds a registration of descriptor/instance in `dir` (its entry may
// since have been replaced by another process).
bool isRegisteredHere(const std::string& dir, const std::string& descriptor, const std::string& instance);
// Whether `onDisk` is this process's registration of descriptor/instance in `dir`, in force.
bool isOwnRegistration(const std::string& dir, const std::string& descriptor, const std::string& instance,
                       const RegistryEntry& onDisk);

// For tests: called by a registration for each interface it enters, after this process's
// table holds it and before its entry is written; a status other than OK fails that write.
// Null for none. Not for use while registrations run.
void setEntryWriteHookForTest(std::function<android::status_t(const std::string& descriptor)> hook);

// Why the process behind `entry` refused us, naming both uids and the setting that admits us.
std::string describeRefusal(const RegistryEntry& entry, const EndpointProbe& probe);

}  // namespace hwhost
