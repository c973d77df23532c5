// BpHwBase: the base-interface operations put to a remote binder, and a base proxy's death links.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hwbinder/ProcessState.h>

#include "BaseWire.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_binder_death_recipient;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;

// The binder goes to BpInterface, from which remote() and IInterface::asBinder later fetch it. The
// instrumentor base is only given its names.
BpHwBase::BpHwBase(const sp<IBinder>& _hidl_impl)
    : ::android::hardware::BpInterface<IBase>(_hidl_impl),
      HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

namespace {

// Sends one two-way call and reads the reply inside the reply callback: an in-process reply
// refers to values that live only while the serving side is answering. `readResults` runs
// only on a reply whose status is OK. The callback captures one pointer, so the call
// allocates nothing for it.
template <typename ReadResults>
Return<void> call(IInterface* self, uint32_t code, const Parcel& request, ReadResults readResults) {
    // Holds a strong reference for the length of the call. With no binder to call, the caller gets
    // DEAD_OBJECT and the result callback does not run.
    sp<IBinder> binder = IInterface::asBinder(self);
    if (binder == nullptr) return Status::fromStatusT(DEAD_OBJECT);

    // Keeps two kinds of outcome apart: remote is the status the serving side sent, while
    // readStatus tells whether the reply could be decoded. received records that a reply has been
    // handled at all.
    struct Outcome {
        ReadResults* readResults;
        Status remote;
        status_t readStatus;
        bool received;
    } outcome{&readResults, Status::ok(), OK, false};
    auto onReply = [o = &outcome](Parcel& reply) {
        // Only the first reply is read, which keeps the caller's result callback from running
        // twice.
        if (o->received) return;
        o->received = true;
        o->readStatus = ::android::hardware::readFromParcel(&o->remote, reply);
        // The stub writes the status first and adds results only after an OK one, so the reads
        // follow that order. If the remote sent an exception, readStatus stays OK, readResults is
        // skipped and the exception is what the caller gets.
        if (o->readStatus == OK && o->remote.isOk()) o->readStatus = (*o->readResults)(reply);
    };

    Parcel reply;
    // Flags of 0 make the call two-way. onReply points at outcome on this stack, which is sound
    // because the reply is delivered before transact returns.
    const status_t status = binder->transact(code, request, &reply, 0, onReply);
    if (status != OK) return Status::fromStatusT(status);
    // A transport that filled the reply without calling back still answered.
    if (!outcome.received) onReply(reply);
    // Comes before the remote status: when the results cannot be decoded, remote is OK, and
    // returning it would report success although the result callback never ran.
    if (outcome.readStatus != OK) return Status::fromStatusT(outcome.readStatus);
    return outcome.remote;
}

// For operations with neither arguments nor results: the request is just the interface token,
// which the stub checks before serving, and only the status is read from the reply.
Return<void> callWithoutResults(IInterface* self, uint32_t code) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    return call(self, code, request, [](const Parcel&) -> status_t { return OK; });
}

}  // namespace

Return<void> BpHwBase::_hidl_interfaceChain(IInterface* _hidl_this, HidlInstrumentor*,
                                            interfaceChain_cb _hidl_cb) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    // Capturing the callback by reference is enough, since call() runs this lambda before it
    // returns or not at all.
    return call(_hidl_this, kInterfaceChainTransaction, request, [&_hidl_cb](const Parcel& reply) {
        const wire::StringVec* chain = nullptr;
        status_t read = wire::readStringVec(reply, &chain);
        // Must happen here, inside the reply callback, because chain points into the reply. A
        // chain that fails its checks is not passed on, and the read error becomes the result.
        if (read == OK) _hidl_cb(*chain);
        return read;
    });
}

Return<void> BpHwBase::_hidl_debug(IInterface* _hidl_this, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    // The handle goes before the options because the stub reads them in that order. Without
    // duplication the caller remains the owner of the descriptors, and a null handle is read back
    // as null by the stub.
    if (status == OK) status = request.writeNativeHandleNoDup(fd.getNativeHandle());
    if (status == OK) status = wire::writeStringVec(&request, options);
    if (status != OK) return Status::fromStatusT(status);
    return call(_hidl_this, kDebugTransaction, request,
                [](const Parcel&) -> status_t { return OK; });
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* _hidl_this, HidlInstrumentor*,
                                                 interfaceDescriptor_cb _hidl_cb) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    // Follows the same path as interfaceChain, with a single string in place of a vector.
    return call(_hidl_this, kInterfaceDescriptorTransaction, request,
                [&_hidl_cb](const Parcel& reply) {
                    const hidl_string* descriptor = nullptr;
                    status_t read = wire::readString(reply, &descriptor);
                    if (read == OK) _hidl_cb(*descriptor);
                    return read;
                });
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* _hidl_this, HidlInstrumentor*,
                                          getHashChain_cb _hidl_cb) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    // The hashes are handed over straight from the reply, with no copy made.
    return call(_hidl_this, kGetHashChainTransaction, request, [&_hidl_cb](const Parcel& reply) {
        const wire::HashChain* chain = nullptr;
        status_t read = wire::readHashChain(reply, &chain);
        if (read == OK) _hidl_cb(*chain);
        return read;
    });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface* _hidl_this, HidlInstrumentor*) {
    return callWithoutResults(_hidl_this, kSetHALInstrumentationTransaction);
}

Return<void> BpHwBase::_hidl_ping(IInterface* _hidl_this, HidlInstrumentor*) {
    return callWithoutResults(_hidl_this, kPingTransaction);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* _hidl_this, HidlInstrumentor*,
                                          getDebugInfo_cb _hidl_cb) {
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status != OK) return Status::fromStatusT(status);
    return call(_hidl_this, kGetDebugInfoTransaction, request, [&_hidl_cb](const Parcel& reply) {
        // A local copy is enough: the callback runs while it is in scope.
        DebugInfo info;
        status_t read = wire::readDebugInfo(reply, &info);
        if (read == OK) _hidl_cb(info);
        return read;
    });
}

// Does not go through call(), which waits for a reply and reads a status from it. A one-way
// transaction has neither, hence the null reply parcel.
Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface* _hidl_this, HidlInstrumentor*) {
    sp<IBinder> binder = IInterface::asBinder(_hidl_this);
    if (binder == nullptr) return Status::fromStatusT(DEAD_OBJECT);
    Parcel request;
    status_t status = request.writeInterfaceToken(IBase::descriptor);
    if (status == OK) {
        status = binder->transact(kNotifySyspropsChangedTransaction, request, nullptr,
                                  IBinder::FLAG_ONEWAY);
    }
    // Carries a failure to write the token as well as one to send; OK turns into an OK status.
    return Status::fromStatusT(status);
}

Return<void> BpHwBase::interfaceChain(interfaceChain_cb _hidl_cb) {
    return _hidl_interfaceChain(this, this, _hidl_cb);
}

Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
    return _hidl_debug(this, this, fd, options);
}

Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return _hidl_interfaceDescriptor(this, this, _hidl_cb);
}

Return<void> BpHwBase::getHashChain(getHashChain_cb _hidl_cb) {
    return _hidl_getHashChain(this, this, _hidl_cb);
}

Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }

Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }

Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return _hidl_getDebugInfo(this, this, _hidl_cb);
}

Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }

// Returns false both when there is no binder and when the binder refuses the link; neither is
// reported as a transport error.
Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
    IBinder* const binder = remote();
    if (binder == nullptr) return false;
    // Death notices arrive on binder threads.
    ::android::hardware::ProcessState::self()->startThreadPool();
    // Adapts the HIDL recipient to the binder's own recipient type and carries the cookie. Binder
    // refers to death recipients only weakly, so the strong reference in mDeathRecipients is what
    // keeps the wrapper alive to be notified.
    sp<hidl_binder_death_recipient> wrapper =
        new hidl_binder_death_recipient(recipient, cookie, this);
    // Held over the push, the link and the possible pop. Otherwise another thread could push in
    // between, and pop_back would remove that thread's entry.
    std::lock_guard<std::mutex> lock(mDeathRecipientsMutex);
    mDeathRecipients.push_back(wrapper);
    const status_t status = binder->linkToDeath(wrapper, nullptr, 0);
    // A refused link keeps no entry, or unlinkToDeath would undo it instead of a real one.
    if (status != OK) mDeathRecipients.pop_back();
    return status == OK;
}

// Returns false if this recipient has no link left, or if the binder reports an error while
// undoing it.
Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    IBinder* const binder = remote();
    if (binder == nullptr) return false;
    const wp<hidl_death_recipient> wanted(recipient);
    std::lock_guard<std::mutex> lock(mDeathRecipientsMutex);
    // The newest link for this recipient is undone first.
    for (auto it = mDeathRecipients.rbegin(); it != mDeathRecipients.rend(); ++it) {
        // The cookie plays no part in the match. After linking A with cookie 1, B with 2 and A
        // with 3, unlinking A removes the link with cookie 3, a second call the one with 1, and a
        // third returns false.
        if ((*it)->getRecipient() != wanted) continue;
        // The wrapper identifies the link, with the same null cookie and zero flags that
        // linkToDeath passed to the binder.
        const status_t status =
            binder->unlinkToDeath(wp<IBinder::DeathRecipient>(*it), nullptr, 0, nullptr);
        // erase needs a forward iterator, and the base() of a reverse iterator points one past its
        // element. With it at index 1, it.base() is index 2 and std::next(it).base() is index 1.
        // The entry goes even if the binder reported an error, and the return that follows means
        // the invalidated iterators are not used again.
        mDeathRecipients.erase(std::next(it).base());
        return status == OK;
    }
    return false;
}

void BpHwBase::onLastStrongRef(const void* id) {
    {
        // The inner block releases the mutex before the base class's step runs.
        std::lock_guard<std::mutex> lock(mDeathRecipientsMutex);
        mDeathRecipients.clear();
    }
    // Must still be called, as the base class does its own release of the remote here.
    BpHwRefBase::onLastStrongRef(id);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
