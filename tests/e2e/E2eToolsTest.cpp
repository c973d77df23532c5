// The hwcall tool against a real service process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "E2eFixture.h"

namespace {

using ::android::sp;
using camres_test::E2eTest;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

struct ToolRun {
    int exitStatus = -1;
    std::string out;
};

// Runs hwcall with `args` in the test's runtime directory; our paths hold no shell specials.
ToolRun runHwcall(const std::string& runtimeDir, const std::string& args) {
    const std::string command =
        "HWBINDER_RUNTIME_DIR=" + runtimeDir + " " + CAMRES_HWCALL + " " + args + " 2>/dev/null";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(E2eTest, HwcallListsInstancesAndCallsOneMethod) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const ToolRun list = runHwcall(mRuntime.dir(), "list");
    EXPECT_EQ(list.exitStatus, 0);
    EXPECT_NE(
        list.out.find(std::string(IHwCameraResourceService::descriptor) + "/" + mInstance + "\n"),
        std::string::npos)
        << list.out;

    const struct {
        std::string args;
        int exitStatus;
        std::string out;
    } cases[] = {
        {mInstance + " getCopybitOutUsage 17", 0, "51\n"},
        {mInstance + " isCopybitSupportedOutFormat 0x1", 0, "true\n"},
        {mInstance + " jpegOpenClient 640 480", 0, "0\n"},
        {mInstance + " getCopybitOutUsage -1", 2, ""},
        {mInstance + " getCopybitOutUsage 17x", 2, ""},
        {mInstance + " jpegOpenClient 640", 2, ""},
        {mInstance + " noSuchMethod", 2, ""},
        {"absent-instance ping", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = runHwcall(mRuntime.dir(), c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, c.out);
    }
}

}  // namespace
