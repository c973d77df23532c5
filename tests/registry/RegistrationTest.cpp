// Registration under several interfaces is all or nothing: a write that fails part-way, or a
// shutdown that comes between the table and the entry, leaves no entry behind.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>

#include "RegistryTestSupport.h"

extern char** environ;

namespace registry_test {
namespace {

using android::hardware::details::getRawServiceInternal;
using android::hardware::details::registerAsServiceInternal;

constexpr const char* kFirst = "test.registry@1.0::IFirst";
constexpr const char* kSecond = "test.registry@1.0::ISecond";
constexpr const char* kThird = "test.registry@1.0::IThird";

class RegistrationTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        enterPingStubConstructor(kFirst);
        ASSERT_EQ(hwhost::usableRuntimeDir(), dir);
    }
    void TearDown() override {
        hwhost::setEntryWriteHookForTest(nullptr);
        RegistryTest::TearDown();
    }
    // A registration's write of its entry under `failing` fails with `status`.
    static void failWritesUnder(const std::string& failing, android::status_t status) {
        hwhost::setEntryWriteHookForTest([failing, status](const std::string& descriptor) {
            return descriptor == failing ? status : android::OK;
        });
    }
};

TEST_F(RegistrationTest, WriteThatFailsPartWayLeavesWhatWasThereBefore) {
    // Another process's entry, and this process's own earlier registration, under the first
    // interface: a failed registration puts each back as it was.
    hwhost::RegistryEntry other;
    other.endpoint.path = dir + "/ep/4000000-00000000000000aa";
    other.endpoint.incarnation = 0xaa;
    other.pid = 4000000;
    other.objectId = 7;
    ASSERT_EQ(hwhost::writeEntry(dir, kFirst, "other", other, false), android::OK);
    sp<IBase> earlier = new PingService(kFirst);
    ASSERT_EQ(registerAsServiceInternal(earlier, "own"), android::OK);
    const hwhost::RegistryEntry ownEntry = *hwhost::readEntry(dir, kFirst, "own");

    failWritesUnder(kSecond, -EIO);
    for (const char* instance : {"fresh", "other", "own"}) {
        SCOPED_TRACE(instance);
        EXPECT_EQ(registerAsServiceInternal(new ChainService({kFirst, kSecond}), instance), -EIO);
        EXPECT_FALSE(hwhost::readEntry(dir, kSecond, instance).has_value());
    }
    EXPECT_FALSE(hwhost::readEntry(dir, kFirst, "fresh").has_value());
    EXPECT_FALSE(hwhost::isRegisteredHere(dir, kFirst, "fresh"));
    ASSERT_TRUE(hwhost::readEntry(dir, kFirst, "other").has_value());
    EXPECT_TRUE(hwhost::readEntry(dir, kFirst, "other")->sameRegistration(other));
    EXPECT_FALSE(hwhost::isRegisteredHere(dir, kFirst, "other"));
    ASSERT_TRUE(hwhost::readEntry(dir, kFirst, "own").has_value());
    EXPECT_TRUE(hwhost::readEntry(dir, kFirst, "own")->sameRegistration(ownEntry));
    EXPECT_EQ(getRawServiceInternal(kFirst, "own", false, false), earlier);

    // A descriptor directory that cannot be made fails the registration the same way.
    hwhost::setEntryWriteHookForTest(nullptr);
    const int file = open((dir + "/" + kThird).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    EXPECT_EQ(registerAsServiceInternal(new ChainService({kFirst, kThird}), "blocked"), -ENOTDIR);
    EXPECT_FALSE(hwhost::readEntry(dir, kFirst, "blocked").has_value());
    EXPECT_FALSE(hwhost::isRegisteredHere(dir, kFirst, "blocked"));
}

// The shutdown runs in a helper process, as it ends that process's registry for good.
TEST_F(RegistrationTest, ShutdownBetweenTableAndEntryLeavesNoEntry) {
    std::vector<std::string> args{REGISTRY_HELPER_PATH, "shutdown-midway", dir, "raced", kFirst, kSecond};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the helper's registration did not fail as shut down";
    EXPECT_EQ(hwhost::listEntries(dir, kFirst), std::vector<std::string>{});
    EXPECT_EQ(hwhost::listEntries(dir, kSecond), std::vector<std::string>{});
}

}  // namespace
}  // namespace registry_test
