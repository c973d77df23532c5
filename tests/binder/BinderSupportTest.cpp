// The death-recipient wrapper, the table of live stubs with getOrCreateCachedBinder, and the
// interface-chain check behind casts.
#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>

#include <thread>

#include "BinderFakes.h"

namespace binder_test {
namespace {

using android::OK;
using android::hardware::gBnMap;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_binder_death_recipient;
using android::hardware::hidl_death_recipient;
using android::hidl::base::V1_0::BnHwBase;
using android::hidl::base::V1_0::BpHwBase;
using IBaseT = android::hidl::base::V1_0::IBase;
using android::hardware::BHwBinder;

// Drives the support layer in one process against the fakes. The wrapper tests call binderDied by
// hand, then read what RecordingRecipient left in a Deaths. The stub tests share a fixture that
// registers a constructor under kThing, so a TestBase with its default descriptor gets a
// ThingStub; a lookup then reuses the stub named in gBnMap or runs that constructor. The table
// refers to stubs weakly, so a test must keep a strong reference for as long as it expects reuse.
// The cast tests read the chain from a TestBase or through a failing proxy.
struct Deaths {
    std::vector<uint64_t> cookies;
    std::vector<wp<IBaseT>> who;
};

// Records into a Deaths that the test owns, so the record can still be read once the recipient is
// freed. The pointer is not owned: the Deaths must outlive the recipient, so tests declare it
// first.
struct RecordingRecipient : public hidl_death_recipient {
    explicit RecordingRecipient(Deaths* d) : deaths(d) {}
    void serviceDied(uint64_t cookie, const wp<IBaseT>& who) override {
        deaths->cookies.push_back(cookie);
        deaths->who.push_back(who);
    }
    Deaths* deaths;
};

TEST(DeathRecipientWrapperTest, LiveRecipientIsToldOnceWithItsCookie) {
    Deaths deaths;
    sp<hidl_death_recipient> recipient = new RecordingRecipient(&deaths);
    sp<IBaseT> base = new TestBase();
    sp<hidl_binder_death_recipient> wrapper =
        new hidl_binder_death_recipient(recipient, 0xfeedULL, base);
    EXPECT_EQ(wrapper->getRecipient(), wp<hidl_death_recipient>(recipient));

    // The binder passed in is empty, so the interface reported to the recipient has to come from
    // the wrapper itself.
    wrapper->binderDied(wp<IBinder>());
    ASSERT_EQ(deaths.cookies.size(), 1u);
    EXPECT_EQ(deaths.cookies[0], 0xfeedULL);
    EXPECT_EQ(deaths.who[0].promote(), base);
}

TEST(DeathRecipientWrapperTest, FreedRecipientIsNotCalled) {
    Deaths deaths;
    sp<hidl_death_recipient> recipient = new RecordingRecipient(&deaths);
    sp<TestBase> base = new TestBase();
    sp<hidl_binder_death_recipient> wrapper = new hidl_binder_death_recipient(recipient, 1, base);
    // Drops the only strong reference the test holds; the failed promote below then shows that the
    // wrapper kept a weak one.
    recipient.clear();
    EXPECT_EQ(wrapper->getRecipient().promote(), nullptr);
    wrapper->binderDied(wp<IBinder>());
    EXPECT_TRUE(deaths.cookies.empty());
}

TEST(DeathRecipientWrapperTest, KeepsNoInterfaceAlive) {
    Deaths deaths;
    std::atomic<bool> baseGone{false};
    sp<hidl_death_recipient> recipient = new RecordingRecipient(&deaths);
    sp<TestBase> base = new TestBase();
    base->destroyed = &baseGone;
    // Taken while the object lives, to identify it later: weak pointers still compare equal after
    // its destruction, when promote gives null.
    const wp<IBaseT> weakBase(base);
    sp<hidl_binder_death_recipient> wrapper = new hidl_binder_death_recipient(recipient, 3, base);
    base.clear();
    EXPECT_TRUE(baseGone) << "the wrapper must not hold the interface strongly";

    // The recipient is still told, naming the interface it linked through.
    wrapper->binderDied(wp<IBinder>());
    ASSERT_EQ(deaths.cookies.size(), 1u);
    EXPECT_EQ(deaths.cookies[0], 3u);
    EXPECT_EQ(deaths.who[0], weakBase);
    EXPECT_EQ(deaths.who[0].promote(), nullptr);
}

// ---- gBnMap and getOrCreateCachedBinder ----

constexpr const char* kThing = "binder.test@1.0::IThing";

// A stub that leaves the table when it goes, as an interface's stub does.
struct ThingStub : public BnHwBase {
    explicit ThingStub(const sp<IBaseT>& impl) : BnHwBase(impl), implementation(impl) {}
    // The table is keyed by implementation, so by now the entry may name a newer stub. Erasing
    // only on a match leaves that one in place. The member is still valid here, since members are
    // destroyed after the destructor's body.
    ~ThingStub() override { gBnMap.eraseIfEqual(implementation.get(), wp<BHwBinder>(this)); }
    // A strong hold keeps the implementation's address from being reused as another object's key
    // while this stub lives.
    sp<IBaseT> implementation;
};

class CachedBinderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        android::hardware::details::getBnConstructorMap().set(
            kThing, [this](void* iface) -> sp<IBinder> {
                ++constructed;
                lastArgument = iface;
                // The cast back from void* is right only if the caller converted from an IBaseT*;
                // the first test checks this through lastArgument.
                return new ThingStub(static_cast<IBaseT*>(iface));
            });
    }
    // The registered lambda captures this fixture, so it must leave the map before the fixture is
    // destroyed.
    void TearDown() override { android::hardware::details::getBnConstructorMap().erase(kThing); }

    int constructed = 0;
    void* lastArgument = nullptr;
};

TEST_F(CachedBinderTest, SameStubWhileItLivesAndANewOneAfter) {
    sp<TestBase> impl = new TestBase();
    sp<IBinder> first = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->localBinder(), nullptr);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(lastArgument, static_cast<void*>(static_cast<IBaseT*>(impl.get())));
    EXPECT_EQ(getOrCreateCachedBinder(impl.get()), first);
    EXPECT_EQ(constructed, 1);
    EXPECT_TRUE(gBnMap.contains(impl.get()));

    const wp<IBinder> firstWeak(first);
    // This was the last strong reference, so the stub is destroyed here and its destructor erases
    // the entry.
    first.clear();
    EXPECT_EQ(firstWeak.promote(), nullptr);
    EXPECT_FALSE(gBnMap.contains(impl.get())) << "a destroyed stub leaves the table";

    sp<IBinder> second = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(constructed, 2);
    // Compared as weak pointers, because the new stub may be allocated at the old one's address,
    // where raw pointers could not tell them apart.
    EXPECT_NE(wp<IBinder>(second), firstWeak);
}

TEST_F(CachedBinderTest, DeadEntryIsReplacedByANewStub) {
    // An entry whose stub is gone (it did not erase itself) does not block a new one.
    sp<TestBase> impl = new TestBase();
    {
        sp<BHwBinder> orphan = new BnHwBase(impl);
        gBnMap.set(impl.get(), wp<BHwBinder>(orphan));
    }
    sp<IBinder> binder = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(binder, nullptr);
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(gBnMap.get(impl.get()).promote().get(), binder->localBinder());
    binder.clear();
    EXPECT_FALSE(gBnMap.contains(impl.get()));
}

TEST_F(CachedBinderTest, DestroyedStubKeepsAnotherStubsEntry) {
    sp<TestBase> impl = new TestBase();
    sp<IBinder> stubA = getOrCreateCachedBinder(impl.get());
    ASSERT_NE(stubA, nullptr);
    sp<BHwBinder> stubB = new ThingStub(impl);
    // Stub B was made directly, past the cache, so the table still named A until this overwrote
    // the entry. A's destructor must now find a mismatch and erase nothing.
    gBnMap.set(impl.get(), wp<BHwBinder>(stubB));

    stubA.clear();
    EXPECT_EQ(gBnMap.get(impl.get()).promote(), stubB)
        << "only the entry naming this stub is erased";
    EXPECT_EQ(getOrCreateCachedBinder(impl.get()), stubB);
    stubB.clear();
    EXPECT_FALSE(gBnMap.contains(impl.get()));
}

TEST_F(CachedBinderTest, NullNoConstructorAndRemoteObjects) {
    EXPECT_EQ(getOrCreateCachedBinder(nullptr), nullptr);

    sp<TestBase> unknown = new TestBase();
    unknown->descriptorText = "binder.test@1.0::INobody";
    // No constructor is registered under this descriptor, so the lookup yields null and must not
    // leave an entry behind.
    EXPECT_EQ(getOrCreateCachedBinder(unknown.get()), nullptr);
    EXPECT_FALSE(gBnMap.contains(unknown.get()));

    sp<FakeRemote> remote = new FakeRemote();
    sp<BpHwBase> proxy = new BpHwBase(remote);
    EXPECT_EQ(getOrCreateCachedBinder(proxy.get()), remote);
    EXPECT_FALSE(gBnMap.contains(proxy.get()));
    EXPECT_EQ(constructed, 0);
    EXPECT_TRUE(remote->codes.empty()) << "a remote object is not asked for its descriptor";
}

TEST_F(CachedBinderTest, ConcurrentCallersShareOneStub) {
    sp<TestBase> impl = new TestBase();
    constexpr int kThreads = 8;
    // Sized before the threads start, so each one writes its own element and nothing reallocates.
    // Holding the results also keeps the stub alive between callers; otherwise it could die and be
    // constructed again without any race.
    std::vector<sp<IBinder>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { results[i] = getOrCreateCachedBinder(impl.get()); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(constructed, 1);
}

// ---- canCastInterface ----

TEST(CanCastInterfaceTest, AnswersFromTheInterfaceChain) {
    using android::hardware::details::canCastInterface;
    EXPECT_TRUE(canCastInterface(nullptr, kThing));

    sp<TestBase> thing = new TestBase();
    EXPECT_TRUE(canCastInterface(thing.get(), kThing));
    EXPECT_TRUE(canCastInterface(thing.get(), IBaseT::descriptor));
    EXPECT_FALSE(canCastInterface(thing.get(), "binder.test@1.0::IOther"));
    // This name is a strict prefix of the chain's first entry, so a prefix comparison would
    // wrongly accept it.
    EXPECT_FALSE(canCastInterface(thing.get(), "binder.test@1.0::IThin")) << "whole entries only";
}

TEST(CanCastInterfaceTest, FailedChainCallIsTheAnswersStatus) {
    using android::hardware::details::canCastInterface;
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        sp<FakeRemote> remote = new FakeRemote();
        // The fake returns this before writing a reply, so the chain call fails with no chain to
        // search. Either value of emitError must keep the error rather than turn it into a plain
        // false.
        remote->transactStatus = android::DEAD_OBJECT;
        sp<BpHwBase> proxy = new BpHwBase(remote);
        auto answer = canCastInterface(proxy.get(), kThing, emitError);
        ASSERT_FALSE(answer.isOk());
        EXPECT_EQ(answer.status().transactionError(), android::DEAD_OBJECT);
    }
}

}  // namespace
}  // namespace binder_test
