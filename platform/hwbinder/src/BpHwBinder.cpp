// The remote binder: one transaction is one request and (unless one-way) one reply on a
// connection of the endpoint's pool, sent and awaited on the calling thread.
#include <hwbinder/BpHwBinder.h>

#include <hwhost/ParcelWire.h>
#include <hwhost/TransportWire.h>

#include "RemoteEndpoint.h"

namespace android {
namespace hardware {

using hwhost::MessageKind;
using hwhost::ParcelWire;
using hwhost::WireHeader;
using hwhost::transport::ClientConnection;
using hwhost::transport::MessageReader;
using hwhost::transport::RemoteEndpoint;

BpHwBinder::BpHwBinder(std::shared_ptr<RemoteEndpoint> endpoint, uint64_t objectId)
    : mEndpoint(std::move(endpoint)), mObjectId(objectId) {}

// Objects still attached are cleaned up with mObjects, after the endpoint forgets us.
BpHwBinder::~BpHwBinder() { mEndpoint->forget(mObjectId, this); }

BpHwBinder* BpHwBinder::remoteBinder() { return this; }

bool BpHwBinder::isDead() const { return mEndpoint->isDead(); }

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
    if (mEndpoint->isDead()) return DEAD_OBJECT;
    std::vector<uint8_t>& bytes = hwhost::transport::outgoingScratch();
    std::vector<int> fds;
    // Over the limits nothing is sent: flatten refuses with BAD_VALUE.
    if (status_t st = ParcelWire::flatten(data, &bytes, &fds); st != OK) return st;

    std::unique_ptr<ClientConnection> c;
    if (status_t st = mEndpoint->acquire(&c); st != OK) return st;

    WireHeader request{};
    request.kind = static_cast<uint16_t>(MessageKind::kTransaction);
    request.code = code;
    request.flags = flags;
    request.objectId = mObjectId;
    if (int err = hwhost::transport::sendMessage(c->fd.get(), request, bytes.data(), bytes.size(), fds.data(),
                                                 fds.size())) {
        return hwhost::transport::statusFromErrno(err);
    }
    if ((flags & FLAG_ONEWAY) != 0) {
        mEndpoint->release(std::move(c));
        return OK;
    }

    int err = 0;
    switch (c->reader.readMessage(c->fd.get(), &err)) {
        case MessageReader::Result::kComplete:
            break;
        case MessageReader::Result::kClosed:
            return DEAD_OBJECT;
        case MessageReader::Result::kError:
            return hwhost::transport::statusFromErrno(err);
        default:  // the peer broke the framing: this connection is done
            return FAILED_TRANSACTION;
    }
    const WireHeader& h = c->reader.header();
    std::vector<hwhost::UniqueFd> replyFds = c->reader.takeFds();
    status_t result;
    if (h.kind == static_cast<uint16_t>(MessageKind::kErrorReply)) {
        result = h.status == OK ? UNKNOWN_ERROR : h.status;  // an error reply is never success
    } else if (h.kind != static_cast<uint16_t>(MessageKind::kReply)) {
        return FAILED_TRANSACTION;
    } else if (c->reader.descriptorsBad()) {
        result = BAD_VALUE;
    } else {
        Parcel scratch;
        Parcel* target = reply != nullptr ? reply : &scratch;
        result = ParcelWire::tryRebuild(c->reader.payload(), c->reader.length(), std::move(replyFds), target);
        if (result == OK) {
            target->setDataPosition(0);
            if (callback) callback(*target);
        }
    }
    mEndpoint->release(std::move(c));
    return result;
}

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t flags) {
    if (recipient == nullptr) return BAD_VALUE;
    std::lock_guard<std::mutex> lock(mMutex);
    if (mObituarySent || mEndpoint->isDead()) return DEAD_OBJECT;
    mLinks.push_back(Link{recipient, cookie, flags});
    return OK;
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t /*flags*/,
                                   wp<DeathRecipient>* outRecipient) {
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

void BpHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie, object_cleanup_func func) {
    mObjects.attach(objectID, object, cleanupCookie, func);
}

void* BpHwBinder::findObject(const void* objectID) const { return mObjects.find(objectID); }

void BpHwBinder::detachObject(const void* objectID) { mObjects.detach(objectID); }

}  // namespace hardware
}  // namespace android
