// Lookup across processes: a service in a helper process is found as a remote proxy that
// answers, is absent once its process is gone, and is found again when it restarts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>

#include "RegistryTestSupport.h"

extern char** environ;

namespace registry_test {
namespace {

using android::hardware::details::getRawServiceInternal;

class CrossProcessTest : public RegistryTest {
protected:
    void TearDown() override {
        for (pid_t pid : mChildren) stop(pid);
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
        const std::string helper = REGISTRY_HELPER_PATH;
        char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(dir.c_str()),
                        const_cast<char*>(instance.c_str()), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            return -1;
        }
        mChildren.push_back(pid);
        if (waitReady) {
            pollfd p{out[0], POLLIN, 0};
            char buf[6] = {};
            // Bounded so a helper that fails to register fails the test instead of hanging it.
            if (poll(&p, 1, 20000) != 1 || read(out[0], buf, 6) != 6 || std::string(buf, 6) != "ready\n") pid = -1;
        }
        close(out[0]);
        return pid;
    }

    void stop(pid_t pid) {
        auto it = std::find(mChildren.begin(), mChildren.end(), pid);
        if (it == mChildren.end()) return;
        mChildren.erase(it);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    static bool pings(const sp<IBase>& service) {
        if (service == nullptr) return false;
        auto ret = service->ping();
        return ret.isOk();
    }

private:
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

}  // namespace
}  // namespace registry_test
