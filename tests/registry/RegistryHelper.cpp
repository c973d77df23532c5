// A second process for the cross-process registry tests.
//   registry_helper serve <runtime dir> <instance>
//     registers a ping service, says "ready" on stdout, and serves until it is killed;
//   registry_helper lookup <runtime dir> <instance> <uid> <trusted uid>
//     becomes <uid>, trusts the registry of <trusted uid>, and looks the instance up:
//     exit 0 when it answers a ping, 3 when absent, 4 when it does not answer;
//   registry_helper explain <runtime dir> <instance> <uid> <trusted uid>
//     the same, and when absent prints why on stdout;
//   registry_helper notify <runtime dir> <instance> <uid> <trusted uid>
//     the same, but asks twice for notifications of the instance: prints "registered" or
//     "refused" for each;
//   registry_helper shutdown-midway <runtime dir> <instance> <interface> <interface>
//     registers a service of both interfaces and shuts the process's registry down just
//     before the second entry is written: exit 0 when the registration then fails.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hidl/HidlTransportSupport.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/Settings.h>
#include <hwhost/Shutdown.h>

#include "RegistryTestSupport.h"

namespace {

int serve(const char* instance) {
    registry_test::enterPingStubConstructor();
    android::hardware::configureRpcThreadpool(2, true);
    const android::status_t status =
        android::hardware::details::registerAsServiceInternal(new registry_test::PingService(), instance);
    if (status != android::OK) {
        fprintf(stderr, "registration failed: %s\n", android::statusToString(status).c_str());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    android::hardware::joinRpcThreadpool();
    return 0;
}

int notify(const char* instance, uid_t uid, uid_t trusted) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        fprintf(stderr, "cannot become uid %u: %s\n", uid, strerror(errno));
        return 1;
    }
    hwhost::Settings s = hwhost::settings();
    s.allowUids = {trusted};
    hwhost::setSettings(s);
    auto sm = android::hardware::defaultServiceManager();
    if (sm == nullptr) return 3;
    for (int i = 0; i < 2; ++i) {
        const bool ok = sm->registerForNotifications(registry_test::kPingDescriptor, instance,
                                                     new registry_test::RecordingNotification())
                            .withDefault(false);
        printf("%s\n", ok ? "registered" : "refused");
    }
    return 0;
}

int lookup(const char* instance, uid_t uid, uid_t trusted, bool explain) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        fprintf(stderr, "cannot become uid %u: %s\n", uid, strerror(errno));
        return 1;
    }
    hwhost::Settings s = hwhost::settings();
    s.allowUids = {trusted};
    hwhost::setSettings(s);
    auto service = android::hardware::details::getRawServiceInternal(registry_test::kPingDescriptor, instance, false,
                                                                      false);
    if (service == nullptr) {
        if (explain) {
            printf("%s\n", hwhost::explainLookupFailure(s.runtimeDir, registry_test::kPingDescriptor, instance).c_str());
        }
        return 3;
    }
    return service->ping().isOk() ? 0 : 4;
}

int shutdownMidway(const char* instance, const std::string& first, const std::string& second) {
    registry_test::enterPingStubConstructor(first);
    hwhost::setEntryWriteHookForTest([second](const std::string& descriptor) {
        if (descriptor == second) hwhost::shutdownService();
        return android::OK;
    });
    const android::status_t status = android::hardware::details::registerAsServiceInternal(
        new registry_test::ChainService({first, second}), instance);
    // Returns at once, shut down as it is, once the threads the endpoint started are joined.
    android::hardware::joinRpcThreadpool();
    return status == android::INVALID_OPERATION ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "serve" && argc == 4) || ((mode == "lookup" || mode == "explain" || mode == "notify") && argc == 6) ||
          (mode == "shutdown-midway" && argc == 6))) {
        fprintf(stderr, "usage: %s serve <dir> <instance> | lookup <dir> <instance> <uid> <trusted uid>\n", argv[0]);
        return 2;
    }
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = argv[2];
    hwhost::setSettings(s);
    if (mode == "serve") return serve(argv[3]);
    if (mode == "shutdown-midway") return shutdownMidway(argv[3], argv[4], argv[5]);
    if (mode == "notify") {
        return notify(argv[3], static_cast<uid_t>(strtoul(argv[4], nullptr, 10)),
                      static_cast<uid_t>(strtoul(argv[5], nullptr, 10)));
    }
    return lookup(argv[3], static_cast<uid_t>(strtoul(argv[4], nullptr, 10)),
                  static_cast<uid_t>(strtoul(argv[5], nullptr, 10)), mode == "explain");
}
