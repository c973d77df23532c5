// IBinder: an object that transactions can be sent to, local or in another process.
#pragma once

#include <cstdint>
#include <functional>

#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {
namespace hardware {

class BHwBinder;
class BpHwBinder;

class IBinder : public virtual RefBase {
public:
    enum : uint32_t {
        FIRST_CALL_TRANSACTION = 0x00000001,
        LAST_CALL_TRANSACTION = 0x00ffffff,
        // The base interface's codes lie in a reserved range high above any interface's own.
        FIRST_BASE_TRANSACTION = 0x0f000000,
        LAST_BASE_TRANSACTION = 0x0fffffff,
        FLAG_ONEWAY = 0x00000001,
    };

    // Receives the reply parcel of a two-way transaction, on the calling thread.
    using TransactCallback = std::function<void(Parcel&)>;

    class DeathRecipient : public virtual RefBase {
    public:
        // Told once, on a runtime thread, when the process behind `who` has gone away.
        virtual void binderDied(const wp<IBinder>& who) = 0;
    };

    // Sends `data` and, unless FLAG_ONEWAY, waits for the reply: on OK, `callback` (when
    // given) has been called once with the reply before this returns.
    virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                              TransactCallback callback = nullptr) = 0;
    // OK when linked; DEAD_OBJECT when the binder is already dead; INVALID_OPERATION locally.
    virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0) = 0;
    virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                   uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) = 0;

    virtual bool checkSubclass(const void* subclassID) const;

    using object_cleanup_func = void (*)(const void* id, void* obj, void* cleanupCookie);
    virtual void attachObject(const void* objectID, void* object, void* cleanupCookie,
                              object_cleanup_func func) = 0;
    virtual void* findObject(const void* objectID) const = 0;
    virtual void detachObject(const void* objectID) = 0;

    virtual BHwBinder* localBinder();
    virtual BpHwBinder* remoteBinder();

protected:
    IBinder();
    ~IBinder() override;
};

}  // namespace hardware
}  // namespace android
