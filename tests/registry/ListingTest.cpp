// Lists of the registry: live instances only, dead entries on request and marked dead, and a
// lister that never removes what it finds.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using android::hardware::defaultServiceManager;
using android::hardware::details::registerAsServiceInternal;

// What a process killed with SIGKILL leaves: a socket file that nobody listens on.
bool leaveStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size plus one copies the terminating NUL along with the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    // Closing a bound socket does not unlink its file. As listen was not called and no descriptor
    // remains, the path exists but a connect to it is refused.
    close(fd);
    return bound;
}

// Collects the manager's list as full names, each in the form descriptor/instance. The strings are
// copied out because the result has to outlive the callback's argument.
std::vector<std::string> managerList() {
    std::vector<std::string> names;
    auto ret = defaultServiceManager()->list([&](const hidl_vec<hidl_string>& all) {
        for (const hidl_string& n : all) names.emplace_back(n);
    });
    EXPECT_TRUE(ret.isOk());
    return names;
}

TEST_F(RegistryTest, ListsShowLiveInstancesAndDeadOnesOnlyOnRequest) {
    enterPingStubConstructor();
    // Registering comes before the stale socket is made, because leaveStaleSocket binds below
    // dir/ep and bind fails if that directory does not exist.
    ASSERT_EQ(registerAsServiceInternal(new PingService(), "live"), android::OK);
    const hwhost::RegistryEntry live = *hwhost::readEntry(dir, kPingDescriptor, "live");

    hwhost::RegistryEntry killed = live;
    killed.endpoint.path = dir + "/ep/4000000-00000000000000aa";
    killed.endpoint.incarnation = 0xaa;
    // Below the pid limit of 4194304, so the entry still parses and is listed as dead rather than
    // skipped as malformed.
    killed.pid = 4000000;
    ASSERT_TRUE(leaveStaleSocket(killed.endpoint.path));
    // Copied from killed but given a path at which no socket file is made. The pid stays 4000000
    // although the path says 4000001, and the table below expects 4000000: the pid comes from the
    // entry's own line.
    hwhost::RegistryEntry vanished = killed;
    vanished.endpoint.path = dir + "/ep/4000001-00000000000000bb";
    vanished.endpoint.incarnation = 0xbb;
    hwhost::RegistryEntry otherIncarnation = live;  // our endpoint's path, not its life
    // Flipping the lowest bit always gives a different value. The endpoint at this path does
    // answer, but as another incarnation, so the entry counts as dead while its pid is still ours.
    otherIncarnation.endpoint.incarnation ^= 1;
    for (auto [name, entry] : {std::pair{"killed", killed}, std::pair{"vanished", vanished},
                               std::pair{"reincarnated", otherIncarnation}}) {
        ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, name, entry, false), android::OK);
    }

    EXPECT_EQ(managerList(), std::vector<std::string>{std::string(kPingDescriptor) + "/live"});
    std::vector<std::string> byInterface;
    ASSERT_TRUE(defaultServiceManager()
                    ->listByInterface(kPingDescriptor,
                                      [&](const hidl_vec<hidl_string>& names) {
                                          for (const hidl_string& n : names)
                                              byInterface.emplace_back(n);
                                      })
                    .isOk());
    EXPECT_EQ(byInterface, std::vector<std::string>{"live"});

    const std::vector<hwhost::ListedInstance> all = hwhost::listInstances(dir, true);
    // Has to stop the test on a mismatch, since the loop below indexes expected by the size of
    // all.
    ASSERT_EQ(all.size(), 4u);
    // The rows are in order of instance name, which is the order listInstances must return.
    const struct {
        const char* instance;
        const char* state;
        pid_t pid;
    } expected[] = {{"killed", "dead", 4000000},
                    {"live", "live", getpid()},
                    {"reincarnated", "dead", getpid()},
                    {"vanished", "dead", 4000000}};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].instance);
        EXPECT_EQ(all[i].instance, expected[i].instance);
        // Compares the text; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(hwhost::endpointStateName(all[i].probe.state), expected[i].state);
        EXPECT_EQ(all[i].entry.pid, expected[i].pid);
    }
    // Looking is all a lister does: the dead entries stay for their owners' successors.
    EXPECT_EQ(hwhost::listEntries(dir, kPingDescriptor),
              (std::vector<std::string>{"killed", "live", "reincarnated", "vanished"}));
}

// The explanation must tell a name that was never registered from one whose owner has died, and in
// both cases name the directory searched, so that a wrong runtime directory can be spotted.
TEST_F(RegistryTest, LookupFailuresNameTheDirectoryAndWhatGovernsThem) {
    enterPingStubConstructor();
    ASSERT_EQ(registerAsServiceInternal(new PingService(), "live"), android::OK);
    // Starts from a real entry so that it is well formed, then moves it to a socket on which
    // nobody listens.
    hwhost::RegistryEntry killed = *hwhost::readEntry(dir, kPingDescriptor, "live");
    killed.endpoint.path = dir + "/ep/4000000-00000000000000aa";
    killed.pid = 4000000;
    ASSERT_TRUE(leaveStaleSocket(killed.endpoint.path));
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "killed", killed, false), android::OK);

    const std::string missing = hwhost::explainLookupFailure(dir, kPingDescriptor, "missing");
    EXPECT_THAT(missing, ::testing::HasSubstr("instance \"missing\" of " + std::string(kPingDescriptor) + " is not registered"));
    EXPECT_THAT(missing, ::testing::HasSubstr(dir));
    EXPECT_THAT(missing, ::testing::HasSubstr("HWBINDER_RUNTIME_DIR"));
    const std::string dead = hwhost::explainLookupFailure(dir, kPingDescriptor, "killed");
    // The pid in the message is the one recorded in the entry, not that of the process asking.
    EXPECT_THAT(dead, ::testing::HasSubstr("is dead: pid 4000000"));
    EXPECT_THAT(dead, ::testing::HasSubstr(dir));
}

}  // namespace
}  // namespace registry_test
