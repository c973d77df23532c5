// Fuzzes the reply side of every proxy method: a fake remote binder hands back a reply rebuilt
// from the fuzz bytes, as the transport does, or fails the call with one of its statuses.
// Input: the reply header of FuzzInput.h, then the reply message.
#include <hidl/HidlBinderSupport.h>
#include <hwhost/ParcelWire.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include "FuzzService.h"
#include "ParcelScript.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::DebugInfo;
using ::vendor::velto::hardware::camera::camResource::V1_0::BpHwHwCameraResourceService;
using namespace camres_fuzz;

// What a transport may fail a call with, besides delivering a reply.
constexpr status_t kTransportFailures[] = {
    ::android::DEAD_OBJECT,   ::android::FAILED_TRANSACTION, ::android::BAD_VALUE,
    ::android::UNKNOWN_ERROR, ::android::TIMED_OUT,          ::android::NO_MEMORY,
};

// The proxy's view of a result: a status read as the proxy must read it, then the value.
struct Expected {
    // Becomes true only after an OK status and every result of the method were read. Until then
    // u64, i32 and b may be defaults or half a result: if jpegencode's second value fails to read,
    // u64 is already set.
    bool ok = false;
    Status status;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    bool b = false;
};

// Stands in for the remote side of one proxy call. It reads the reply itself before the proxy
// does, so the expectation never depends on the proxy's own parsing.
class ReplyBinder : public IBinder {
  public:
    const uint8_t* message = nullptr;
    size_t size = 0;
    // Borrowed from the fuzz entry point. Only a call that reaches the rebuild moves the
    // descriptors out; otherwise they stay with the owner, which closes them at the end.
    ReceivedFds* fds = nullptr;
    status_t failure = OK;
    // The index used by the switch in the fuzz entry point, not the transaction code. It tells
    // readExpected which results follow the status.
    int method = 0;
    Expected expected;
    int transactions = 0;

    // Every exit taken before a reply is delivered, except the one-way one, first records the
    // status the proxy has to report. The request and its code are ignored, so only the reply
    // bytes steer the proxy.
    status_t transact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override {
        ++transactions;
        if (failure != OK) {
            expected.status = Status::fromStatusT(failure);
            return failure;
        }
        // A one-way call has no reply to rebuild, so the message and descriptors stay untouched
        // and `expected` keeps its defaults.
        if ((flags & FLAG_ONEWAY) != 0) return OK;
        Parcel scratch;
        // With no reply parcel from the caller, the rebuild goes into a local one that dies on
        // return, leaving the callback as the only way to read it.
        Parcel* target = reply != nullptr ? reply : &scratch;
        const status_t err =
            ::hwhost::ParcelWire::tryRebuild(message, size, std::move(fds->fds), target);
        if (err != OK) {
            expected.status = Status::fromStatusT(err);
            return err;
        }
        readExpected(*target);
        // readExpected has moved the read position past the status and values. Without the rewind
        // the proxy would start reading where that pass stopped.
        target->setDataPosition(0);
        if (callback) callback(*target);
        return OK;
    }

    status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
        return ::android::INVALID_OPERATION;
    }
    status_t unlinkToDeath(const ::android::wp<DeathRecipient>&, void*, uint32_t,
                           ::android::wp<DeathRecipient>*) override {
        return ::android::INVALID_OPERATION;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}

  private:
    // The seven methods' replies: a status, and after an OK one the results in order.
    void readExpected(const Parcel& reply) {
        // Base methods, 7 and up, are not parsed here; the entry point judges them by whether the
        // call succeeded and its callback ran.
        if (method >= 7) return;
        status_t err = ::android::hardware::readFromParcel(&expected.status, reply);
        // A remote exception reads without error but is not OK: no result is read, `ok` stays
        // false and the exception is kept exactly as sent.
        if (err == OK && expected.status.isOk()) {
            if (method == 0) {
                err = reply.readBool(&expected.b);
            } else if (method == 3) {
                err = reply.readUint64(&expected.u64);
                // Reads in wire order and stops at the first failure, so `err` names the step that
                // failed.
                if (err == OK) err = reply.readInt32(&expected.i32);
            } else {
                err = reply.readInt32(&expected.i32);
            }
            expected.ok = err == OK;
        }
        // A failed read replaces even a status that arrived as OK. For example, an OK status
        // followed by a missing int32 makes the expected status readInt32's error.
        if (err != OK) expected.status = Status::fromStatusT(err);
    }
};

// Compares all three parts, since two failures can share an exception code and differ only in the
// transaction error or the message.
void requireStatus(const Status& got, const Expected& want) {
    require(got.exceptionCode() == want.status.exceptionCode() &&
                got.transactionError() == want.status.transactionError() &&
                got.exceptionMessage() == want.status.exceptionMessage(),
            "a failed call reports the remote status as sent, or the failed step's");
}

template <typename T>
void requireResult(const ::android::hardware::Return<T>& ret, T value, const Expected& want,
                   T wanted) {
    if (want.ok) {
        require(ret.isOk() && value == wanted, "a good reply yields its value");
    } else {
        require(!ret.isOk() && value == T{}, "a failed call yields its status and no value");
        requireStatus(ret.status(), want);
    }
}

// Checks isOk() before converting, because taking the value out of a failed Return aborts the
// process. A failed call gives T{}, such as 0 or false.
template <typename T>
T valueOf(::android::hardware::Return<T>& ret) {
    return ret.isOk() ? static_cast<T>(ret) : T{};
}

// Cases 0 to 13 of the switch plus its default, which serves 14. Adding a method means changing
// this count, the switch and, for a method with results to check, readExpected.
constexpr int kProxyMethods = 15;

}  // namespace

// Header byte 0 picks the method, byte 1 chooses between delivering the reply and failing the
// call, and byte 2 goes to the message builder. One proxy call is made, then its outcome is
// compared with what ReplyBinder recorded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kReplyHeaderBytes) return 0;
    const int method = data[0] % kProxyMethods;
    FuzzMessage message;
    if (!message.build(data[2], data + kReplyHeaderBytes, size - kReplyHeaderBytes)) return 0;
    // Declared outside the block below so that it outlives the binder and proxy and can be checked
    // once both are gone.
    ReceivedFds received(message.fdCount);
    {
        sp<ReplyBinder> binder = new ReplyBinder();
        binder->message = message.bytes;
        binder->size = message.size;
        binder->fds = &received;
        binder->method = method;
        // Zero delivers the reply. Otherwise the remainder by 6 picks the failure: 1 gives
        // FAILED_TRANSACTION, while 6 wraps to index 0, DEAD_OBJECT.
        if (data[1] != 0) {
            binder->failure = kTransportFailures[data[1] % std::size(kTransportFailures)];
        }
        sp<BpHwHwCameraResourceService> proxy = new BpHwHwCameraResourceService(binder);
        // Must be a reference: transact fills `expected` during the call, and a copy taken here
        // would keep the defaults.
        const Expected& want = binder->expected;

        HwCopybitParam param{};
        HwJpegEncoderConfig config{};
        int callbacks = 0;
        bool answered = true;  // the base methods: OK exactly when the callback ran
        switch (method) {
            case 0: {
                auto ret = proxy->isCopybitSupportedOutFormat(-5);
                requireResult(ret, valueOf(ret), want, want.b);
                break;
            }
            case 1: {
                auto ret = proxy->getCopybitDefaultOutFormat();
                requireResult(ret, valueOf(ret), want, want.i32);
                break;
            }
            case 2: {
                auto ret = proxy->getCopybitOutUsage(UINT32_MAX);
                requireResult(ret, valueOf(ret), want, want.i32);
                break;
            }
            case 3: {
                uint64_t gotU64 = 0;
                int32_t gotI32 = 0;
                // Copies the values out, since they are compared only after the call returns.
                // Counting the runs catches a callback that is skipped as well as one that runs
                // twice.
                auto ret = proxy->jpegencode(config, [&](uint64_t a, int32_t b) {
                    ++callbacks;
                    gotU64 = a;
                    gotI32 = b;
                });
                require(callbacks == (want.ok ? 1 : 0),
                        "jpegencode's callback runs once on success");
                if (want.ok) {
                    require(ret.isOk() && gotU64 == want.u64 && gotI32 == want.i32,
                            "a good reply hands its two values to the callback");
                } else {
                    require(!ret.isOk(), "a failed call yields its status");
                    requireStatus(ret.status(), want);
                }
                break;
            }
            case 4: {
                auto ret = proxy->copybit(param);
                requireResult(ret, valueOf(ret), want, want.i32);
                break;
            }
            case 5: {
                auto ret = proxy->jpegOpenClient(1, 2);
                requireResult(ret, valueOf(ret), want, want.i32);
                break;
            }
            case 6: {
                auto ret = proxy->jpegCloseClient();
                requireResult(ret, valueOf(ret), want, want.i32);
                break;
            }
            case 7: {
                auto ret = proxy->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                    ++callbacks;
                    uint64_t h = 0;
                    // Hashing goes through each string while the callback still holds the chain,
                    // so a bad pointer or length shows up here.
                    for (const hidl_string& s : chain) h = hashString(h, s);
                    (void)h;
                });
                answered = ret.isOk();
                break;
            }
            case 8: {
                auto ret = proxy->debug(::android::hardware::hidl_handle(), {});
                answered = ret.isOk();
                // Setting the count from the result makes the shared callback check hold for a
                // method without a callback; the failure and transaction checks still apply.
                callbacks = answered ? 1 : 0;  // no callback to count
                break;
            }
            case 9: {
                auto ret = proxy->interfaceDescriptor([&](const hidl_string& d) {
                    ++callbacks;
                    (void)hashString(0, d);
                });
                answered = ret.isOk();
                break;
            }
            case 10: {
                auto ret = proxy->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                    ++callbacks;
                    for (const auto& digest : chain) (void)hashBytes(0, digest.data(), 32);
                });
                answered = ret.isOk();
                break;
            }
            case 11:
                answered = proxy->setHALInstrumentation().isOk();
                callbacks = answered ? 1 : 0;  // no callback to count
                break;
            case 12:
                answered = proxy->ping().isOk();
                callbacks = answered ? 1 : 0;  // no callback to count
                break;
            case 13: {
                auto ret = proxy->getDebugInfo([&](const DebugInfo& info) {
                    ++callbacks;
                    (void)hashBytes(0, &info, sizeof(info));
                });
                answered = ret.isOk();
                break;
            }
            // Only 14 gets here, because the method is a remainder by kProxyMethods.
            default:
                answered = proxy->notifySyspropsChanged().isOk();
                callbacks = answered ? 1 : 0;  // no callback to count
                break;
        }
        if (method >= 7) {
            require(callbacks == (answered ? 1 : 0),
                    "a base method's callback runs once on success");
            // Tested in one direction only: a delivered reply may still be refused or fail to
            // parse, so a failed call without a transport failure is legitimate.
            require(binder->failure == OK || !answered, "a failed transaction fails the call");
        }
        // Holds for failed and one-way calls too, as transact counts before anything else. A
        // retry, or an answer given without asking the remote, would break it.
        require(binder->transactions == 1, "one call, one transaction");
    }
    // The reply parcel, and every descriptor it received, is gone with the call. A call the
    // transport failed never handed its descriptors on: they are closed here.
    received.fds.clear();
    // Meaningful only after the block has released the proxy and binder and the leftovers are
    // closed. A descriptor still open now was leaked by the rebuild or the call.
    received.requireAllClosed();
    return 0;
}
