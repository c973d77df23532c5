// Service lookup and registration.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {
struct IServiceManager;
}  // namespace V1_0
}  // namespace manager
}  // namespace hidl

namespace hardware {

// The registry of this host; null when its runtime directory is unusable.
sp<::android::hidl::manager::V1_0::IServiceManager> defaultServiceManager();
// The implementations this process can load itself: get() loads one (never registered, never
// wrapped), getTransport() says PASSTHROUGH when a library for the interface is on the search
// path, add() and the notifications refuse. Never null.
sp<::android::hidl::manager::V1_0::IServiceManager> getPassthroughServiceManager();

namespace details {

// A registered instance (the local object itself when registered by this process), then —
// or at once when getStub — the passthrough implementation (wrapped unless getStub), then,
// when retry, a bounded wait for a registration. Null when none answers.
sp<::android::hidl::base::V1_0::IBase> getRawServiceInternal(const std::string& descriptor,
                                                             const std::string& instance, bool retry,
                                                             bool getStub);
// OK, BAD_VALUE for a bad instance name or a null service, or the registry's error.
status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service,
                                   const std::string& name);

// An instance name is a file name in the registry: not empty, no '/' or NUL, not "." or
// "..", at most 255 bytes.
bool isValidInstanceName(const std::string& name);

}  // namespace details
}  // namespace hardware
}  // namespace android
