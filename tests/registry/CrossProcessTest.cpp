// Lookup across processes: a service in a helper process is found as a remote proxy that
// answers, is absent once its process is gone, and is found again when it restarts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/ClientDeadlines.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/ServiceRegistry.h>

#include "RegistryTestSupport.h"

extern char** environ;

namespace registry_test {
namespace {

using android::hardware::details::getRawServiceInternal;

class CrossProcessTest : public RegistryTest {
protected:
    void TearDown() override {
        // stop() erases from mChildren: iterating it meanwhile would skip (and leave) children.
        while (!mChildren.empty()) stop(mChildren.back());
        RegistryTest::TearDown();
    }

    // Starts the helper serving `instance`; with waitReady, returns once it has registered.
    pid_t start(const std::string& instance, bool waitReady = true) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Unwatched, its "ready" goes to /dev/null rather than a closed pipe that would kill it.
        if (waitReady) {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        const pid_t pid = spawn({"serve", dir, instance}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        bool ready = !waitReady;
        if (pid > 0 && waitReady) {
            pollfd p{out[0], POLLIN, 0};
            char buf[6] = {};
            // Bounded so a helper that fails to register fails the test instead of hanging it.
            ready = poll(&p, 1, 20000) == 1 && read(out[0], buf, 6) == 6 && std::string(buf, 6) == "ready\n";
        }
        close(out[0]);
        return ready ? pid : -1;
    }

    // Runs the helper's lookup as `uid`, trusting registries of `trusted`; its exit status.
    int lookupAs(uid_t uid, uid_t trusted, const std::string& instance) {
        const pid_t pid = spawn({"lookup", dir, instance, std::to_string(uid), std::to_string(trusted)}, nullptr);
        if (pid <= 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        mChildren.erase(std::find(mChildren.begin(), mChildren.end(), pid));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The helper's explanation of a failed lookup as `uid`, with the runtime's own messages.
    std::string explainAs(uid_t uid, uid_t trusted, const std::string& instance, const char* mode = "explain") {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        const pid_t pid = spawn({mode, dir, instance, std::to_string(uid), std::to_string(trusted)}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
            mChildren.erase(std::find(mChildren.begin(), mChildren.end(), pid));
        }
        return text;
    }

    void stop(pid_t pid) {
        auto it = std::find(mChildren.begin(), mChildren.end(), pid);
        if (it == mChildren.end()) return;
        mChildren.erase(it);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // Stops the helper with SIGSTOP: its endpoint still accepts connections (the kernel queues
    // them), but nothing in it answers. stop() still ends it.
    static bool freeze(pid_t pid) {
        int status = 0;
        return kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    }

    static bool pings(const sp<IBase>& service) {
        if (service == nullptr) return false;
        auto ret = service->ping();
        return ret.isOk();
    }

private:
    pid_t spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* actions) {
        args.insert(args.begin(), REGISTRY_HELPER_PATH);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
        mChildren.push_back(pid);
        return pid;
    }

    std::vector<pid_t> mChildren;
};

TEST_F(CrossProcessTest, RemoteServiceIsAProxyThatAnswersUntilItsProcessDies) {
    const pid_t pid = start("default");
    ASSERT_GT(pid, 0);
    sp<IBase> remote = getRawServiceInternal(kPingDescriptor, "default", false, false);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(remote->isRemote());
    EXPECT_TRUE(pings(remote));
    std::string descriptor;
    ASSERT_TRUE(remote->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, kPingDescriptor);

    stop(pid);
    EXPECT_FALSE(pings(remote));
    // Its entry is still there, but names an endpoint nobody listens on.
    EXPECT_TRUE(hwhost::readEntry(dir, kPingDescriptor, "default").has_value());
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "default", false, false), nullptr);

    ASSERT_GT(start("default"), 0);
    sp<IBase> again = getRawServiceInternal(kPingDescriptor, "default", false, false);
    EXPECT_TRUE(pings(again));
    EXPECT_NE(again, remote);
}

TEST_F(CrossProcessTest, GetServiceWaitsForAServiceThatStartsLater) {
    changeSettings([](hwhost::Settings& s) { s.getServiceTimeoutMs = 30000; });
    ASSERT_GT(start("later", false), 0);
    EXPECT_TRUE(pings(getRawServiceInternal(kPingDescriptor, "later", true, false)));
}

TEST_F(CrossProcessTest, NoticeArrivesForARegistrationInAnotherProcess) {
    auto sm = android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    sp<RecordingNotification> n = new RecordingNotification();
    ASSERT_TRUE(sm->registerForNotifications(kPingDescriptor, "", n).withDefault(false));
    ASSERT_GT(start("remote"), 0);
    EXPECT_EQ(n->waitFor(1), (std::vector<RecordingNotification::Notice>{{kPingDescriptor, "remote", false}}));
}

TEST_F(CrossProcessTest, AnotherUserFindsOnlyARegistryThatIsSharedWithIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a lookup as another user";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    enterPingStubConstructor();
    ASSERT_EQ(android::hardware::details::registerAsServiceInternal(new PingService(), "private"), android::OK);
    EXPECT_EQ(lookupAs(kOther, 0, "private"), 3);

    dir = base + "/shared";
    changeSettings([&](hwhost::Settings& s) {
        s.runtimeDir = dir;
        s.allowUids = {kOther};
    });
    ASSERT_EQ(android::hardware::details::registerAsServiceInternal(new PingService(), "shared"), android::OK);
    EXPECT_EQ(lookupAs(kOther, 0, "shared"), 0);
    // Trusting nobody, the other user refuses a registry it does not own.
    EXPECT_EQ(lookupAs(kOther, kOther, "shared"), 3);
}

TEST_F(CrossProcessTest, AnotherUserIsToldWhichSettingWouldAdmitIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a lookup as another user";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    // Shared with some user, so the other one can reach the entry, but not admitted by it.
    changeSettings([&](hwhost::Settings& s) { s.allowUids = {12345}; });
    enterPingStubConstructor();
    ASSERT_EQ(android::hardware::details::registerAsServiceInternal(new PingService(), "guarded"), android::OK);

    const std::string refused = explainAs(kOther, 0, "guarded");
    EXPECT_THAT(refused, ::testing::HasSubstr("refused this process (uid 65534)"));
    EXPECT_THAT(refused, ::testing::HasSubstr("uid 0"));
    EXPECT_THAT(refused, ::testing::HasSubstr("HWBINDER_ALLOW_UIDS"));
    EXPECT_THAT(refused, ::testing::HasSubstr(dir));

    // Trusting only itself, it is told whose registry it refused and how to trust it.
    const std::string untrusted = explainAs(kOther, kOther, "guarded");
    EXPECT_THAT(untrusted, ::testing::HasSubstr("owned by uid 0 (root), not by uid 65534"));
    EXPECT_THAT(untrusted, ::testing::HasSubstr("name uid 0 in HWBINDER_ALLOW_UIDS"));
}

// Another user may look a shared registry's instances up but not watch its directories: the
// refusal says so, once however often it is asked.
TEST_F(CrossProcessTest, AnotherUsersRefusedNotificationsSayWhyOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(chmod(base.c_str(), 0711), 0);
    changeSettings([&](hwhost::Settings& s) { s.allowUids = {kOther}; });
    enterPingStubConstructor();
    ASSERT_EQ(android::hardware::details::registerAsServiceInternal(new PingService(), "watched"), android::OK);
    ASSERT_EQ(lookupAs(kOther, 0, "watched"), 0);

    const std::string text = explainAs(kOther, 0, "watched", "notify");
    const std::string reason = "registerForNotifications(" + std::string(kPingDescriptor) +
                               ", \"watched\") refused: cannot watch " + dir + "/" + kPingDescriptor +
                               ": Permission denied; the registry belongs to uid 0";
    EXPECT_THAT(text, ::testing::HasSubstr("refused\nrefused\n"));
    EXPECT_THAT(text, ::testing::HasSubstr(reason));
    EXPECT_EQ(text.find(reason, text.find(reason) + 1), std::string::npos) << "said twice:\n" << text;
}

// A stopped service costs a failing lookup its bound once, not once for the lookup and again
// for the explanation of its failure.
TEST_F(CrossProcessTest, LookupOfAStoppedServiceAndItsExplanationStayWithinTheLookupBound) {
    const pid_t pid = start("stopped");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(freeze(pid));
    const int64_t boundMs = hwhost::clientDeadlines().tryLookupMs;
    ASSERT_EQ(boundMs, 1000);

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(getRawServiceInternal(kPingDescriptor, "stopped", false, false), nullptr);
    const std::string why = hwhost::explainLookupFailure(dir, kPingDescriptor, "stopped");
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(tookMs, boundMs + 600) << "the lookup and its explanation took " << tookMs << " ms";
    EXPECT_THAT(why, ::testing::HasSubstr("(pid " + std::to_string(pid) + ") did not answer within 1000 ms"));
    EXPECT_THAT(why, ::testing::HasSubstr(dir));
}

// Each endpoint that does not answer costs a list nothing beyond the one bound of the whole
// list, and one that does not answer is still listed: it may be busy, not dead.
TEST_F(CrossProcessTest, ListOfManyStoppedServicesEndsWithinOneProbeBound) {
    constexpr int kStopped = 6;
    std::vector<std::string> expected{std::string(kPingDescriptor) + "/a-live"};
    ASSERT_GT(start("a-live"), 0);
    for (int i = 0; i < kStopped; ++i) {
        const std::string instance = "stopped" + std::to_string(i);
        const pid_t pid = start(instance);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(freeze(pid));
        expected.push_back(std::string(kPingDescriptor) + "/" + instance);
    }
    auto sm = android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);

    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    ASSERT_TRUE(sm->list([&](const hidl_vec<hidl_string>& all) {
                      for (const hidl_string& n : all) names.emplace_back(n);
                  }).isOk());
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(tookMs, hwhost::kProbeTimeoutMs + 600) << "the list took " << tookMs << " ms";
    EXPECT_EQ(names, expected);

    const std::vector<hwhost::ListedInstance> listed = hwhost::listInstances(dir, true);
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 1; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].instance);
        EXPECT_STREQ(hwhost::endpointStateName(listed[i].probe.state), "no answer");
    }
}

// A service that refuses us at its cap says so, and names the cap, at once: it is not a
// service that does not answer.
TEST_F(CrossProcessTest, LookupRefusedAtTheConnectionCapIsExplainedByTheCap) {
    setenv("HWBINDER_MAX_CONNECTIONS", "2", 1);  // the helper's cap: ours are two, a watch and a call
    const pid_t pid = start("capped");
    unsetenv("HWBINDER_MAX_CONNECTIONS");
    ASSERT_GT(pid, 0);
    sp<IBase> remote = getRawServiceInternal(kPingDescriptor, "capped", false, false);
    ASSERT_TRUE(pings(remote));
    const auto started = std::chrono::steady_clock::now();
    const std::string why = hwhost::explainLookupFailure(dir, kPingDescriptor, "capped");
    EXPECT_THAT(why, ::testing::HasSubstr("at its connection cap (2)"));
    EXPECT_THAT(why, ::testing::Not(::testing::HasSubstr("did not answer")));
    // Told, not timed out: well inside the lookup's bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_TRUE(pings(remote));
}

}  // namespace
}  // namespace registry_test
