// BHwBinder: a binder object that lives in this process and serves transactions.
#pragma once

#include <hwbinder/IBinder.h>
#include <hwhost/AttachedObjects.h>

namespace android {
namespace hardware {

class BHwBinder : public IBinder {
public:
    BHwBinder();

    // Calls onTransact. The reply rule: a reply sent through onTransact's callback is the
    // reply; onTransact returning OK without one makes the reply parcel as written the reply;
    // returning an error without one makes that error this call's result. One-way calls get
    // no reply. Any thread.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) final;
    // A local binder cannot die: INVALID_OPERATION.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;

    void attachObject(const void* objectID, void* object, void* cleanupCookie,
                      object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;

    BHwBinder* localBinder() override;

    int getMinSchedulingPolicy() const { return mSchedPolicy; }
    int getMinSchedulingPriority() const { return mSchedPriority; }
    bool isRequestingSid() const { return mRequestingSid; }
    void setRequestingSid(bool requestSid) { mRequestingSid = requestSid; }

protected:
    ~BHwBinder() override;
    virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                                TransactCallback callback = nullptr);

    // Set once by a subclass constructor, before the binder is shared.
    int mSchedPolicy = 0;
    int mSchedPriority = 0;

private:
    bool mRequestingSid = false;
    hwhost::AttachedObjects mObjects;
};

// The remote-binder holder at the root of every proxy.
class BpHwRefBase : public virtual RefBase {
protected:
    explicit BpHwRefBase(const sp<IBinder>& remote);
    ~BpHwRefBase() override;
    void onFirstRef() override;
    void onLastStrongRef(const void* id) override;
    bool onIncStrongAttempted(uint32_t flags, const void* id) override;

public:
    IBinder* remote() const { return mRemote.get(); }

private:
    BpHwRefBase(const BpHwRefBase&) = delete;
    BpHwRefBase& operator=(const BpHwRefBase&) = delete;
    sp<IBinder> mRemote;
};

}  // namespace hardware
}  // namespace android
