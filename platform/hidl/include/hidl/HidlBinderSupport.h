// Parcel forms of the value types, the death-recipient wrapper, and the binder-side tables.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/ConcurrentMap.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

// A Status at the head of a reply.
status_t readFromParcel(Status* status, const Parcel& parcel);
status_t writeToParcel(const Status& status, Parcel* parcel);

// Embedded forms: the object's out-of-line part as a child of buffer `parentHandle`,
// whose bytes at `parentOffset` hold the object. Reads take the object as it lies in the
// received buffer and check its sizes against the parcel's objects. In a received parcel a
// read rebuilds the object as a view of what the parcel owns, owning nothing itself; in an
// in-process parcel the object is the writer's and is never written (BAD_VALUE when it no
// longer matches what the parcel holds).
status_t writeEmbeddedToParcel(const hidl_handle& handle, Parcel* parcel, size_t parentHandle, size_t parentOffset);
status_t readEmbeddedFromParcel(const hidl_handle& handle, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset);
status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle, size_t parentOffset);
status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset);

template <typename T>
status_t writeEmbeddedToParcel(const hidl_vec<T>& vec, Parcel* parcel, size_t parentHandle, size_t parentOffset,
                               size_t* handle) {
    return parcel->writeEmbeddedBuffer(vec.data(), sizeof(T) * vec.size(), handle, parentHandle,
                                       parentOffset + hidl_vec<T>::kOffsetOfBuffer);
}

template <typename T>
status_t readEmbeddedFromParcel(const hidl_vec<T>& vec, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset, size_t* handle) {
    // vec.size() is the sender's 32-bit count: its product with sizeof(T) cannot overflow.
    const size_t count = vec.size();
    const void* out = nullptr;
    const status_t err = parcel.readNullableEmbeddedBuffer(
        sizeof(T) * count, handle, parentHandle, parentOffset + hidl_vec<T>::kOffsetOfBuffer, &out);
    if (err != OK) return err;
    if (!parcel.isReceived()) return out == vec.data() ? OK : BAD_VALUE;  // the writer's own
    // Rebuilt whole, not owning: the sender's flag would free the parcel's bytes.
    auto* image = new (const_cast<hidl_vec<T>*>(&vec)) hidl_vec<T>();
    image->setToExternal(static_cast<T*>(const_cast<void*>(out)), count);
    return OK;
}

// Tells a client's hidl_death_recipient, with its cookie, when the binder it wraps dies.
// Holds the recipient and the dead interface by weak reference, so it keeps no proxy alive.
class hidl_binder_death_recipient : public IBinder::DeathRecipient {
public:
    hidl_binder_death_recipient(const sp<hidl_death_recipient>& recipient, uint64_t cookie,
                                const sp<::android::hidl::base::V1_0::IBase>& base);
    void binderDied(const wp<IBinder>& who) override;
    wp<hidl_death_recipient> getRecipient();

private:
    wp<hidl_death_recipient> mRecipient;
    uint64_t mCookie;
    wp<::android::hidl::base::V1_0::IBase> mBase;
};

// Live stubs by the implementation they serve.
using BnMap = ConcurrentMap<const ::android::hidl::base::V1_0::IBase*, wp<BHwBinder>>;
extern BnMap& gBnMap;  // never destroyed

// The binder of an interface object: a proxy's remote binder, or the stub serving a local
// object (made through the stub-constructor table and entered in gBnMap when none lives).
sp<IBinder> getOrCreateCachedBinder(::android::hidl::base::V1_0::IBase* ifacePtr);

namespace details {

// Stub and passthrough constructors by interface descriptor; each is given the object's IBase*.
using BnConstructorMap = ConcurrentMap<std::string, std::function<sp<IBinder>(void*)>>;
using BsConstructorMap = ConcurrentMap<std::string, std::function<sp<::android::hidl::base::V1_0::IBase>(void*)>>;
BnConstructorMap& getBnConstructorMap();
BsConstructorMap& getBsConstructorMap();

// The scheduling policy and priority a stub for `obj` asks for (both 0 on this host).
struct SchedPrio {
    int sched_policy;
    int sched_priority;
};
SchedPrio getMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& obj);
bool getRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& obj);

}  // namespace details
}  // namespace hardware
}  // namespace android
