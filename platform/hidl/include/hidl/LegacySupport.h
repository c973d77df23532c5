// A service's main, as device code writes it for a passthrough implementation: load the
// implementation into this process and register it, then serve until SIGTERM or SIGINT.
//
//     int main() { return defaultPassthroughServiceImplementation<IFoo>(); }
//
// defaultPassthroughServiceImplementation owns its process: it blocks SIGTERM and SIGINT in the
// calling thread (so in every thread started after it) and reads them from a signalfd of its
// own; the first one removes the process's entries and endpoint, and it returns OK. Call it
// first in main, before anything starts a thread that would not have them blocked.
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

// SIGTERM and SIGINT, read from a signalfd on a thread of its own, end the service cleanly
// (hwhost::shutdownService). While one exists the two signals are blocked in the thread that
// made it and in every thread started since; its destruction stops its thread and, unless a
// signal came, restores the signal mask. One per process, made on the main thread.
class StopSignalWatcher {
public:
    StopSignalWatcher();
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Whether a stop signal has arrived (and the service been shut down).
    bool stopped() const;

private:
    struct State;
    State* mState;
};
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
// passthrough implementation for `name`, and serves until SIGTERM or SIGINT (or another
// shutdown of the runtime). Returns the registration's error when that fails, else OK once
// joinRpcThreadpool returns.
template <class Interface>
status_t defaultPassthroughServiceImplementation(const std::string& name, size_t maxThreads = 1) {
    // Before any thread of the pool exists, so that none of them takes the signals.
    details::StopSignalWatcher stopSignals;
    configureRpcThreadpool(maxThreads, true /* callerWillJoin */);
    const status_t status = registerPassthroughServiceImplementation<Interface>(name);
    // A stop that came during the registration is a clean stop, not a failure.
    if (status != OK) return stopSignals.stopped() ? OK : status;
    joinRpcThreadpool();
    return OK;
}

template <class Interface>
status_t defaultPassthroughServiceImplementation(size_t maxThreads = 1) {
    return defaultPassthroughServiceImplementation<Interface>("default", maxThreads);
}

}  // namespace hardware
}  // namespace android
