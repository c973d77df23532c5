// IBinder defaults, the local binder BHwBinder with its in-process reply rule, and BpHwRefBase.
#include <hwbinder/Binder.h>

#include <type_traits>

namespace android {
namespace hardware {

IBinder::IBinder() = default;
IBinder::~IBinder() = default;

bool IBinder::checkSubclass(const void* /*subclassID*/) const { return false; }
BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

BHwBinder::BHwBinder() = default;

// Objects still attached are cleaned up with mObjects; detachObject would have handed them back.
BHwBinder::~BHwBinder() = default;

namespace {

// What the reply callback handed to onTransact needs. It lives on transact's stack and the
// callback captures only its address, so the std::function stays in its small buffer.
struct ReplyRoute {
    const IBinder::TransactCallback* callerCallback;
    bool oneway;
    bool replied;
};

}  // namespace

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
    ReplyRoute route{&callback, (flags & FLAG_ONEWAY) != 0, false};
    auto sendReply = [r = &route](Parcel& replyParcel) {
        // One reply per transaction: a second call would answer a call already answered.
        if (r->replied) return;
        r->replied = true;
        if (r->oneway || !*r->callerCallback) return;
        replyParcel.setDataPosition(0);
        (*r->callerCallback)(replyParcel);
    };
    static_assert(
        sizeof(sendReply) <= 16 && std::is_trivially_copyable_v<decltype(sendReply)>,
        "the reply callback must fit std::function's small buffer: no allocation per call");

    auto serve = [&](Parcel* out) -> status_t {
        const status_t status = onTransact(code, data, out, flags, sendReply);
        if (route.replied) return OK;
        if (status != OK) return status;
        if (!route.oneway && callback) {
            out->setDataPosition(0);
            callback(*out);
        }
        return OK;
    };
    if (reply != nullptr) return serve(reply);
    // A caller that wants no reply still gives the handler a parcel to write into; it is built
    // only here, so the common call pays nothing for it.
    Parcel scratch;
    return serve(&scratch);
}

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                uint32_t /*flags*/) {
    return INVALID_OPERATION;
}

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>& /*recipient*/, void* /*cookie*/,
                                  uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) {
    return INVALID_OPERATION;
}

void BHwBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                             object_cleanup_func func) {
    mObjects.attach(objectID, object, cleanupCookie, func);
}

void* BHwBinder::findObject(const void* objectID) const { return mObjects.find(objectID); }

void BHwBinder::detachObject(const void* objectID) { mObjects.detach(objectID); }

BHwBinder* BHwBinder::localBinder() { return this; }

status_t BHwBinder::onTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* /*reply*/,
                               uint32_t /*flags*/, TransactCallback /*callback*/) {
    return UNKNOWN_TRANSACTION;
}

BpHwRefBase::BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}

BpHwRefBase::~BpHwRefBase() = default;

// The remote is held strongly for the proxy's whole life, which for a strong-lifetime
// object ends right after its last strong reference; the hooks add nothing to that.
void BpHwRefBase::onFirstRef() { RefBase::onFirstRef(); }

void BpHwRefBase::onLastStrongRef(const void* id) { RefBase::onLastStrongRef(id); }

bool BpHwRefBase::onIncStrongAttempted(uint32_t flags, const void* id) {
    return RefBase::onIncStrongAttempted(flags, id);
}

}  // namespace hardware
}  // namespace android
