// The remote binder: one transaction is one request and (unless one-way) one reply on a
// connection of the endpoint's pool, sent and awaited on the calling thread.
#include <hwbinder/BpHwBinder.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Recording.h>
#include <hwhost/TransportCalls.h>

#include "RemoteProxies.h"

namespace android {
namespace hardware {

using hwhost::ParcelWire;
using hwhost::transport::RemoteEndpoint;

namespace {

struct ReplyTarget {
    Parcel* reply;
    const IBinder::TransactCallback& callback;
    hwhost::record::RecordedCall* recorded;  // null unless recording
};

status_t readReply(void* context, const uint8_t* payload, size_t length,
                   std::vector<hwhost::UniqueFd> fds, bool descriptorsBad) {
    if (descriptorsBad) return BAD_VALUE;
    auto* t = static_cast<ReplyTarget*>(context);
    if (t->recorded != nullptr) {
        // The peer's work on the descriptors is done once it has replied.
        t->recorded->setReply(payload, length, fds.size());
        t->recorded->captureAfter();
    }
    Parcel scratch;
    Parcel* target = t->reply != nullptr ? t->reply : &scratch;
    const status_t result = ParcelWire::tryRebuild(payload, length, std::move(fds), target);
    if (result == OK) {
        target->setDataPosition(0);
        if (t->callback) t->callback(*target);
    }
    return result;
}

}  // namespace

BpHwBinder::BpHwBinder(std::shared_ptr<RemoteEndpoint> endpoint, uint64_t objectId)
    : mEndpoint(std::move(endpoint)), mObjectId(objectId) {}

// Objects still attached are cleaned up with mObjects, after the endpoint forgets us; in a
// forked child the parent's are left as they are (their lock may have been held at the fork).
BpHwBinder::~BpHwBinder() {
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) {
        (void)mObjects.release();
        return;
    }
    hwhost::binding::RemoteProxies::of(*mEndpoint).forget(mObjectId, this);
}

BpHwBinder* BpHwBinder::remoteBinder() { return this; }

bool BpHwBinder::isDead() const { return hwhost::transport::isRemoteDead(*mEndpoint); }

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
    if (isDead()) return DEAD_OBJECT;
    // The parcel's data and large buffers go out from where they are, not copied first.
    std::vector<uint8_t>& scratch = hwhost::transport::outgoingScratch();
    thread_local std::vector<iovec> pieces;
    thread_local std::vector<int> fds;
    fds.clear();
    // Over the limits nothing is sent: gather refuses with BAD_VALUE.
    if (status_t st = ParcelWire::gather(data, &scratch, &pieces, &fds); st != OK) return st;
    if (hwhost::record::enabled())
        return transactRecorded(code, data, reply, flags, callback, pieces, fds);
    ReplyTarget target{reply, callback, nullptr};
    return hwhost::transport::transactRemote(*mEndpoint, mObjectId, code, flags, pieces.data(),
                                             pieces.size(), fds.data(), fds.size(), readReply,
                                             &target);
}

status_t BpHwBinder::transactRecorded(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, const TransactCallback& callback,
                                      const std::vector<iovec>& pieces,
                                      const std::vector<int>& fds) {
    hwhost::record::RecordedCall recorded(hwhost::record::Direction::kSent, code, flags, this);
    recorded.setDescriptorFrom(data);
    recorded.setRequest(pieces.data(), pieces.size(), fds.data(), fds.size());
    ReplyTarget target{reply, callback, &recorded};
    const status_t status = hwhost::transport::transactRemote(
        *mEndpoint, mObjectId, code, flags, pieces.data(), pieces.size(), fds.data(), fds.size(),
        readReply, &target);
    recorded.finish(status);
    return status;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie,
                                 uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    // Before the lock: in a forked child the lock may have been held at the fork.
    if (isDead()) return DEAD_OBJECT;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mObituarySent || isDead()) return DEAD_OBJECT;
    mLinks.push_back(Link{recipient, cookie, flags});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie,
                                   uint32_t /*flags*/, wp<DeathRecipient>* outRecipient) {
    // Inherited through fork: the links are the parent's, and so may be the held lock.
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) return DEAD_OBJECT;
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mLinks.rbegin(); it != mLinks.rend(); ++it) {
        if (it->recipient == recipient && it->cookie == cookie) {
            if (outRecipient != nullptr) *outRecipient = it->recipient;
            mLinks.erase(std::next(it).base());
            return OK;
        }
    }
    return NAME_NOT_FOUND;
}

void BpHwBinder::sendObituary() {
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) return;  // the parent's to tell
    std::vector<Link> links;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mObituarySent) return;
        mObituarySent = true;
        links.swap(mLinks);
    }
    const wp<IBinder> who(this);
    for (const Link& link : links) {
        // Held weakly: a recipient its owner has freed is skipped, never called.
        if (sp<DeathRecipient> r = link.recipient.promote()) r->binderDied(who);
    }
}

void BpHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                              object_cleanup_func func) {
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) return;
    mObjects->attach(objectID, object, cleanupCookie, func);
}

void* BpHwBinder::findObject(const void* objectID) const {
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) return nullptr;
    return mObjects->find(objectID);
}

void BpHwBinder::detachObject(const void* objectID) {
    if (hwhost::transport::isRemoteInherited(*mEndpoint)) return;
    mObjects->detach(objectID);
}

}  // namespace hardware
}  // namespace android
