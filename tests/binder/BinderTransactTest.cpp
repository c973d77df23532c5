// The local binder: its reply rule, attached objects, death links, and the proxy's hold on
// its remote.
#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IInterface.h>

#include <algorithm>

#include "BinderFakes.h"

namespace binder_test {
namespace {

using android::OK;

// What a handler does with the transaction it is given.
enum class Handler {
    ReplyOwnParcelThenFail,  // writes 7 into a parcel of its own, sends it, returns UNKNOWN_ERROR
    WriteReplyReturnOk,      // writes 42 into *reply, returns OK without sending
    WriteReplyReturnError,   // writes 5 into *reply, returns BAD_VALUE without sending
    SendReplyTwice,          // writes 9, sends *reply twice, returns OK
};

// Overrides onTransact and not transact, so BHwBinder's own transact runs around the handler and
// its treatment of replies is what the tests observe.
class ScriptedBinder : public android::hardware::BHwBinder {
  public:
    explicit ScriptedBinder(Handler h) : mHandler(h) {}
    int calls = 0;

  protected:
    status_t onTransact(uint32_t /*code*/, const Parcel& /*data*/, Parcel* reply,
                        uint32_t /*flags*/, TransactCallback callback) override {
        ++calls;
        switch (mHandler) {
            case Handler::ReplyOwnParcelThenFail: {
                // A parcel apart from *reply, so reading 7 in the callback proves that the parcel
                // sent was delivered, not the one transact supplied. It dies when this case
                // returns, so the callback must finish reading before then.
                Parcel own;
                EXPECT_EQ(own.writeInt32(7), OK);
                callback(own);
                return android::UNKNOWN_ERROR;
            }
            case Handler::WriteReplyReturnOk:
                // Written without a null check: transact must supply a parcel even when its caller
                // passed nullptr, as the nullReply row does.
                EXPECT_EQ(reply->writeInt32(42), OK);
                return OK;
            case Handler::WriteReplyReturnError:
                EXPECT_EQ(reply->writeInt32(5), OK);
                return android::BAD_VALUE;
            case Handler::SendReplyTwice:
                EXPECT_EQ(reply->writeInt32(9), OK);
                callback(*reply);
                // Must be swallowed by transact: the row for this handler expects one callback,
                // with the value 9.
                callback(*reply);
                return OK;
        }
        return OK;
    }

  private:
    Handler mHandler;
};

TEST(BinderTransactTest, ReplyRuleTable) {
    struct Case {
        const char* name;
        Handler handler;
        uint32_t flags;
        bool nullReply;
        status_t expectedStatus;
        int expectedCallbacks;
        // Compared only when a callback is expected; the 0 in the other rows is a filler.
        int32_t expectedValue;  // read by the callback from position 0
    };
    // A sent reply settles the status even when it is not delivered. ReplyOwnParcelThenFail with
    // flags 0 sends 7 and returns UNKNOWN_ERROR, yet transact gives OK and one callback. Under
    // FLAG_ONEWAY the same handler still gives OK, with no callback. An error returned with no
    // reply sent passes through in both modes.
    const Case cases[] = {
        {"reply via callback wins over the returned error", Handler::ReplyOwnParcelThenFail, 0,
         false, OK, 1, 7},
        {"OK without reply delivers the parcel as written", Handler::WriteReplyReturnOk, 0, false,
         OK, 1, 42},
        {"OK without reply, caller gave no reply parcel", Handler::WriteReplyReturnOk, 0, true, OK,
         1, 42},
        {"error without reply is returned, no callback", Handler::WriteReplyReturnError, 0, false,
         android::BAD_VALUE, 0, 0},
        {"a second reply is not delivered", Handler::SendReplyTwice, 0, false, OK, 1, 9},
        {"one-way: a sent reply is not delivered", Handler::ReplyOwnParcelThenFail,
         IBinder::FLAG_ONEWAY, false, OK, 0, 0},
        {"one-way: the written reply is not delivered", Handler::WriteReplyReturnOk,
         IBinder::FLAG_ONEWAY, false, OK, 0, 0},
        {"one-way: an error without reply is still returned", Handler::WriteReplyReturnError,
         IBinder::FLAG_ONEWAY, false, android::BAD_VALUE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh binder for each row, so that calls must end at exactly 1.
        sp<ScriptedBinder> binder = new ScriptedBinder(c.handler);
        Parcel request;
        Parcel reply;
        int callbacks = 0;
        int32_t value = 0;
        // Starts as an error so that OK can only come from a read that really happened in the
        // callback.
        status_t readStatus = android::UNKNOWN_ERROR;
        const status_t status = binder->transact(1, request, c.nullReply ? nullptr : &reply,
                                                 c.flags, [&](Parcel& delivered) {
                                                     ++callbacks;
                                                     // Read inside the callback because a delivered
                                                     // parcel may be the handler's local one, which is
                                                     // gone once transact returns.
                                                     readStatus = delivered.readInt32(&value);
                                                 });
        EXPECT_EQ(status, c.expectedStatus);
        EXPECT_EQ(binder->calls, 1);
        EXPECT_EQ(callbacks, c.expectedCallbacks);
        if (c.expectedCallbacks > 0) {
            EXPECT_EQ(readStatus, OK);
            EXPECT_EQ(value, c.expectedValue);
        }
    }
}

TEST(BinderTransactTest, ClientReadsReplyParcelFromStartWithoutCallback) {
    sp<ScriptedBinder> binder = new ScriptedBinder(Handler::WriteReplyReturnOk);
    Parcel request;
    Parcel reply;
    ASSERT_EQ(binder->transact(1, request, &reply), OK);
    int32_t value = 0;
    // Writing 42 moved the parcel's position past it. The read succeeds only if transact set the
    // position back to the start, since the test does not do so itself.
    ASSERT_EQ(reply.readInt32(&value), OK);
    EXPECT_EQ(value, 42);
}

TEST(BinderTransactTest, DefaultOnTransactIsUnknownTransaction) {
    sp<android::hardware::BHwBinder> binder = new android::hardware::BHwBinder();
    Parcel request;
    Parcel reply;
    bool called = false;
    // The base onTransact sends nothing and returns an error, so the callback stays uncalled, as
    // in the WriteReplyReturnError row.
    EXPECT_EQ(binder->transact(1, request, &reply, 0, [&](Parcel&) { called = true; }),
              android::UNKNOWN_TRANSACTION);
    EXPECT_FALSE(called);
}

TEST(BinderTransactTest, LocalBinderCannotBeLinkedToDeath) {
    sp<android::hardware::BHwBinder> binder = new android::hardware::BHwBinder();
    EXPECT_EQ(binder->localBinder(), binder.get());
    EXPECT_EQ(binder->remoteBinder(), nullptr);
    // A local binder lives in the process that would be watching it, so there is no separate death
    // to report and linking is refused.
    EXPECT_EQ(binder->linkToDeath(nullptr), android::INVALID_OPERATION);
    EXPECT_EQ(binder->unlinkToDeath(nullptr), android::INVALID_OPERATION);
}

// Logs cleanup calls in order. The cleanup hook is a plain function pointer, so record is static
// and reaches its log through the cookie, which must be the address of a Cleanups that outlives
// the binder.
struct Cleanups {
    std::vector<std::pair<const void*, void*>> calls;  // (id, object)
    static void record(const void* id, void* obj, void* cookie) {
        static_cast<Cleanups*>(cookie)->calls.emplace_back(id, obj);
    }
};

TEST(BinderTransactTest, AttachedObjectsAreFoundDetachedOrCleanedUpOnDestruction) {
    Cleanups cleanups;
    // Only the addresses of these variables matter: ids serve as keys and objects as opaque
    // pointers, and their values are never read.
    int idA = 0, idB = 0, idC = 0;
    int objA = 0, objB = 0, objC = 0, objC2 = 0;
    {
        sp<android::hardware::BHwBinder> binder = new android::hardware::BHwBinder();
        binder->attachObject(&idA, &objA, &cleanups, &Cleanups::record);
        binder->attachObject(&idB, &objB, &cleanups, &Cleanups::record);
        binder->attachObject(&idC, &objC, &cleanups, &Cleanups::record);
        EXPECT_EQ(binder->findObject(&idA), &objA);
        // Lookup goes by id alone, so the address of an attached object finds nothing.
        EXPECT_EQ(binder->findObject(&objA), nullptr);

        binder->detachObject(&idB);
        EXPECT_EQ(binder->findObject(&idB), nullptr);

        // Replacing an object under its id cleans up the one displaced.
        binder->attachObject(&idC, &objC2, &cleanups, &Cleanups::record);
        EXPECT_EQ(binder->findObject(&idC), &objC2);
        // One call, for the displaced objC, also shows that detaching idB ran no cleanup.
        ASSERT_EQ(cleanups.calls.size(), 1u);
        EXPECT_EQ(cleanups.calls[0],
                  std::make_pair(static_cast<const void*>(&idC), static_cast<void*>(&objC)));
        // Emptied so that the count after the scope covers destruction alone: objA and objC2, two
        // calls.
        cleanups.calls.clear();
    }
    // A detached object is the caller's again; the others are cleaned up once each.
    ASSERT_EQ(cleanups.calls.size(), 2u);
    // Searched for rather than indexed, so the test does not depend on the order in which the
    // binder cleans up.
    EXPECT_NE(std::find(cleanups.calls.begin(), cleanups.calls.end(),
                        std::make_pair(static_cast<const void*>(&idA), static_cast<void*>(&objA))),
              cleanups.calls.end());
    EXPECT_NE(std::find(cleanups.calls.begin(), cleanups.calls.end(),
                        std::make_pair(static_cast<const void*>(&idC), static_cast<void*>(&objC2))),
              cleanups.calls.end());
}

TEST(BinderTransactTest, ProxyHoldsItsRemoteUntilItGoes) {
    std::atomic<bool> remoteGone{false};
    sp<FakeRemote> remote = new FakeRemote();
    remote->destroyed = &remoteGone;
    sp<android::hidl::base::V1_0::BpHwBase> proxy = new android::hidl::base::V1_0::BpHwBase(remote);
    EXPECT_EQ(proxy->remote(), remote.get());
    EXPECT_EQ(android::hardware::IInterface::asBinder(proxy.get()), remote);
    // The proxy now has the last strong reference. The temporary returned by asBinder above was
    // released at the end of its statement, so it cannot be what keeps the remote alive.
    remote.clear();
    EXPECT_FALSE(remoteGone);
    proxy.clear();
    EXPECT_TRUE(remoteGone);
}

TEST(BinderTransactTest, AsBinderOfNullIsNull) {
    // The cast selects the raw-pointer overload; a bare nullptr could also convert to the sp
    // overload checked next.
    EXPECT_EQ(android::hardware::IInterface::asBinder(
                  static_cast<const android::hardware::IInterface*>(nullptr)),
              nullptr);
    EXPECT_EQ(android::hardware::IInterface::asBinder(sp<android::hardware::IInterface>()),
              nullptr);
}

}  // namespace
}  // namespace binder_test
