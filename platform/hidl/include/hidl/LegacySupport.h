// A service's main, as device code writes it for a passthrough implementation: load the
// implementation into this process and register it, then serve.
//
//     int main() { return defaultPassthroughServiceImplementation<IFoo>(); }
#pragma once

#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace android {
namespace hardware {

namespace details {
inline constexpr char kLegacySupportTag[] = "LegacySupport";
}  // namespace details

// Loads Interface's passthrough implementation for `name` (Interface::getService(name, true))
// and registers it under `name`. OK, EXIT_FAILURE when no implementation is found, or the
// registration's error. Call it after configureRpcThreadpool, once per interface served.
template <class Interface>
status_t registerPassthroughServiceImplementation(const std::string& name = "default") {
    sp<Interface> service = Interface::getService(name, true /* getStub */);
    if (service == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, details::kLegacySupportTag,
                            "Could not get passthrough implementation for %s/%s.",
                            Interface::descriptor, name.c_str());
        return EXIT_FAILURE;
    }
    // Registering a proxy would point the registry back at another process.
    if (service->isRemote()) {
        __android_log_assert("service->isRemote()", details::kLegacySupportTag,
                             "Implementation of %s/%s is remote!", Interface::descriptor,
                             name.c_str());
    }
    const status_t status = service->registerAsService(name);
    if (status == OK) {
        __android_log_print(ANDROID_LOG_INFO, details::kLegacySupportTag,
                            "Registration complete for %s/%s.", Interface::descriptor,
                            name.c_str());
    } else {
        __android_log_print(ANDROID_LOG_ERROR, details::kLegacySupportTag,
                            "Could not register service %s/%s (%s).", Interface::descriptor,
                            name.c_str(), statusToString(status).c_str());
    }
    return status;
}

// Configures a pool of `maxThreads` binder threads (this one among them), registers the
// passthrough implementation for `name`, and serves until the runtime shuts down. Returns
// the registration's error when that fails, else OK once joinRpcThreadpool returns.
template <class Interface>
status_t defaultPassthroughServiceImplementation(const std::string& name, size_t maxThreads = 1) {
    configureRpcThreadpool(maxThreads, true /* callerWillJoin */);
    const status_t status = registerPassthroughServiceImplementation<Interface>(name);
    if (status != OK) return status;
    joinRpcThreadpool();
    return OK;
}

template <class Interface>
status_t defaultPassthroughServiceImplementation(size_t maxThreads = 1) {
    return defaultPassthroughServiceImplementation<Interface>("default", maxThreads);
}

}  // namespace hardware
}  // namespace android
