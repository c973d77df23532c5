// BpHwBinder: a binder living in another process, reached through the socket transport.
//
// Made by hwhost::connectBinder only; one per remote object per process while any strong
// reference to it remains. Any thread may transact on it at once: each call takes
// its own connection from the endpoint's pool. Death recipients are held by weak reference
// and told once, on a runtime thread, when the process behind the binder has gone away.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

#include <hwbinder/IBinder.h>
#include <hwhost/AttachedObjects.h>

namespace hwhost {
namespace transport {
class RemoteEndpoint;
}
}  // namespace hwhost

namespace android {
namespace hardware {

class BpHwBinder : public IBinder {
public:
    // DEAD_OBJECT once the peer is gone; BAD_VALUE for a request over the transaction limits
    // (nothing is sent then); the peer's status when it answers with an error.
    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                      TransactCallback callback = nullptr) override;
    // DEAD_OBJECT when already dead; BAD_VALUE for a null recipient.
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0) override;
    // OK for a linked recipient (the newest link with that cookie), else NAME_NOT_FOUND;
    // DEAD_OBJECT in a forked child, whose inherited proxies are dead and keep no links.
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr, uint32_t flags = 0,
                           wp<DeathRecipient>* outRecipient = nullptr) override;

    // In a forked child an inherited proxy keeps nothing: an object attached there stays the
    // caller's (its cleanup never runs), and the parent's objects are neither found nor cleaned up.
    void attachObject(const void* objectID, void* object, void* cleanupCookie,
                      object_cleanup_func func) override;
    void* findObject(const void* objectID) const override;
    void detachObject(const void* objectID) override;

    BpHwBinder* remoteBinder() override;

    uint64_t objectId() const { return mObjectId; }
    // True once the death of the peer has been noticed.
    bool isDead() const;

    // At the death of the process behind it: tells every linked recipient, once.
    void sendObituary();

    BpHwBinder(std::shared_ptr<hwhost::transport::RemoteEndpoint> endpoint, uint64_t objectId);

protected:
    ~BpHwBinder() override;

private:
    status_t transactRecorded(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              const TransactCallback& callback, const std::vector<iovec>& pieces,
                              const std::vector<int>& fds);
    // Tests reach the locks through it, to hold them across a fork.
    friend class BpHwBinderTestAccess;

    struct Link {
        wp<DeathRecipient> recipient;
        void* cookie;
        uint32_t flags;
    };

    const std::shared_ptr<hwhost::transport::RemoteEndpoint> mEndpoint;
    const uint64_t mObjectId;
    mutable std::mutex mMutex;  // guards everything below
    bool mObituarySent = false;
    std::vector<Link> mLinks;
    // Has its own lock. Left as it is by a forked child, where this proxy is inherited.
    std::unique_ptr<hwhost::AttachedObjects> mObjects = std::make_unique<hwhost::AttachedObjects>();
};

}  // namespace hardware
}  // namespace android
