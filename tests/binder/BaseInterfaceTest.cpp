// The base interface: its defaults, its stub's dispatch and checks, its proxy's calls in
// process and through the wire form, and the proxy's failure paths and death links.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/misc.h>

#include "BinderFakes.h"

namespace binder_test {
namespace {

using android::OK;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Status;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::BpHwBase;
using android::hidl::base::V1_0::DebugInfo;
using IBaseT = android::hidl::base::V1_0::IBase;
namespace codes = android::hidl::base::V1_0;

// Base defaults only.
struct PlainBase : public IBaseT {};

// The death callback is empty because no test here delivers a death. Instances matter only as
// distinct objects to link, look up and unlink.
struct CountingRecipient : public hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBaseT>&) override {}
};

// A sysprop callback is a bare function with no context argument, so its count has to live at
// namespace scope.
std::atomic<int> gSyspropReports{0};
void countSyspropReport() { ++gSyspropReports; }

// Calls the defaults directly on a local object, with no stub or proxy between, so each result is
// what an implementation gets when it overrides nothing.
TEST(BaseInterfaceTest, DefaultsOfTheBaseInterface) {
    sp<IBaseT> base = new PlainBase();
    EXPECT_FALSE(base->isRemote());

    std::vector<std::string> chain;
    // The vector is only lent for the length of the callback, so its strings are copied out before
    // it returns.
    ASSERT_TRUE(base->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        for (const auto& s : c) chain.emplace_back(s);
                    })
                    .isOk());
    EXPECT_EQ(chain, std::vector<std::string>{"android.hidl.base@1.0::IBase"});

    std::string descriptor;
    ASSERT_TRUE(base->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IBaseT::descriptor);
    EXPECT_EQ(descriptor, "android.hidl.base@1.0::IBase");

    std::vector<hidl_array<uint8_t, 32>> hashes;
    ASSERT_TRUE(base->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
                        hashes.assign(h.begin(), h.end());
                    })
                    .isOk());
    // Stops the test here on a wrong size, since the next line reads element 0.
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], IBaseT::hashDigest());
    EXPECT_NE(IBaseT::hashDigest(), (hidl_array<uint8_t, 32>())) << "the digest is not all zeros";

    DebugInfo info;
    // Both fields start at 7, a value the default does not give, so the -1 and 0 checked below
    // must have come through the callback.
    info.pid = 7;
    info.ptr = 7;
    ASSERT_TRUE(base->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, -1);
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

    sp<hidl_death_recipient> recipient = new CountingRecipient();
    // The default accepts a non-null recipient for both link and unlink, and refuses only null.
    EXPECT_TRUE(base->linkToDeath(recipient, 99));
    EXPECT_FALSE(base->linkToDeath(nullptr, 99));
    EXPECT_TRUE(base->unlinkToDeath(recipient));
    EXPECT_FALSE(base->unlinkToDeath(nullptr));

    EXPECT_TRUE(base->ping().isOk());
    EXPECT_TRUE(base->setHALInstrumentation().isOk());
    EXPECT_TRUE(base->debug(hidl_handle(), {}).isOk());

    android::add_sysprop_change_callback(&countSyspropReport, 0);
    // Zeroed after registering and read straight after the notice, so the 1 below means one
    // synchronous report from that single call.
    gSyspropReports = 0;
    EXPECT_TRUE(base->notifySyspropsChanged().isOk());
    EXPECT_EQ(gSyspropReports, 1);
    // The callback list belongs to the process, not to this test; left in place, the function
    // would still run on later notices.
    android::remove_sysprop_change_callback(&countSyspropReport);

    // The cast yields a Return holding the pointer, hence the static_cast to unwrap it. Casting to
    // the object's own interface must give the same object back, not a wrapper.
    auto cast = IBaseT::castFrom(base);
    EXPECT_EQ(static_cast<sp<IBaseT>>(cast), base);
}

// ---- the stub ----

TEST(BaseInterfaceTest, StubAnswersUnknownCodesWithUnknownTransactionAndWritesNothing) {
    sp<TestBase> impl = new TestBase();
    sp<BnHwBase> stub = new BnHwBase(impl);
    // Besides a few small codes, this probes the edges of the base range: one below its first
    // code, one above the last in use, and the reserved top end.
    for (uint32_t code : {0u, 1u, 7u, 8u, uint32_t{IBinder::FIRST_BASE_TRANSACTION} - 1,
                          uint32_t{codes::kLastBaseTransactionInUse} + 1,
                          uint32_t{IBinder::LAST_BASE_TRANSACTION}}) {
        SCOPED_TRACE(code);
        Parcel request;
        // The token is the right one, so a refusal can only be due to the code.
        ASSERT_EQ(request.writeInterfaceToken(IBaseT::descriptor), OK);
        Parcel reply;
        bool replied = false;
        // An answer could show in two places, the reply hook and the reply parcel, so both are
        // checked to be untouched.
        EXPECT_EQ(stub->transact(code, request, &reply, 0, [&](Parcel&) { replied = true; }),
                  android::UNKNOWN_TRANSACTION);
        EXPECT_FALSE(replied);
        EXPECT_EQ(reply.dataSize(), 0u);
        EXPECT_EQ(reply.objectsCount(), 0u);
    }
    EXPECT_EQ(impl->pings, 0);
}

TEST(BaseInterfaceTest, StubRefusesAWrongTokenForEveryBaseCode) {
    sp<TestBase> impl = new TestBase();
    sp<BnHwBase> stub = new BnHwBase(impl);
    // The upper bound follows kLastBaseTransactionInUse, so a code added at the end is covered
    // here once that constant moves.
    for (uint32_t code = codes::kInterfaceChainTransaction;
         code <= codes::kLastBaseTransactionInUse; ++code) {
        for (const char* token : {"binder.test@1.0::IThing", ""}) {
            SCOPED_TRACE(std::to_string(code) + " token '" + token + "'");
            Parcel request;
            ASSERT_EQ(request.writeInterfaceToken(token), OK);
            Parcel reply;
            bool replied = false;
            // A token mismatch has a status of its own, distinct from the UNKNOWN_TRANSACTION
            // given for an unknown code.
            EXPECT_EQ(stub->transact(code, request, &reply, 0, [&](Parcel&) { replied = true; }),
                      android::BAD_TYPE);
            EXPECT_FALSE(replied);
            EXPECT_EQ(reply.dataSize(), 0u);
        }
    }
    // Checked once after both loops: a single call that slipped past the token check, for
    // whichever code, would leave one of these counters above 0.
    EXPECT_EQ(impl->pings, 0);
    EXPECT_EQ(impl->syspropNotices, 0);
    EXPECT_EQ(impl->instrumentations, 0);
}

TEST(BaseInterfaceTest, StubRefusesADebugRequestWithoutItsArguments) {
    sp<TestBase> impl = new TestBase();
    sp<BnHwBase> stub = new BnHwBase(impl);
    Parcel request;
    ASSERT_EQ(request.writeInterfaceToken(IBaseT::descriptor), OK);
    // The null handle is a valid first argument, so the read gets past it and fails on the second.
    ASSERT_EQ(request.writeNativeHandleNoDup(nullptr), OK);  // no options vector follows
    Parcel reply;
    bool replied = false;
    const status_t status = stub->transact(codes::kDebugTransaction, request, &reply, 0,
                                           [&](Parcel&) { replied = true; });
    // Only failure is required; which read error the parcel reports is not fixed by this test.
    EXPECT_NE(status, OK);
    EXPECT_FALSE(replied);
}

TEST(BaseInterfaceTest, SyspropNoticeIsAnsweredOnlyWhenSentTwoWay) {
    sp<TestBase> impl = new TestBase();
    sp<BnHwBase> stub = new BnHwBase(impl);
    // The same request goes out twice, first one-way and then two-way, so the flag is the only
    // difference between the rounds.
    for (uint32_t flags : {uint32_t{IBinder::FLAG_ONEWAY}, 0u}) {
        SCOPED_TRACE(flags);
        Parcel request;
        ASSERT_EQ(request.writeInterfaceToken(IBaseT::descriptor), OK);
        Parcel reply;
        int replies = 0;
        // Starts as a failure, so isOk() below can hold only if a real status was read from the
        // reply.
        Status status = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE);
        EXPECT_EQ(stub->transact(codes::kNotifySyspropsChangedTransaction, request, &reply, flags,
                                 [&](Parcel& r) {
                                     ++replies;
                                     EXPECT_EQ(android::hardware::readFromParcel(&status, r), OK);
                                 }),
                  OK);
        if (flags == IBinder::FLAG_ONEWAY) {
            EXPECT_EQ(replies, 0);
            EXPECT_EQ(reply.dataSize(), 0u);
        } else {
            EXPECT_EQ(replies, 1);
            EXPECT_TRUE(status.isOk());
        }
    }
    // Leaving out the reply must not mean leaving out the work: both rounds reach the
    // implementation, though only one is answered.
    EXPECT_EQ(impl->syspropNotices, 2);
}

// Reports success without calling the callback, which leaves the stub with no chain to write into
// the reply.
struct SilentChain : public IBaseT {
    android::hardware::Return<void> interfaceChain(interfaceChain_cb) override {
        return android::hardware::Void();
    }
};

TEST(BaseInterfaceDeathTest, StubEndsTheProcessWhenTheImplementationNeverAnswers) {
    // This style runs the test binary afresh for the dying child instead of continuing from a
    // plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sp<BnHwBase> stub = new BnHwBase(new SilentChain());
    Parcel request;
    ASSERT_EQ(request.writeInterfaceToken(IBaseT::descriptor), OK);
    Parcel reply;
    // The second argument is a pattern matched against the child's stderr, so rewording the stub's
    // message breaks this test.
    EXPECT_DEATH((void)stub->transact(codes::kInterfaceChainTransaction, request, &reply),
                 "interfaceChain: the implementation returned without calling its result callback");
}

// ---- the proxy over a stub, in process and through the wire form ----

class BaseRoundTripTest : public ::testing::TestWithParam<bool> {
  protected:
    // Builds the path proxy, optional wire loop, stub, implementation. The parameter decides
    // whether the loop is put between, so each test body runs against both paths with the same
    // expectations.
    void SetUp() override {
        impl = new TestBase();
        stub = new BnHwBase(impl);
        sp<IBinder> remote = stub;
        if (GetParam()) remote = new WireLoop(stub);
        proxy = new BpHwBase(remote);
    }
    // Kept next to the proxy so that a test can set answers on the far side and read its counters
    // after a call.
    sp<TestBase> impl;
    sp<BnHwBase> stub;
    sp<BpHwBase> proxy;
};

TEST_P(BaseRoundTripTest, ChainDescriptorAndHashChain) {
    EXPECT_TRUE(proxy->isRemote());
    impl->chain = {"binder.test@1.0::IThing", "", "android.hidl.base@1.0::IBase"};
    std::vector<std::string> chain;
    int calls = 0;
    ASSERT_TRUE(proxy
                    ->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        ++calls;
                        for (const auto& s : c) chain.emplace_back(s);
                    })
                    .isOk());
    // The result callback must run exactly once per call; a second run would also append the chain
    // twice.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(chain, impl->chain);

    // An empty chain is a valid answer: the call still succeeds and hands over a vector with no
    // elements.
    impl->chain.clear();
    chain.clear();
    ASSERT_TRUE(proxy
                    ->interfaceChain(
                        [&](const hidl_vec<hidl_string>& c) { chain.assign(c.begin(), c.end()); })
                    .isOk());
    EXPECT_TRUE(chain.empty());

    std::string descriptor;
    ASSERT_TRUE(proxy->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    // The chain was emptied above and the descriptor still comes back, so it is not taken from the
    // chain's first entry.
    EXPECT_EQ(descriptor, "binder.test@1.0::IThing");

    std::vector<hidl_array<uint8_t, 32>> hashes;
    ASSERT_TRUE(proxy
                    ->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
                        hashes.assign(h.begin(), h.end());
                    })
                    .isOk());
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], IBaseT::hashDigest());
}

TEST_P(BaseRoundTripTest, DebugWritesToThePipeHandleItIsGiven) {
    int fds[2];
    // Non-blocking, so if debug() wrote nothing the read below fails at once instead of hanging
    // the test.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    native_handle_t* nh = native_handle_create(1, 0);
    ASSERT_NE(nh, nullptr);
    // The handle now owns the write end: native_handle_close() closes it later, which is why only
    // fds[0] is closed by hand.
    nh->data[0] = fds[1];
    hidl_vec<hidl_string> options{"--verbose", "x"};
    // A hidl_handle built from a raw pointer does not own it, so the temporary leaves nh and its
    // descriptor for the test to release.
    EXPECT_TRUE(proxy->debug(hidl_handle(nh), options).isOk());

    char buffer[64] = {};
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    // Each option is followed by a newline: 9 + 1 bytes for "--verbose" and 1 + 1 for "x", 12 in
    // all, well inside the buffer. A failed read (-1) is turned into length 0, not cast to a huge
    // size.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "--verbose\nx\n");
    // The proxy's handle is still the caller's: its descriptor stays open.
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    // Closing comes before deleting because the descriptor to close is stored in the structure
    // that the delete frees.
    native_handle_close(nh);
    native_handle_delete(nh);
    close(fds[0]);
}

TEST_P(BaseRoundTripTest, DebugInfoPingInstrumentationAndSyspropNotice) {
    // The implementation's own answer; over the wire without its address.
    DebugInfo info;
    ASSERT_TRUE(proxy->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.ptr, GetParam() ? 0u : 0x1234567890abcdefULL);
    // Unlike the base default, which answers IS_64BIT and pid -1, so these values show that the
    // implementation itself was asked.
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_32BIT);

    EXPECT_TRUE(proxy->ping().isOk());
    EXPECT_EQ(impl->pings, 1);
    EXPECT_TRUE(proxy->setHALInstrumentation().isOk());
    EXPECT_EQ(impl->instrumentations, 1);
    // One-way, served before transact returns in this process.
    EXPECT_TRUE(proxy->notifySyspropsChanged().isOk());
    EXPECT_EQ(impl->syspropNotices, 1);
}

TEST_P(BaseRoundTripTest, RemoteExceptionIsReturnedAsSent) {
    impl->pingStatus = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "not ready");
    auto ret = proxy->ping();
    ASSERT_FALSE(ret.isOk());
    // The code must arrive unchanged. EX_TRANSACTION_FAILED is what the proxy reports for
    // transport and read failures, and a caller has to be able to tell the two apart.
    EXPECT_EQ(ret.status().exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_EQ(ret.status().exceptionMessage(), "not ready");
}

INSTANTIATE_TEST_SUITE_P(InProcessAndOverWire, BaseRoundTripTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             // Gives names such as
                             // InProcessAndOverWire/BaseRoundTripTest.RemoteExceptionIsReturnedAsSent/OverWire;
                             // without it the cases would end in /0 and /1.
                             return p.param ? "OverWire" : "InProcess";
                         });

// ---- failure paths of the proxy ----

// Each _hidl_ function, run against `proxy`; true when its result callback was called.
struct ProxyCall {
    // More than a trace label: ReplyMissingItsResultsIsAReadFailureAndNoCallback picks its calls
    // by this text, so a changed name would silently drop out of that test.
    const char* name;
    std::function<android::hardware::Return<void>(BpHwBase*, bool*)> run;
};

// The failure tests below loop over this table, so a new base call is covered by them only once it
// has a row here. Death links are not in it; they have their own tests.
std::vector<ProxyCall> allProxyCalls() {
    using android::hardware::IInterface;
    return {
        {"interfaceChain",
         [](BpHwBase* p, bool* cb) {
             // The proxy is passed twice because the static function takes the binder interface
             // and the instrumentation object as separate arguments, and BpHwBase is both.
             return BpHwBase::_hidl_interfaceChain(
                 p, p, [cb](const hidl_vec<hidl_string>&) { *cb = true; });
         }},
        {"debug",
         [](BpHwBase* p, bool*) { return BpHwBase::_hidl_debug(p, p, hidl_handle(), {}); }},
        {"interfaceDescriptor",
         [](BpHwBase* p, bool* cb) {
             return BpHwBase::_hidl_interfaceDescriptor(p, p,
                                                        [cb](const hidl_string&) { *cb = true; });
         }},
        {"getHashChain",
         [](BpHwBase* p, bool* cb) {
             return BpHwBase::_hidl_getHashChain(
                 p, p, [cb](const hidl_vec<hidl_array<uint8_t, 32>>&) { *cb = true; });
         }},
        {"setHALInstrumentation",
         [](BpHwBase* p, bool*) { return BpHwBase::_hidl_setHALInstrumentation(p, p); }},
        {"ping", [](BpHwBase* p, bool*) { return BpHwBase::_hidl_ping(p, p); }},
        {"getDebugInfo",
         [](BpHwBase* p, bool* cb) {
             return BpHwBase::_hidl_getDebugInfo(p, p, [cb](const DebugInfo&) { *cb = true; });
         }},
        {"notifySyspropsChanged",
         [](BpHwBase* p, bool*) { return BpHwBase::_hidl_notifySyspropsChanged(p, p); }},
    };
}

TEST(BaseProxyFailureTest, TransportFailureBecomesTheStatusOfEveryCall) {
    // Two different errors show that the transport's status is passed on as it is, not replaced by
    // one fixed value.
    for (status_t failure : {android::DEAD_OBJECT, android::FAILED_TRANSACTION}) {
        for (const ProxyCall& call : allProxyCalls()) {
            SCOPED_TRACE(std::string(call.name) + " " + android::statusToString(failure));
            // A fresh remote for each call, so the single recorded code below means one
            // transaction and no retry.
            sp<FakeRemote> remote = new FakeRemote();
            remote->transactStatus = failure;
            sp<BpHwBase> proxy = new BpHwBase(remote);
            bool called = false;
            auto ret = call.run(proxy.get(), &called);
            ASSERT_FALSE(ret.isOk());
            EXPECT_EQ(ret.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
            EXPECT_EQ(ret.status().transactionError(), failure);
            EXPECT_FALSE(called);
            ASSERT_EQ(remote->codes.size(), 1u);
            EXPECT_GE(remote->codes[0], uint32_t{IBinder::FIRST_BASE_TRANSACTION});
            EXPECT_LE(remote->codes[0], uint32_t{codes::kLastBaseTransactionInUse});
        }
    }
}

TEST(BaseProxyFailureTest, CodesAreDistinctAndOnlySyspropNoticeIsOneWay) {
    sp<FakeRemote> remote = new FakeRemote();
    // Failing every transaction spares the fake from building replies; the code and flags are
    // recorded all the same.
    remote->transactStatus = android::DEAD_OBJECT;
    sp<BpHwBase> proxy = new BpHwBase(remote);
    for (const ProxyCall& call : allProxyCalls()) {
        bool called = false;
        // The result is not needed, but a Return that holds a failure must be checked before it is
        // destroyed, and isOk() does that.
        call.run(proxy.get(), &called).isOk();
    }
    // Sorts a copy: remote->codes[i] and remote->flags[i] describe the same call, and sorting the
    // original would break that pairing.
    std::vector<uint32_t> sorted = remote->codes;
    std::sort(sorted.begin(), sorted.end());
    // std::unique returns the end only when no neighbours are equal. With 3, 5, 5 it would return
    // position 2, not 3, and the check would fail.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (size_t i = 0; i < remote->codes.size(); ++i) {
        const bool oneway = (remote->flags[i] & IBinder::FLAG_ONEWAY) != 0;
        // Comparing the two booleans checks both directions: the sysprop notice must be one-way,
        // and the other calls must not be.
        EXPECT_EQ(oneway, remote->codes[i] == codes::kNotifySyspropsChangedTransaction)
            << remote->codes[i];
    }
}

TEST(BaseProxyFailureTest, ReplyMissingItsResultsIsAReadFailureAndNoCallback) {
    for (const ProxyCall& call : allProxyCalls()) {
        const std::string name = call.name;
        const bool hasResults = name == "interfaceChain" || name == "interfaceDescriptor" ||
                                name == "getHashChain" || name == "getDebugInfo";
        // For the remaining calls a lone OK status is already a complete reply, so they would
        // rightly succeed.
        if (!hasResults) continue;
        SCOPED_TRACE(name);
        sp<FakeRemote> remote = new FakeRemote();
        remote->replyWith = [](Parcel* reply) {
            // ASSERT_EQ returns from the enclosing function on failure, which works here because
            // the lambda returns void.
            ASSERT_EQ(reply->writeInt32(0), OK);
        };  // OK status, nothing else
        sp<BpHwBase> proxy = new BpHwBase(remote);
        bool called = false;
        auto ret = call.run(proxy.get(), &called);
        ASSERT_FALSE(ret.isOk());
        EXPECT_EQ(ret.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
        EXPECT_NE(ret.status().transactionError(), OK);
        EXPECT_FALSE(called);
    }
}

TEST(BaseProxyFailureTest, EmptyReplyIsAReadFailure) {
    // The fake keeps its default settings, so the transaction succeeds but the reply holds
    // nothing. ping has no results, yet its status must still be read, and a missing one must not
    // pass for OK.
    sp<FakeRemote> remote = new FakeRemote();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    auto ret = proxy->ping();
    ASSERT_FALSE(ret.isOk());
    EXPECT_EQ(ret.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
}

// ---- death links made through a base proxy ----

TEST(BaseProxyDeathLinkTest, NewestLinkIsUndoneFirstAndUnknownRecipientsAreNotSent) {
    sp<FakeRemote> remote = new FakeRemote();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<hidl_death_recipient> recipient = new CountingRecipient();
    sp<hidl_death_recipient> stranger = new CountingRecipient();

    EXPECT_TRUE(proxy->linkToDeath(recipient, 1));
    EXPECT_TRUE(proxy->linkToDeath(recipient, 2));
    ASSERT_EQ(remote->linked.size(), 2u);
    // Each link gets a wrapper of its own, even for the same recipient, so the two can be undone
    // one at a time.
    EXPECT_NE(remote->linked[0], remote->linked[1]);

    EXPECT_FALSE(proxy->unlinkToDeath(stranger));
    EXPECT_FALSE(proxy->unlinkToDeath(nullptr));
    // The proxy turns both away from its own records, without a call to the remote.
    EXPECT_TRUE(remote->unlinked.empty());

    EXPECT_TRUE(proxy->unlinkToDeath(recipient));
    EXPECT_TRUE(proxy->unlinkToDeath(recipient));
    // Two links allow two unlinks; the third finds no entry left and is refused.
    EXPECT_FALSE(proxy->unlinkToDeath(recipient));
    ASSERT_EQ(remote->unlinked.size(), 2u);
    // Links were made in the order 0, 1 and are undone in the order 1, 0.
    EXPECT_EQ(remote->unlinked[0], remote->linked[1]);
    EXPECT_EQ(remote->unlinked[1], remote->linked[0]);
}

TEST(BaseProxyDeathLinkTest, RefusedLinkKeepsNoEntryAndTheRealLinkIsUndone) {
    sp<FakeRemote> remote = new FakeRemote();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<hidl_death_recipient> recipient = new CountingRecipient();
    EXPECT_TRUE(proxy->linkToDeath(recipient, 1));
    remote->linkStatus = android::DEAD_OBJECT;
    EXPECT_FALSE(proxy->linkToDeath(recipient, 2));
    // The fake records the attempt even when it refuses it, which lets the next check look at the
    // refused wrapper.
    ASSERT_EQ(remote->linked.size(), 2u);
    // The fake holds only weak references, so a null promote() means the proxy has let go of the
    // wrapper.
    EXPECT_EQ(remote->linked[1].promote(), nullptr) << "a refused link's wrapper was kept";

    EXPECT_TRUE(proxy->unlinkToDeath(recipient));
    ASSERT_EQ(remote->unlinked.size(), 1u);
    // Had the refused entry been kept, newest-first order would have sent linked[1] here instead.
    EXPECT_EQ(remote->unlinked[0], remote->linked[0]);
    EXPECT_FALSE(proxy->unlinkToDeath(recipient));
    EXPECT_EQ(remote->unlinked.size(), 1u);
}

TEST(BaseProxyDeathLinkTest, LastReferenceDropsWrappersWithoutUnlinking) {
    sp<FakeRemote> remote = new FakeRemote();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    sp<hidl_death_recipient> recipient = new CountingRecipient();
    EXPECT_TRUE(proxy->linkToDeath(recipient, 1));
    ASSERT_EQ(remote->linked.size(), 1u);
    // Something must be keeping the wrapper alive at this point, and it is the proxy; otherwise
    // the null check after clear() would prove nothing.
    EXPECT_NE(remote->linked[0].promote(), nullptr);

    // Drops the only strong reference to the proxy, which destroys it together with its link
    // entries.
    proxy.clear();
    EXPECT_EQ(remote->linked[0].promote(), nullptr);
    EXPECT_TRUE(remote->unlinked.empty());
}

TEST(BaseProxyDeathLinkTest, BaseProxyOnANullBinderRefusesLinksWithoutCrashing) {
    // With no binder behind it, the proxy has nothing to link to, so both calls must answer false
    // instead of dereferencing null.
    sp<BpHwBase> proxy = new BpHwBase(nullptr);
    sp<hidl_death_recipient> recipient = new CountingRecipient();
    EXPECT_FALSE(proxy->linkToDeath(recipient, 1));
    EXPECT_FALSE(proxy->unlinkToDeath(recipient));
}

}  // namespace
}  // namespace binder_test
