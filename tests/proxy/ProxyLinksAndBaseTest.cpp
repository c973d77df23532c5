// The proxy's own state, its death links, and the base-interface methods that it puts to the
// remote through the platform instead of answering them itself.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <gtest/gtest.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedBinder.h"

namespace {

using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using camres_test::ScriptedBinder;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;
namespace base = ::android::hidl::base::V1_0;

// Runs the proxy against a scripted binder that records links, unlinks and transactions and can be
// told to refuse them. For each accepted link the proxy holds a wrapper around the recipient,
// while the binder's record refers to wrappers only weakly, so a failed promote shows that the
// proxy let go. Unlinking searches the proxy's entries from the newest and calls the remote only
// on a match. Base methods instead go out as transactions, checked by code.
struct Recipient : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {}
};

struct LinkFixture {
    // Also held by the fixture, so its records can still be read after a test has released the
    // proxy.
    sp<ScriptedBinder> remote = new ScriptedBinder();
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(remote);
    sp<hidl_death_recipient> recipient = new Recipient();

    bool link(const sp<hidl_death_recipient>& r, uint64_t cookie = 0) {
        // A refused link or unlink is still an OK status carrying false. The helper checks the
        // status apart, so callers compare only the answer.
        auto ret = proxy->linkToDeath(r, cookie);
        EXPECT_TRUE(ret.isOk());
        return ret;
    }
    bool unlink(const sp<hidl_death_recipient>& r) {
        auto ret = proxy->unlinkToDeath(r);
        EXPECT_TRUE(ret.isOk());
        return ret;
    }
};

TEST(ProxyTest, IsRemote) {
    LinkFixture f;
    EXPECT_TRUE(f.proxy->isRemote());
    // Asked again through the base type, because a method that merely hid the base one would give
    // the base's answer here.
    EXPECT_TRUE(sp<IBase>(f.proxy)->isRemote());
    EXPECT_TRUE(f.remote->requests.empty()) << "construction or isRemote talked to the remote";
}

TEST(ProxyDeathLinkTest, SameRecipientTwiceUnlinksNewestFirst) {
    LinkFixture f;
    EXPECT_TRUE(f.link(f.recipient, 1));
    // Recipient and cookie are both the same as before, yet this must become a second link and not
    // be merged with the first.
    EXPECT_TRUE(f.link(f.recipient, 1));
    ASSERT_EQ(f.remote->links, 2);
    EXPECT_NE(f.remote->linked[0], f.remote->linked[1]) << "each link needs its own wrapper";

    // The first unlink undoes linked[1] and the second linked[0]. The third finds no entry and
    // returns false without reaching the remote, so unlinks stays at 2.
    EXPECT_TRUE(f.unlink(f.recipient));
    EXPECT_TRUE(f.unlink(f.recipient));
    EXPECT_FALSE(f.unlink(f.recipient));
    ASSERT_EQ(f.remote->unlinks, 2);
    EXPECT_EQ(f.remote->unlinked[0], f.remote->linked[1]);
    EXPECT_EQ(f.remote->unlinked[1], f.remote->linked[0]);
    EXPECT_TRUE(f.remote->linkErrors.empty()) << f.remote->linkErrors[0];
    EXPECT_TRUE(f.remote->requests.empty()) << "links are not transactions";
}

TEST(ProxyDeathLinkTest, NeverLinkedRecipientIsFalseWithoutRemoteCall) {
    LinkFixture f;
    sp<hidl_death_recipient> other = new Recipient();
    // One real link is made first, so the search below runs over a list that has an entry to match
    // wrongly.
    EXPECT_TRUE(f.link(f.recipient));
    EXPECT_FALSE(f.unlink(other));
    EXPECT_EQ(f.remote->unlinks, 0);
    EXPECT_TRUE(f.unlink(f.recipient)) << "the failed unlink changed the list";
}

// A link the remote refused does not exist, so it keeps no entry: the next unlink finds the
// real older link, and refusals do not pile up.
TEST(ProxyDeathLinkTest, RefusedLinkKeepsNoEntryAndFailedUnlinkStillRemovesIt) {
    LinkFixture f;
    EXPECT_TRUE(f.link(f.recipient));
    f.remote->linkResult = DEAD_OBJECT;
    EXPECT_FALSE(f.link(f.recipient));
    EXPECT_FALSE(f.link(f.recipient));
    ASSERT_EQ(f.remote->links, 3);
    // The refused attempts are still recorded, at indexes 1 and 2 after the accepted link at 0.
    // Their wrappers must already be gone, because nothing holds them once the proxy drops them.
    EXPECT_EQ(f.remote->linked[1].promote(), nullptr) << "a refused link's wrapper was kept";
    EXPECT_EQ(f.remote->linked[2].promote(), nullptr) << "a refused link's wrapper was kept";

    // The remote now fails the unlink as well. The caller gets false, but the entry goes all the
    // same, so the next unlink finds nothing and unlinks stays at 1.
    f.remote->unlinkResult = ::android::NAME_NOT_FOUND;
    EXPECT_FALSE(f.unlink(f.recipient));
    ASSERT_EQ(f.remote->unlinks, 1);
    EXPECT_EQ(f.remote->unlinked[0], f.remote->linked[0]) << "the real link was not the one undone";
    EXPECT_FALSE(f.unlink(f.recipient));
    EXPECT_EQ(f.remote->unlinks, 1) << "the failed unlink left its entry behind";
}

TEST(ProxyDeathLinkTest, ProxyOnANullBinderRefusesLinksWithoutCrashing) {
    // With no binder there is nothing to link to, and the proxy must say so with an OK status and
    // false, not with a failed status.
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(nullptr);
    sp<hidl_death_recipient> recipient = new Recipient();
    const auto linked = proxy->linkToDeath(recipient, 1);
    ASSERT_TRUE(linked.isOk());
    EXPECT_FALSE(linked);
    const auto unlinked = proxy->unlinkToDeath(recipient);
    ASSERT_TRUE(unlinked.isOk());
    EXPECT_FALSE(unlinked);
}

TEST(ProxyDeathLinkTest, NullRecipientMatchesOnlyALinkMadeWithNull) {
    LinkFixture f;
    {
        // A recipient gone since its link is not a null one.
        sp<hidl_death_recipient> shortLived = new Recipient();
        EXPECT_TRUE(f.link(shortLived));
    }
    EXPECT_TRUE(f.link(f.recipient));
    // The first link's recipient has been destroyed by now, so promoting a weak reference to it
    // gives null. Comparing only promoted pointers would take that link for one made with null.
    EXPECT_FALSE(f.unlink(nullptr));
    EXPECT_EQ(f.remote->unlinks, 0);

    f.link(nullptr);
    EXPECT_TRUE(f.unlink(nullptr));
    ASSERT_EQ(f.remote->unlinks, 1);
    // Index 2 is the null link; 0 belongs to the short-lived recipient and 1 to the fixture's.
    EXPECT_EQ(f.remote->unlinked[0], f.remote->linked[2]);
}

TEST(ProxyDeathLinkTest, LastStrongReferenceDropsEveryWrapperWithoutUnlinking) {
    LinkFixture f;
    EXPECT_TRUE(f.link(f.recipient, 1));
    EXPECT_TRUE(f.link(f.recipient, 2));
    wp<IHwCameraResourceService> weakProxy = f.proxy;
    // This is the only strong reference, so the proxy is destroyed right here and its entries go
    // with it. No unlink is sent to the remote for them.
    f.proxy.clear();

    EXPECT_EQ(weakProxy.promote(), nullptr);
    for (const auto& wrapper : f.remote->linked) EXPECT_EQ(wrapper.promote(), nullptr);
    EXPECT_EQ(f.remote->unlinks, 0);
}

TEST(ProxyDeathLinkTest, WrapperKeepsNoProxyAlive) {
    LinkFixture f;
    EXPECT_TRUE(f.link(f.recipient));
    // The wrapper is held across the release of the proxy. If it held the proxy strongly in turn,
    // the promote below would still succeed.
    sp<IBinder::DeathRecipient> wrapper = f.remote->linked[0].promote();
    ASSERT_NE(wrapper, nullptr);
    wp<IHwCameraResourceService> weakProxy = f.proxy;
    f.proxy.clear();
    EXPECT_EQ(weakProxy.promote(), nullptr);
}

TEST(ProxyBaseTest, BaseMethodsAreTransactionsThroughThePlatform) {
    // The remote refuses everything: an interface-class default would answer OK instead.
    struct Row {
        const char* name;
        std::function<bool(IHwCameraResourceService&, int* callbacks)> call;  // isOk
        // The transaction code the remote must receive; it tells a call sent under another
        // method's code from the right one.
        uint32_t code;
    };
    const Row rows[] = {
        {"interfaceChain",
         [](IHwCameraResourceService& s, int* n) {
             return s.interfaceChain([n](const hidl_vec<hidl_string>&) { ++*n; }).isOk();
         },
         base::kInterfaceChainTransaction},
        {"debug",
         [](IHwCameraResourceService& s, int*) { return s.debug(hidl_handle(), {}).isOk(); },
         base::kDebugTransaction},
        {"interfaceDescriptor",
         [](IHwCameraResourceService& s, int* n) {
             return s.interfaceDescriptor([n](const hidl_string&) { ++*n; }).isOk();
         },
         base::kInterfaceDescriptorTransaction},
        {"getHashChain",
         [](IHwCameraResourceService& s, int* n) {
             return s.getHashChain([n](const hidl_vec<hidl_array<uint8_t, 32>>&) { ++*n; }).isOk();
         },
         base::kGetHashChainTransaction},
        {"setHALInstrumentation",
         [](IHwCameraResourceService& s, int*) { return s.setHALInstrumentation().isOk(); },
         base::kSetHALInstrumentationTransaction},
        {"ping", [](IHwCameraResourceService& s, int*) { return s.ping().isOk(); },
         base::kPingTransaction},
        {"getDebugInfo",
         [](IHwCameraResourceService& s, int* n) {
             return s.getDebugInfo([n](const DebugInfo&) { ++*n; }).isOk();
         },
         base::kGetDebugInfoTransaction},
        {"notifySyspropsChanged",
         [](IHwCameraResourceService& s, int*) { return s.notifySyspropsChanged().isOk(); },
         base::kNotifySyspropsChangedTransaction},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh remote for each row, so requests[0] can only come from that row's call.
        LinkFixture f;
        f.remote->answer = [](uint32_t, const Parcel&, Parcel*) {
            return ::android::UNKNOWN_TRANSACTION;
        };
        int callbacks = 0;
        EXPECT_FALSE(row.call(*f.proxy, &callbacks));
        // A refused transaction brings no reply to read, so the caller's callback must stay
        // unused.
        EXPECT_EQ(callbacks, 0);
        // Stops the test unless exactly one request was recorded, which also keeps the index below
        // within range.
        ASSERT_EQ(f.remote->requests.size(), 1u);
        EXPECT_EQ(f.remote->requests[0].code, row.code);
    }
}

}  // namespace
