// Registration notices from the registry's watch: preexisting instances, new and repeated
// registrations, one instance or all, and unregistration.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using android::hidl::manager::V1_0::IServiceManager;
using Notice = RecordingNotification::Notice;

// The inotify instances this process holds (see /proc/self/fd).
size_t inotifyInstances() {
    size_t n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64] = {};
        if (readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1) > 0 &&
            std::string(target) == "anon_inode:inotify") {
            ++n;
        }
    }
    return n;
}

class NotificationTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        sm = android::hardware::defaultServiceManager();
        ASSERT_NE(sm, nullptr);
    }
    // What a registration leaves in the registry, without needing a served object.
    void announce(const std::string& instance) {
        hwhost::RegistryEntry e;
        e.endpoint.path = dir + "/ep/1-0000000000000001";
        e.objectId = ++mObjectId;
        ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, instance, e, false), android::OK);
    }
    bool watch(const std::string& instance, const sp<RecordingNotification>& n) {
        return sm->registerForNotifications(kPingDescriptor, instance, n).withDefault(false);
    }

    sp<IServiceManager> sm;

private:
    uint64_t mObjectId = 0;
};

TEST_F(NotificationTest, ReportsPreexistingThenEachNewRegistrationOnce) {
    announce("a");
    sp<RecordingNotification> n = new RecordingNotification();
    ASSERT_TRUE(watch("", n));
    EXPECT_EQ(n->waitFor(1), (std::vector<Notice>{{kPingDescriptor, "a", true}}));

    announce("b");
    announce("a");  // registered again: a new registration
    announce("c");
    const std::vector<Notice> expected = {
        {kPingDescriptor, "a", true}, {kPingDescriptor, "b", false},
        {kPingDescriptor, "a", false}, {kPingDescriptor, "c", false}};
    EXPECT_EQ(n->waitFor(4), expected);
    // "c" came last, so a duplicate of anything before it would already be here.
    EXPECT_EQ(n->waitFor(4).size(), 4u);
}

TEST_F(NotificationTest, WatchOfOneInstanceIgnoresOthersAndMalformedEntries) {
    sp<RecordingNotification> n = new RecordingNotification();
    ASSERT_TRUE(watch("b", n));
    announce("a");
    std::ofstream(dir + "/" + kPingDescriptor + "/b") << "not an entry\n";
    announce("b");
    EXPECT_EQ(n->waitFor(1), (std::vector<Notice>{{kPingDescriptor, "b", false}}));
    announce("b");
    EXPECT_EQ(n->waitFor(2).size(), 2u);
}

TEST_F(NotificationTest, UnregisteredWatcherHearsNothingMore) {
    sp<RecordingNotification> gone = new RecordingNotification();
    sp<RecordingNotification> stays = new RecordingNotification();
    ASSERT_TRUE(watch("", gone));
    ASSERT_TRUE(watch("", stays));
    EXPECT_TRUE(sm->unregisterForNotifications(kPingDescriptor, "", gone).withDefault(false));
    EXPECT_FALSE(sm->unregisterForNotifications(kPingDescriptor, "", gone).withDefault(true));
    announce("x");
    // Both listen to the same event and the older one is told first: once `stays` has it,
    // `gone` would have had it too.
    EXPECT_EQ(stays->waitFor(1).size(), 1u);
    EXPECT_TRUE(gone->waitFor(0).empty());
}

TEST_F(NotificationTest, CallbackMayWatchAndRegisterWithoutDeadlock) {
    sp<RecordingNotification> inner = new RecordingNotification();
    sp<RecordingNotification> outer = new RecordingNotification();
    outer->onEach = [&](const std::string& instance) {
        if (instance != "first") return;
        EXPECT_TRUE(watch("second", inner));
        announce("second");
    };
    ASSERT_TRUE(watch("first", outer));
    announce("first");
    const std::vector<Notice> got = inner->waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<1>(got[0]), "second");
}

TEST_F(NotificationTest, ForkedChildWatchesWithItsOwnInstanceAndThreads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
    sp<RecordingNotification> parent = new RecordingNotification();
    ASSERT_TRUE(watch("", parent));
    announce("before");
    ASSERT_EQ(parent->waitFor(1).size(), 1u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's threads are gone here; the child's watch must work all the same, on
        // an instance of its own rather than one that shares events with the parent.
        sp<RecordingNotification> child = new RecordingNotification();
        const bool watching = watch("", child);
        hwhost::RegistryEntry e;
        e.endpoint.path = dir + "/ep/1-0000000000000001";
        const bool wrote = hwhost::writeEntry(dir, kPingDescriptor, "child", e, false) == android::OK;
        const std::vector<Notice> expected = {{kPingDescriptor, "before", true}, {kPingDescriptor, "child", false}};
        _exit(watching && wrote && child->waitFor(2) == expected && inotifyInstances() == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's watch goes on, and saw the child's registration too.
    announce("after");
    EXPECT_EQ(parent->waitFor(3), (std::vector<Notice>{{kPingDescriptor, "before", false},
                                                       {kPingDescriptor, "child", false},
                                                       {kPingDescriptor, "after", false}}));
}

TEST_F(NotificationTest, RefusesWhatCannotBeWatched) {
    sp<RecordingNotification> n = new RecordingNotification();
    EXPECT_FALSE(sm->registerForNotifications(kPingDescriptor, "", nullptr).withDefault(true));
    for (const char* fqName : {"", "a/b", "..", "ep", "tmp"}) {
        EXPECT_FALSE(sm->registerForNotifications(fqName, "", n).withDefault(true)) << fqName;
    }
    EXPECT_FALSE(watch("..", n));
    EXPECT_FALSE(watch("a/b", n));
    EXPECT_FALSE(sm->unregisterForNotifications(kPingDescriptor, "", n).withDefault(true));
}

}  // namespace
}  // namespace registry_test
