// A service that ends its process when no client needs it:
//
//     LazyServiceRegistrar::getInstance().registerService(service, "default");
//     joinRpcThreadpool();
//
// registerService registers at once, as registerAsService does. From then on, once no other
// process has held a connection to this process for HWBINDER_LAZY_IDLE_MS (default 5000 ms),
// the process removes its registry entries, says so on the log, and exits with status 0
// within that bound plus a poll period. A lookup racing the exit finds the instance absent (or
// its connection closed), never a proxy of a process that is gone: should a client connect
// after the entries went but before admission closed, they are written again and the
// service stays.
//
// Nothing restarts the service when a client asks for it again: on this host no init system
// starts services on demand; a getService() that waits sees it only when something starts it.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {
namespace hardware {

class LazyServiceRegistrar {
public:
    // The process's one registrar. Any thread.
    static LazyServiceRegistrar& getInstance();

    // Registers `service` under `name` (OK, or the registration's error) and watches this
    // process's clients from then on. Any thread.
    status_t registerService(const sp<::android::hidl::base::V1_0::IBase>& service,
                             const std::string& name = "default");

    LazyServiceRegistrar(const LazyServiceRegistrar&) = delete;
    LazyServiceRegistrar& operator=(const LazyServiceRegistrar&) = delete;

private:
    LazyServiceRegistrar() = default;
};

}  // namespace hardware
}  // namespace android
