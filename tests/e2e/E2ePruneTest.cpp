// Clearing what killed service processes leave behind: hwcall prune, and a restarted service
// taking away the socket of the entry it replaces. Never a live process's entry or socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryPrune.h>
#include <hwhost/ServiceRegistry.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "ProcFiles.h"

namespace {

using ::android::sp;
using camres_test::ServiceProcess;
using ::testing::UnorderedElementsAreArray;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

const std::string kDescriptor = IHwCameraResourceService::descriptor;

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Waits until `path` is gone, watching its directory, for at most 20 s; false if still there.
bool waitGone(const std::string& path) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    const std::string dir = path.substr(0, path.rfind('/'));
    const bool watched = inotify_add_watch(fd, dir.c_str(), IN_DELETE | IN_MOVED_FROM) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watched && exists(path)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[4096];
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        }
    }
    close(fd);
    return !exists(path);
}

// A socket file at `path` that nobody listens on, as a killed process leaves it.
bool leaveStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return bound;
}

// A pid that no process has now: a child that has been reaped.
pid_t reapedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

class PruneTest : public ::testing::Test {
  protected:
    void TearDown() override { hwhost::setPruneProbeHookForTest(nullptr); }

    // Starts a service for `instance` and waits for its registration.
    void start(const std::string& instance) {
        mServices[instance] = std::make_unique<ServiceProcess>(mRuntime.dir(), instance, 2);
        ASSERT_NE(IHwCameraResourceService::getService(instance, false), nullptr) << instance;
    }
    std::string socketOf(const std::string& instance) {
        const std::optional<hwhost::RegistryEntry> entry = hwhost::readEntry(mRuntime.dir(), kDescriptor, instance);
        return entry ? entry->endpoint.path : "";
    }
    bool answers(const std::string& instance) {
        const sp<IHwCameraResourceService> s = IHwCameraResourceService::tryGetService(instance, false);
        return s != nullptr && s->isRemote() && s->ping().isOk();
    }

    camres_test::TempRuntimeDir mRuntime{camres_test::kLookupTimeoutMs};
    std::map<std::string, std::unique_ptr<ServiceProcess>> mServices;
};

TEST_F(PruneTest, RemovesEveryDeadEntryAndSocketAndKeepsEveryLiveOneWhileOneRestarts) {
    const std::string live = camres_test::uniqueInstance("live");
    const std::string restarting = camres_test::uniqueInstance("restarting");
    std::vector<std::string> killed;
    for (int i = 0; i < 3; ++i) killed.push_back(camres_test::uniqueInstance("killed"));
    ASSERT_NO_FATAL_FAILURE(start(live));
    ASSERT_NO_FATAL_FAILURE(start(restarting));
    for (const std::string& k : killed) ASSERT_NO_FATAL_FAILURE(start(k));
    std::map<std::string, std::string> sockets;
    for (const auto& [instance, process] : mServices) sockets[instance] = socketOf(instance);
    for (const std::string& k : killed) mServices[k]->kill9();
    mServices[restarting]->kill9();

    // A socket of a live pid is kept though nobody listens on it; a dead pid's staged one goes.
    const std::string ownStale = mRuntime.dir() + "/ep/" + std::to_string(getpid()) + "-00000000000000ab";
    const std::string stagedDead = mRuntime.dir() + "/tmp/" + std::to_string(reapedPid()) + "-0000000000000cd";
    ASSERT_TRUE(leaveStaleSocket(ownStale));
    ASSERT_TRUE(leaveStaleSocket(stagedDead));

    // The dead instance restarts between the probe that found it dead and the removal; its
    // registration clears its predecessor's socket (waited for, so the prune cannot take it first).
    int restarts = 0;
    hwhost::setPruneProbeHookForTest([&](const std::string&, const std::string& instance) {
        if (instance != restarting || restarts++ != 0) return;
        start(restarting);
        EXPECT_TRUE(waitGone(sockets[restarting]));
    });
    std::vector<std::string> removed;
    hwhost::pruneRegistry(mRuntime.dir(), [&](const std::string& what) { removed.push_back(what); });
    EXPECT_EQ(restarts, 1);

    std::vector<std::string> expected;
    for (const std::string& k : killed) {
        expected.push_back(kDescriptor + "/" + k);
        expected.push_back("socket " + sockets[k]);
    }
    // The restarted service took its predecessor's socket itself when it replaced the entry.
    expected.push_back("socket " + stagedDead);
    EXPECT_THAT(removed, UnorderedElementsAreArray(expected));
    EXPECT_TRUE(answers(live));
    EXPECT_TRUE(answers(restarting));
    EXPECT_TRUE(exists(sockets[live]));
    EXPECT_TRUE(exists(socketOf(restarting)));
    EXPECT_FALSE(exists(sockets[restarting]));
    EXPECT_TRUE(exists(ownStale));
    for (const std::string& k : killed) {
        EXPECT_FALSE(hwhost::readEntry(mRuntime.dir(), kDescriptor, k).has_value()) << k;
    }

    // Nothing dead is left: a second prune removes nothing.
    hwhost::setPruneProbeHookForTest(nullptr);
    removed.clear();
    EXPECT_EQ(hwhost::pruneRegistry(mRuntime.dir(), [&](const std::string& what) { removed.push_back(what); }), 0);
    EXPECT_THAT(removed, ::testing::IsEmpty());
}

// A stopped service does not answer but is not gone: kept, and however many there are the prune
// waits one probe bound for them, not one each.
TEST_F(PruneTest, StoppedServicesAreKeptAndCostThePruneOneProbeBound) {
    std::vector<std::string> stopped;
    for (int i = 0; i < 4; ++i) {
        stopped.push_back(camres_test::uniqueInstance("stopped"));
        ASSERT_NO_FATAL_FAILURE(start(stopped.back()));
    }
    for (const std::string& instance : stopped) ASSERT_EQ(kill(mServices[instance]->pid(), SIGSTOP), 0);
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::string> removed;
    hwhost::pruneRegistry(mRuntime.dir(), [&](const std::string& what) { removed.push_back(what); });
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_THAT(removed, ::testing::IsEmpty());
    EXPECT_LT(tookMs, 2 * hwhost::kProbeTimeoutMs) << "the prune took " << tookMs << " ms";
    for (const std::string& instance : stopped) {
        EXPECT_TRUE(hwhost::readEntry(mRuntime.dir(), kDescriptor, instance).has_value()) << instance;
        EXPECT_TRUE(exists(socketOf(instance))) << instance;
    }
}

// The tool prints one line per removal and succeeds also when there was nothing to remove.
TEST_F(PruneTest, HwcallPrunePrintsEachRemovalAndExitsZero) {
    const std::string killed = camres_test::uniqueInstance("killed");
    const std::string live = camres_test::uniqueInstance("live");
    ASSERT_NO_FATAL_FAILURE(start(killed));
    ASSERT_NO_FATAL_FAILURE(start(live));
    const std::string socket = socketOf(killed);
    mServices[killed]->kill9();
    const std::string command = "HWBINDER_RUNTIME_DIR=" + mRuntime.dir() + " " + CAMRES_HWCALL + " prune";
    auto run = [&](int* exitStatus) {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        char buf[512];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
        const int status = pclose(pipe);
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return out;
    };
    int status = -1;
    EXPECT_EQ(run(&status), "removed " + kDescriptor + "/" + killed + "\nremoved socket " + socket + "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run(&status), "");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(answers(live));
}

// A restart after a crash replaces the entry; the crashed process's socket goes with it, and
// nobody else's: not the socket of a live process that another entry names.
TEST_F(PruneTest, RestartedServiceRemovesOnlyTheSocketOfTheEntryItReplaces) {
    const std::string instance = camres_test::uniqueInstance("restart");
    const std::string other = camres_test::uniqueInstance("other");
    ASSERT_NO_FATAL_FAILURE(start(instance));
    ASSERT_NO_FATAL_FAILURE(start(other));
    const std::string crashed = socketOf(instance);
    const std::string otherDead = camres_test::uniqueInstance("otherdead");
    ASSERT_NO_FATAL_FAILURE(start(otherDead));
    const std::string otherDeadSocket = socketOf(otherDead);
    mServices[instance]->kill9();
    mServices[otherDead]->kill9();
    ASSERT_TRUE(exists(crashed));
    ASSERT_NO_FATAL_FAILURE(start(instance));
    EXPECT_NE(socketOf(instance), crashed);
    // Cleared after the new entry is in place, so a moment after the lookup can find it.
    EXPECT_TRUE(waitGone(crashed));
    EXPECT_TRUE(exists(otherDeadSocket)) << "a socket of an entry it did not replace";
    EXPECT_TRUE(answers(other));
}

}  // namespace
