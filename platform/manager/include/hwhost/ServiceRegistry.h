// The registry's lookup of one registered instance, shared by getRawServiceInternal and the
// embedded service manager.
#pragma once

#include <chrono>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace hwhost {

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

// Whether this process holds a registration of descriptor/instance in `dir` (its entry may
// since have been replaced by another process).
bool isRegisteredHere(const std::string& dir, const std::string& descriptor, const std::string& instance);

}  // namespace hwhost
