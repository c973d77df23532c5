// A service process for the cross-process registry tests: registers a ping service under
// the instance given, says "ready" on stdout, and serves until it is killed.
//   registry_helper <runtime dir> <instance>
#include <cstdio>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Settings.h>

#include "RegistryTestSupport.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <runtime dir> <instance>\n", argv[0]);
        return 2;
    }
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = argv[1];
    hwhost::setSettings(s);
    registry_test::enterPingStubConstructor();
    android::hardware::configureRpcThreadpool(2, true);
    const android::status_t status =
        android::hardware::details::registerAsServiceInternal(new registry_test::PingService(), argv[2]);
    if (status != android::OK) {
        fprintf(stderr, "registration failed: %s\n", android::statusToString(status).c_str());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    android::hardware::joinRpcThreadpool();
    return 0;
}
