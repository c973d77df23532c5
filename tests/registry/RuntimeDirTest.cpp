// The runtime directory: created private, refused when another user could tamper with it.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>

#include <hwhost/Log.h>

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
        const std::string err = (hwhost::flushLog(), ::testing::internal::GetCapturedStderr());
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

// Another user who makes the default directory (or a link in its place) first cannot take the
// registry over; the refusal says who did it and which setting goes around it.
TEST_F(RegistryTest, SquattedDirectoryOrLinkIsRefusedNamingItsOwnerAndTheSettingThatAvoidsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
    constexpr uid_t kOther = 65534;
    const passwd* other = getpwuid(kOther);
    const std::string owner = "uid 65534" + (other != nullptr ? std::string(" (") + other->pw_name + ")" : "");
    const std::string squatted = base + "/squatted";
    ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(chown(squatted.c_str(), kOther, kOther), 0);
    const std::string link = base + "/link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kOther, kOther), 0);
    for (const std::string& taken : {squatted, link}) {
        SCOPED_TRACE(taken);
        const std::string error = prepareRuntimeDir(taken).error;
        EXPECT_THAT(error, ::testing::HasSubstr(owner));
        EXPECT_THAT(error, ::testing::HasSubstr("set HWBINDER_RUNTIME_DIR to a directory of your own"));
    }
    EXPECT_EQ(access((dir + "/tmp").c_str(), F_OK), -1);  // nothing made through the link
}

// The default, when neither setting names a directory, is not a name in /tmp that another
// user could create first.
TEST(DefaultRuntimeDirTest, WithNeitherSettingTheDefaultIsNotInASharedDirectory) {
    std::vector<std::string> problems;
    const hwhost::Settings s = hwhost::Settings::parse([](const char*) -> const char* { return nullptr; }, &problems);
    EXPECT_THAT(s.runtimeDir, ::testing::Not(::testing::StartsWith("/tmp/")));
}

// The default computed from a password entry: the home directory it names, never $HOME, with
// the machine's name under it; a home that is missing, not the user's own or too long falls
// back to /tmp with a note that names the setting to use instead.
TEST_F(RegistryTest, DefaultDirectoryIsComputedFromThePasswordEntryAndNamesTheMachine) {
    const uid_t me = geteuid();
    const std::string home = base + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string shared = base + "/shared-home";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    // Too long for "<home>/.hwbinder/box1" under the limit.
    const std::string deep = base + "/" + std::string(hwhost::kMaxRuntimeDirBytes - 14 - base.size(), 'h');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    const std::string fallback = "/tmp/hwbinder-" + std::to_string(me);
    const std::string longHost(64, 'm');
    const std::string dots = "build7." + std::string(60, 'd') + ".example";

    struct Case {
        const char* what;
        std::optional<std::string> home;  // none: no password entry
        std::string hostname;
        std::string dir;   // expected; empty: a hashed name under the home's .hwbinder
        const char* note;  // expected in the note; null: no note
    };
    const Case cases[] = {
        {"plain", home, "box1", home + "/.hwbinder/box1", nullptr},
        {"trailing slash", home + "/", "box1", home + "/.hwbinder/box1", nullptr},
        {"odd machine name", home, "a/b c", home + "/.hwbinder/a_b_c", nullptr},
        {"no machine name", home, "", home + "/.hwbinder/localhost", nullptr},
        {"long domain", home, dots, home + "/.hwbinder/build7", nullptr},
        {"long machine name", home, longHost, "", nullptr},
        {"no entry", std::nullopt, "box1", fallback, "no absolute home directory"},
        {"relative home", std::string("home"), "box1", fallback, "no absolute home directory"},
        {"missing home", base + "/missing", "box1", fallback, "is not a directory"},
        {"home others can write", shared, "box1", fallback, "mode 0777"},
        {"home too long", deep, "box1", fallback, "socket path limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        passwd entry{};
        entry.pw_name = const_cast<char*>("tester");
        entry.pw_uid = me;
        std::string homeText = c.home.value_or("");
        entry.pw_dir = homeText.data();
        const hwhost::DefaultRuntimeDir got = hwhost::defaultRuntimeDirFor(me, c.home ? &entry : nullptr, c.hostname);
        if (c.dir.empty()) {
            EXPECT_THAT(got.dir, ::testing::StartsWith(home + "/.hwbinder/"));
            EXPECT_EQ(got.dir.size(), home.size() + 11 + 16);
            EXPECT_EQ(got.dir, hwhost::defaultRuntimeDirFor(me, &entry, c.hostname).dir);  // the same each time
            EXPECT_NE(got.dir, hwhost::defaultRuntimeDirFor(me, &entry, longHost + "x").dir);
        } else {
            EXPECT_EQ(got.dir, c.dir);
        }
        EXPECT_LE(got.dir.size(), hwhost::kMaxRuntimeDirBytes);
        if (c.note == nullptr) {
            EXPECT_EQ(got.note, "");
            EXPECT_TRUE(prepareRuntimeDir(got.dir).ok()) << prepareRuntimeDir(got.dir).error;
        } else {
            EXPECT_THAT(got.note, ::testing::HasSubstr(c.note));
            EXPECT_THAT(got.note, ::testing::HasSubstr("HWBINDER_RUNTIME_DIR"));
        }
    }
    EXPECT_EQ(modeOf(home + "/.hwbinder"), 0700u);
    // Another user's home is no place for ours (root only: it needs a directory of another uid).
    if (me == 0) {
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        passwd entry{};
        entry.pw_dir = const_cast<char*>(home.c_str());
        EXPECT_THAT(hwhost::defaultRuntimeDirFor(me, &entry, "box1").note, ::testing::HasSubstr("owned by uid 65534"));
    }
}

}  // namespace
}  // namespace registry_test
