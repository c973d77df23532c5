// Registration and lookup within one process: the local object itself, names refused,
// entries that name nothing, the bounded wait, and registration from a notice callback.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using android::hardware::defaultServiceManager;
using android::hardware::details::getRawServiceInternal;
using android::hardware::details::registerAsServiceInternal;
using android::hidl::manager::V1_0::IServiceManager;
using Clock = std::chrono::steady_clock;

// The inotify instances this process holds, and how many directories each watches.
std::vector<int> inotifyWatchCounts() {
    std::vector<int> counts;
    DIR* d = opendir("/proc/self/fd");
    // An unreadable directory looks the same to the caller as a process without inotify instances.
    if (d == nullptr) return counts;
    while (dirent* e = readdir(d)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // Reading one byte less than the zeroed buffer keeps the target terminated. A longer
        // target is cut at 63 bytes and cannot match the 18-character name; "." and ".." are not
        // links, so readlink fails and they are skipped too.
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0 || std::string(target) != "anon_inode:inotify") {
            continue;
        }
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        int watches = 0;
        // The kernel prints one line starting with "inotify wd:" for each watch, and the
        // comparison adds 1 for such a line and 0 for others, so three watches give 3.
        for (std::string line; std::getline(info, line);) watches += line.rfind("inotify wd:", 0) == 0;
        // An instance without watches is still recorded, as 0. Callers therefore have to check for
        // an empty result and for a zero count separately.
        counts.push_back(watches);
    }
    closedir(d);
    return counts;
}

class LookupTest : public RegistryTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, since overriding SetUp replaces it and the framework
        // does not call it separately.
        RegistryTest::SetUp();
        enterPingStubConstructor();
    }
    // Sets the limit for lookups that wait. Lookups that pass false for waiting are not meant to
    // depend on it, which the tests check by setting it high.
    void setTimeoutMs(int64_t ms) {
        changeSettings([ms](hwhost::Settings& s) { s.getServiceTimeoutMs = ms; });
    }
};

TEST_F(LookupTest, RegisteredInstanceAnswersWithTheObjectItself) {
    sp<IBase> first = new PingService();
    ASSERT_EQ(registerAsServiceInternal(first, "default"), android::OK);
    // Compares pointers: within the registering process a lookup must give back the same object,
    // not a proxy for it.
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "default", false, false), first);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(static_cast<sp<IBase>>(sm->get(kPingDescriptor, "default")), first);
    // The default makes a failed call come out as EMPTY, so it fails the comparison.
    EXPECT_EQ(sm->getTransport(kPingDescriptor, "default").withDefault(IServiceManager::Transport::EMPTY),
              IServiceManager::Transport::HWBINDER);
    // getStub skips registrations, and there is no passthrough library for this interface.
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "default", false, true), nullptr);

    // Registered under its own interface, not under the base every service shares.
    EXPECT_FALSE(hwhost::readEntry(dir, IBase::descriptor, "default").has_value());
    ASSERT_EQ(registerAsServiceInternal(first, "second"), android::OK);
    // One object registered under two names keeps a single object id, so both entries lead to the
    // same object.
    EXPECT_EQ(hwhost::readEntry(dir, kPingDescriptor, "second")->objectId,
              hwhost::readEntry(dir, kPingDescriptor, "default")->objectId);

    std::vector<std::string> all, names;
    ASSERT_TRUE(sm->list([&](const hidl_vec<hidl_string>& v) { all.assign(v.begin(), v.end()); }).isOk());
    ASSERT_TRUE(sm->listByInterface(kPingDescriptor, [&](const hidl_vec<hidl_string>& v) {
                      names.assign(v.begin(), v.end());
                  }).isOk());
    EXPECT_EQ(all, (std::vector<std::string>{std::string(kPingDescriptor) + "/default",
                                             std::string(kPingDescriptor) + "/second"}));
    EXPECT_EQ(names, (std::vector<std::string>{"default", "second"}));

    // A new registration under the same name replaces the old one.
    sp<IBase> replacement = new PingService();
    ASSERT_EQ(registerAsServiceInternal(replacement, "default"), android::OK);
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "default", false, false), replacement);
    EXPECT_TRUE(sm->add("third", first).withDefault(false));
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "third", false, false), first);
}

// Refusal has to come before waiting. The checks for null would also pass after a timeout, but
// with seven names, two waiting lookups each and a limit of a minute, the test would then take 14
// minutes.
TEST_F(LookupTest, BadNamesAreRefusedAndNeverWaitedFor) {
    setTimeoutMs(60000);
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                   std::string("a/b"), std::string("a\0b", 3), std::string(256, 'n')}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        EXPECT_EQ(registerAsServiceInternal(new PingService(), bad), android::BAD_VALUE);
        EXPECT_EQ(getRawServiceInternal(kPingDescriptor, bad, true, false), nullptr);
        // The same bad names are tried as descriptors, which are path components as well.
        EXPECT_EQ(getRawServiceInternal(bad, "default", true, false), nullptr);
    }
    EXPECT_EQ(registerAsServiceInternal(nullptr, "default"), android::BAD_VALUE);
    // A descriptor is a directory name too.
    enterPingStubConstructor("../escape");
    EXPECT_EQ(registerAsServiceInternal(new PingService("../escape"), "default"), android::BAD_VALUE);
    EXPECT_EQ(access((base + "/escape").c_str(), F_OK), -1);
}

TEST_F(LookupTest, TryGetServiceNeverWaitsAndGetServiceWaitsBoundedTime) {
    setTimeoutMs(60000);
    auto start = Clock::now();
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "absent", false, false), nullptr);
    // Half the configured limit leaves ample room for a slow machine while still catching a lookup
    // that waits the full 60 seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    setTimeoutMs(200);
    start = Clock::now();
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "absent", true, false), nullptr);
    // Only the lower bound is checked, because a busy machine may return later than 200 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(LookupTest, GetServiceFindsARegistrationMadeWhileItWaits) {
    // This is a ceiling, not a delay: the lookup should return once the registration appears, and
    // if the wakeup is lost the test fails after 30 seconds instead of hanging.
    setTimeoutMs(30000);
    ASSERT_NE(defaultServiceManager(), nullptr);  // the directory exists before the waiter watches it
    sp<IBase> found;
    std::thread waiter([&] { found = getRawServiceInternal(kPingDescriptor, "late", true, false); });
    // Register once the waiter's watch is in force (it is set before its first lookup).
    while (inotifyWatchCounts().empty() || inotifyWatchCounts()[0] == 0) std::this_thread::yield();
    sp<IBase> late = new PingService();
    ASSERT_EQ(registerAsServiceInternal(late, "late"), android::OK);
    // The join also makes the waiter's write to found visible here, so the comparison must come
    // after it.
    waiter.join();
    EXPECT_EQ(found, late);
}

TEST_F(LookupTest, GetServiceOfAPresentInstanceSetsNoWatch) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer does not follow threads started after a fork";
#endif
    // In a child, whose registry state starts afresh: the registration watches its own entry
    // (to learn of a replacement), and the lookup must add nothing to that.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sp<IBase> svc = new PingService();
        if (registerAsServiceInternal(svc, "present") != android::OK) _exit(2);
        const std::vector<int> registered = inotifyWatchCounts();
        if (getRawServiceInternal(kPingDescriptor, "present", true, false) != svc) _exit(3);
        // Whole lists are compared, so an additional inotify instance and an additional watch on
        // the existing one both give code 4.
        _exit(inotifyWatchCounts() == registered ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The raw status is printed, with the exit code in its second byte: 512 means the registration
    // failed, 768 the wrong object and 1024 a changed watch count.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// An entry resolves through its endpoint, incarnation and object id together; each bad entry here
// breaks one of these and keeps the rest valid.
TEST_F(LookupTest, EntriesThatNameNoLiveObjectAreAbsent) {
    sp<IBase> svc = new PingService();
    ASSERT_EQ(registerAsServiceInternal(svc, "default"), android::OK);
    const hwhost::RegistryEntry real = *hwhost::readEntry(dir, kPingDescriptor, "default");

    hwhost::RegistryEntry copy = real;  // our endpoint and object under another name
    hwhost::RegistryEntry wrongIncarnation = real;
    wrongIncarnation.endpoint.incarnation ^= 1;
    hwhost::RegistryEntry unknownObject = real;
    // The endpoint and incarnation still match, so the lookup gets as far as the object table and
    // must find nothing under this id.
    unknownObject.objectId += 1000;
    hwhost::RegistryEntry noEndpoint = real;
    noEndpoint.endpoint.path = dir + "/ep/4000000-0123456789abcdef";
    for (auto [name, entry] : {std::pair{"copy", copy}, std::pair{"incarnation", wrongIncarnation},
                               std::pair{"object", unknownObject}, std::pair{"endpoint", noEndpoint}}) {
        ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, name, entry, false), android::OK);
    }
    // The name under which an object was registered is not part of the check, so a copied entry
    // under another name still leads to it.
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "copy", false, false), svc);
    for (const char* name : {"incarnation", "object", "endpoint"}) {
        EXPECT_EQ(getRawServiceInternal(kPingDescriptor, name, false, false), nullptr) << name;
    }
}

// The callback and the test wait for each other in turn: "first" starts the callback, which
// registers "second" and waits for "third", while the test waits for "second" before registering
// "third". If notices were delivered with a lock held that registering or looking up needs,
// neither could go on, and the lookups would give null after 30 seconds.
TEST_F(LookupTest, NoticeCallbackMayRegisterAndWaitWithoutDeadlock) {
    setTimeoutMs(30000);
    sp<IServiceManager> sm = defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<IBase> second = new PingService();
    sp<IBase> third = new PingService();
    sp<IBase> seenByCallback;
    sp<RecordingNotification> n = new RecordingNotification();
    n->onEach = [&](const std::string&) {
        EXPECT_EQ(registerAsServiceInternal(second, "second"), android::OK);
        // Waits on the notice thread for a registration the test makes only after "second".
        seenByCallback = getRawServiceInternal(kPingDescriptor, "third", true, false);
    };
    // The notification is in place before "first" is registered, so that registration is what sets
    // off the callback.
    ASSERT_TRUE(sm->registerForNotifications(kPingDescriptor, "first", n).withDefault(false));
    ASSERT_EQ(registerAsServiceInternal(new PingService(), "first"), android::OK);
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "second", true, false), second);
    ASSERT_EQ(registerAsServiceInternal(third, "third"), android::OK);
    // Waits for the notice before seenByCallback is compared, as the callback fills it in on
    // another thread.
    ASSERT_EQ(n->waitFor(1).size(), 1u);
    EXPECT_EQ(seenByCallback, third);
    // Every watch and wait shares the process's one inotify instance.
    EXPECT_EQ(inotifyWatchCounts().size(), 1u);
}

}  // namespace
}  // namespace registry_test
