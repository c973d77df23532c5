// The reference service's life in the registry: a clean stop on SIGTERM or SIGINT leaves
// nothing behind, a killed one stays listed only as dead, and a second start of the same
// instance displaces the first, visibly on both sides.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryListing.h>
#include <sys/wait.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ReferenceServiceProcess.h"
#include "ServiceProcess.h"
#include "TempRuntimeDir.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using camres_test::ReferenceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Runs reference service processes in a private runtime directory and compares, after each start,
// stop or kill, what the registry lists, which files remain and what the processes print. The
// tests begin with start(), which waits for "serving" in the output, and their later checks count
// on the registration being done by then. listed() asks the service manager, while
// hwhost::listInstances works on the runtime directory and can include dead entries. The starts
// within a test share one instance name, so a later one takes over the entry of an earlier one.
std::vector<std::string> dirNames(const std::string& path) {
    std::vector<std::string> names;
    // A directory that can't be opened gives an empty list, the same as one with nothing in it.
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

class LifecycleTest : public ::testing::Test {
  protected:
    std::unique_ptr<ReferenceService> start() {
        auto service =
            std::make_unique<ReferenceService>(CAMRES_REFERENCE_SERVICE, mRuntime.dir(), mInstance);
        // A fatal assertion needs a function returning void, so a failed wait is recorded here and
        // the process is still handed back.
        EXPECT_TRUE(service->waitForOutput("serving")) << service->output();
        return service;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        const sp<::android::hidl::manager::V1_0::IServiceManager> sm =
            ::android::hardware::defaultServiceManager();
        if (sm == nullptr) return names;
        // The callback runs before list() returns, so it can fill the local vector by reference.
        EXPECT_TRUE(sm->list([&](const hidl_vec<hidl_string>& all) {
                          for (const hidl_string& n : all) names.emplace_back(n);
                      }).isOk());
        return names;
    }
    std::string fqInstance() const {
        return std::string(IHwCameraResourceService::descriptor) + "/" + mInstance;
    }
    std::string endpointDir() const { return mRuntime.dir() + "/ep"; }
    // As the lister tells it: the pid its live registry entry records, whatever the
    // implementation's own debug info says.
    pid_t servingPid() {
        EXPECT_NE(IHwCameraResourceService::tryGetService(mInstance, false), nullptr);
        for (const hwhost::ListedInstance& listed :
             hwhost::listInstances(mRuntime.dir(), IHwCameraResourceService::descriptor, false)) {
            if (listed.instance == mInstance) return listed.entry.pid;
        }
        // No process has pid -1, so a missing entry fails the callers' comparison.
        return -1;
    }

    camres_test::TempRuntimeDir mRuntime{5000};
    const std::string mInstance = camres_test::uniqueInstance("life");
};

TEST_F(LifecycleTest, StopSignalEndsTheServiceCleanlyAndLeavesNothingBehind) {
    // The rounds share the directory and the instance name, so anything a stop left behind would
    // also upset the next round's counts.
    for (const int signal : {SIGTERM, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        auto service = start();
        ASSERT_EQ(listed(), std::vector<std::string>{fqInstance()});
        // Seeing one endpoint while the service runs shows that the path is right, which the empty
        // result after the stop could not show by itself.
        ASSERT_EQ(dirNames(endpointDir()).size(), 1u);
        const int status = service->signalAndWait(signal);
        // The status is the raw wait status, not the exit code: on Linux an exit with 1 prints as
        // 256, and a death by SIGTERM without a core dump as 15.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                                   << service->output();
        EXPECT_EQ(listed(), std::vector<std::string>{});
        EXPECT_EQ(dirNames(endpointDir()), std::vector<std::string>{});
        EXPECT_EQ(dirNames(mRuntime.dir() + "/" + IHwCameraResourceService::descriptor),
                  std::vector<std::string>{});
    }
}

TEST_F(LifecycleTest, KilledServiceIsNotListedButShowsDeadOnRequest) {
    auto service = start();
    const pid_t pid = service->pid();
    // SIGKILL can't be caught, so the service has no chance to remove its entry. The wait makes
    // sure the process has ended before the registry is read.
    service->signalAndWait(SIGKILL);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    // Passing true includes dead entries, and without a descriptor the listing isn't narrowed to
    // this interface, so the size check covers whatever else is registered.
    const std::vector<hwhost::ListedInstance> all = hwhost::listInstances(mRuntime.dir(), true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].instance, mInstance);
    EXPECT_EQ(all[0].entry.pid, pid);
    EXPECT_TRUE(all[0].dead());
    // A restart takes the name over from the dead entry, and says nothing of a displacement.
    auto restarted = start();
    EXPECT_EQ(listed(), std::vector<std::string>{fqInstance()});
    EXPECT_EQ(servingPid(), restarted->pid());
    EXPECT_EQ(restarted->output().find("replaces"), std::string::npos) << restarted->output();
}

TEST_F(LifecycleTest, SecondStartDisplacesTheFirstVisiblyOnBothSides) {
    auto first = start();
    auto second = start();
    const std::string firstPid = std::to_string(first->pid());
    const std::string secondPid = std::to_string(second->pid());
    // Each side must name the other's pid: with 4100 first and 4200 second, the second prints "pid
    // 4100, which is still running" and the first "was replaced by pid 4200".
    EXPECT_TRUE(
        second->waitForOutput("replaces that of pid " + firstPid + ", which is still running"))
        << second->output();
    EXPECT_TRUE(first->waitForOutput("was replaced by pid " + secondPid)) << first->output();
    EXPECT_EQ(servingPid(), second->pid());

    // The newer one stops cleanly and takes only its own entry; the older stays displaced.
    int status = second->signalAndWait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second->output();
    // The first process still runs, yet the name does not fall back to it when the second one
    // leaves.
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(dirNames(endpointDir()).size(), 1u);  // the older one's, still serving its clients

    // A displaced service must still exit with 0 and take its own socket away, though the registry
    // no longer lists it.
    status = first->signalAndWait(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << first->output();
    EXPECT_EQ(dirNames(endpointDir()), std::vector<std::string>{});
}

}  // namespace
