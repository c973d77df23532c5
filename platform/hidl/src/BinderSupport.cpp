// The death-recipient wrapper, the table of live stubs, and the binder of an interface object.
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IInterface.h>

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::IBase;

hidl_binder_death_recipient::hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient,
                                                         uint64_t cookie, const sp<IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

void hidl_binder_death_recipient::binderDied(const wp<IBinder>& /*who*/) {
    // A recipient its owner has freed is skipped. The dead interface is held for the call so
    // it cannot go away under the recipient, but the recipient is told by weak reference, as
    // it compares that with the one it keeps (and the proxy may already be gone).
    sp<hidl_death_recipient> recipient = mRecipient.promote();
    sp<IBase> base = mBase.promote();
    if (recipient != nullptr) recipient->serviceDied(mCookie, mBase);
}

wp<hidl_death_recipient> hidl_binder_death_recipient::getRecipient() { return mRecipient; }

// Never destroyed: stubs released by threads still running at exit, after static destructors
// have begun, must still find the table.
BnMap& gBnMap = *new BnMap();

sp<IBinder> getOrCreateCachedBinder(IBase* ifacePtr) {
    if (ifacePtr == nullptr) return nullptr;

    if (ifacePtr->isRemote()) {
        auto* iface = dynamic_cast<IInterface*>(ifacePtr);
        return iface == nullptr ? nullptr : IInterface::asBinder(iface);
    }

    // Asked before taking the table's lock: it runs the object's own code.
    std::string descriptor;
    Return<void> described =
        ifacePtr->interfaceDescriptor([&descriptor](const hidl_string& d) { descriptor = d; });
    if (!described.isOk()) return nullptr;

    auto lock = gBnMap.lock();
    if (gBnMap.containsLocked(ifacePtr)) {
        sp<BHwBinder> live = gBnMap.getLocked(ifacePtr).promote();
        if (live != nullptr) return live;
    }
    auto construct = details::getBnConstructorMap().get(descriptor);
    if (!construct) return nullptr;
    sp<IBinder> binder = construct(static_cast<void*>(ifacePtr));
    BHwBinder* local = binder == nullptr ? nullptr : binder->localBinder();
    if (local != nullptr) gBnMap.setLocked(ifacePtr, wp<BHwBinder>(local));
    return binder;
}

namespace details {

// Both tables outlive every interface library: one unloaded (or still registered at exit)
// removes its entries from a table that must still exist.
BnConstructorMap& getBnConstructorMap() {
    static BnConstructorMap* const map = new BnConstructorMap();
    return *map;
}

BsConstructorMap& getBsConstructorMap() {
    static BsConstructorMap* const map = new BsConstructorMap();
    return *map;
}

SchedPrio getMinSchedulerPolicy(const sp<IBase>& /*obj*/) { return SchedPrio{0, 0}; }

bool getRequestingSid(const sp<IBase>& /*obj*/) { return false; }

}  // namespace details
}  // namespace hardware
}  // namespace android
