// Host queries and the interface-chain check behind every cast.
#include <hidl/HidlTransportSupport.h>
#include <log/log.h>
#include <unistd.h>

#include <cstdio>

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::IBase;

bool debuggable() { return true; }

int32_t getPidIfSharable() { return static_cast<int32_t>(getpid()); }

bool interfacesEqual(const sp<IBase>& left, const sp<IBase>& right) {
    if (left == nullptr || right == nullptr) return left == right;
    if (left == right) return true;
    // A local object's binder would be made on demand: only remote ones compare by binder.
    if (!left->isRemote() || !right->isRemote()) return false;
    return getOrCreateCachedBinder(left.get()) == getOrCreateCachedBinder(right.get());
}

namespace details {

Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError) {
    if (interface == nullptr) return true;
    if (castTo == nullptr) return false;

    bool canCast = false;
    Return<void> chained =
        interface->interfaceChain([&canCast, castTo](const hidl_vec<hidl_string>& chain) {
            for (const hidl_string& entry : chain) {
                if (entry == castTo) {
                    canCast = true;
                    break;
                }
            }
        });
    if (!chained.isOk()) {
        if (emitError) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "canCastInterface: cannot ask the object whether it is %s: %s",
                         castTo, chained.description().c_str());
        }
        return chained.status();
    }
    return canCast;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
