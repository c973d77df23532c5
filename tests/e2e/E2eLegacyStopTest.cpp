// The legacy-support helper's service stops cleanly on SIGTERM and SIGINT: it exits 0 and
// leaves neither its entry nor its socket behind.
#include <gtest/gtest.h>
#include <hwhost/RegistryEntry.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "E2eFixture.h"

// Spawns the legacy service binary as a child, once for SIGTERM and once for SIGINT, and checks
// its exit status and what it leaves in the runtime directory. The child gets a rebuilt
// environment that leads it to the fixture's directory, where this process then looks it up. The
// registry entry is read while the service still runs, because the socket path checked at the end
// comes from it.
extern char** environ;

namespace {

using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

class LegacyStopTest : public ::testing::TestWithParam<int> {
  protected:
    camres_test::TempRuntimeDir mRuntime{camres_test::kLookupTimeoutMs};
};

TEST_P(LegacyStopTest, StopSignalRemovesTheEntryAndTheSocketAndExitsZero) {
    const std::string instance = camres_test::uniqueInstance("legacy");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 9 is the length of "HWBINDER_", so this is a prefix match: settings inherited from
        // the caller are dropped before the two the child needs are added.
        if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
    }
    env.push_back("HWBINDER_RUNTIME_DIR=" + mRuntime.dir());
    env.push_back(std::string("HWBINDER_PASSTHROUGH_PATH=") + CAMRES_IMPL_DIR);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = CAMRES_LEGACY_SERVICE;
    std::vector<char*> argv{program.data(), const_cast<char*>(instance.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    const auto service = IHwCameraResourceService::getService(instance, false);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(service->isRemote());
    const std::optional<hwhost::RegistryEntry> entry =
        hwhost::readEntry(mRuntime.dir(), IHwCameraResourceService::descriptor, instance);
    ASSERT_TRUE(entry.has_value());

    ASSERT_EQ(kill(pid, GetParam()), 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
    // A child killed by the signal counts as -1, so it can't pass for an exit with 0.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_FALSE(hwhost::readEntry(mRuntime.dir(), IHwCameraResourceService::descriptor, instance).has_value());
    struct stat st {};
    EXPECT_NE(lstat(entry->endpoint.path.c_str(), &st), 0) << entry->endpoint.path;
}

INSTANTIATE_TEST_SUITE_P(Signals, LegacyStopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
