// Thread-pool configuration, casting support and host queries used by generated code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwhost/Shutdown.h>  // the call that makes joinRpcThreadpool return

namespace android {
namespace hardware {

// At most maxThreads binder threads; callerWillJoin counts the thread that will call
// joinRpcThreadpool among them.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
// Starts the configured pool and makes the calling thread one of its threads; returns once
// hwhost::shutdownService() (<hwhost/Shutdown.h>) has ended the service, and otherwise not
// until the process ends.
void joinRpcThreadpool();

// Whether debug info may report object addresses (a setting of the host; true in this runtime).
bool debuggable();
// This process's id where it may be shown to peers, else -1.
int32_t getPidIfSharable();

// Whether the two refer to the same object: the same local object, or two references to one
// remote object (however many proxies the process made for it). Two nulls are equal.
bool interfacesEqual(const sp<::android::hidl::base::V1_0::IBase>& left,
                     const sp<::android::hidl::base::V1_0::IBase>& right);

namespace details {

// Whether `interface` implements `castTo`, through its interface chain; a transport
// failure of the chain call is the answer's status.
Return<bool> canCastInterface(::android::hidl::base::V1_0::IBase* interface, const char* castTo,
                              bool emitError = false);

}  // namespace details
}  // namespace hardware
}  // namespace android
