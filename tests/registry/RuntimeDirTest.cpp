// The runtime directory: created private, refused when another user could tamper with it.
#include <fcntl.h>
#include <unistd.h>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using android::hardware::defaultServiceManager;
using hwhost::prepareRuntimeDir;

TEST_F(RegistryTest, CreatesMissingDirectoryWithParentsPrivately) {
    const std::string nested = base + "/a/b/rt";
    changeSettings([&](hwhost::Settings& s) { s.runtimeDir = nested + "/"; });
    EXPECT_NE(defaultServiceManager(), nullptr);
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(base + "/a"), 0700u);
    EXPECT_EQ(modeOf(nested + "/tmp"), 0700u);
}

TEST_F(RegistryTest, RefusesDirectoriesOthersCouldTamperWith) {
    const std::string good = base + "/good";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    ASSERT_EQ(symlink(good.c_str(), (base + "/link").c_str()), 0);
    for (auto [name, mode] : {std::pair{"groupw", 0770}, std::pair{"otherw", 0703}, std::pair{"foreign", 0700}}) {
        const std::string p = base + "/" + name;
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown((base + "/foreign").c_str(), 65534, 65534), 0);
    }
    const int fd = open((base + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);

    struct Case {
        std::string dir;
        std::string reason;
    };
    std::vector<Case> cases = {
        {base + "/link", "is a symlink"},
        {base + "/groupw", "writable by its group or by others (mode 0770)"},
        {base + "/otherw", "writable by its group or by others (mode 0703)"},
        {base + "/file", "is not a directory"},
        {"relative/rt", "is not an absolute path"},
        {"", "no runtime directory is set"},
        {base + "/" + std::string(hwhost::kMaxRuntimeDirBytes + 1 - base.size() - 1, 'x'), "socket path limit"},
    };
    // Without root the foreign directory is ours; "/usr" is root's either way.
    cases.push_back(geteuid() == 0 ? Case{base + "/foreign", "owned by uid 65534"} : Case{"/usr", "owned by uid 0"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_THAT(prepareRuntimeDir(c.dir).error, ::testing::HasSubstr(c.reason));
        changeSettings([&](hwhost::Settings& s) { s.runtimeDir = c.dir; });
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(defaultServiceManager(), nullptr);
        EXPECT_EQ(android::hardware::details::registerAsServiceInternal(new PingService(), "default"), android::NO_INIT);
        EXPECT_EQ(android::hardware::details::getRawServiceInternal(kPingDescriptor, "default", true, false), nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Said clearly, and once per process rather than on every call (a fixed name such as
        // "relative/rt" may already have been reported by an earlier case in this process).
        if (c.dir.rfind(base, 0) == 0) {
            EXPECT_THAT(err, ::testing::HasSubstr(c.reason));
        }
        EXPECT_EQ(err.find(c.reason), err.rfind(c.reason));
    }
    // A registry owned by a user we share with is theirs to read, but never one open to writes.
    if (geteuid() == 0) {
        EXPECT_TRUE(prepareRuntimeDir(base + "/foreign", {65534}).ok());
        EXPECT_EQ(access((base + "/foreign/tmp").c_str(), F_OK), -1);
        ASSERT_EQ(chown((base + "/groupw").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(prepareRuntimeDir(base + "/groupw", {65534}).ok());
    }
    // Nothing was followed through the link or planted in the refused directories.
    EXPECT_EQ(access((good + "/tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access((base + "/groupw/tmp").c_str(), F_OK), -1);
}

TEST_F(RegistryTest, LongestDirectoryThatFitsEndpointPathsIsAccepted) {
    const std::string longest = base + "/" + std::string(hwhost::kMaxRuntimeDirBytes - base.size() - 1, 'y');
    ASSERT_EQ(longest.size(), hwhost::kMaxRuntimeDirBytes);
    EXPECT_TRUE(prepareRuntimeDir(longest).ok()) << prepareRuntimeDir(longest).error;
    EXPECT_FALSE(prepareRuntimeDir(longest + "z").ok());
    // "<dir>/ep/<7-digit pid>-<16 hex>" is exactly the socket path limit.
    EXPECT_EQ(longest.size() + std::string("/ep/4194304-0123456789abcdef").size(), hwhost::kMaxSocketPathBytes);
}

TEST_F(RegistryTest, SharingWithOtherUsersOpensTraversalAndEntryReads) {
    hwhost::RegistryEntry entry;
    entry.endpoint.path = dir + "/ep/1-0000000000000001";
    entry.objectId = 1;

    ASSERT_TRUE(prepareRuntimeDir(dir).ok());
    EXPECT_EQ(modeOf(dir), 0700u);
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "private", entry, false), android::OK);
    EXPECT_EQ(modeOf(dir + "/" + kPingDescriptor), 0700u);
    EXPECT_EQ(modeOf(dir + "/" + kPingDescriptor + "/private"), 0600u);

    const std::string shared = base + "/shared";
    ASSERT_TRUE(prepareRuntimeDir(shared, {65534}).ok());
    EXPECT_EQ(modeOf(shared), 0711u);
    EXPECT_EQ(modeOf(shared + "/tmp"), 0700u);
    ASSERT_EQ(hwhost::writeEntry(shared, kPingDescriptor, "open", entry, true), android::OK);
    EXPECT_EQ(modeOf(shared + "/" + kPingDescriptor), 0711u);
    EXPECT_EQ(modeOf(shared + "/" + kPingDescriptor + "/open"), 0644u);
}

}  // namespace
}  // namespace registry_test
