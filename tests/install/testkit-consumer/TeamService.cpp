// Serves the team's implementation as the instance given, until it is killed.
#include <hidl/HidlTransportSupport.h>

#include <cstdio>

#include "TeamCameraResource.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    ::android::hardware::configureRpcThreadpool(2, true);
    android::sp<IHwCameraResourceService> impl = new TeamCameraResource();
    if (impl->registerAsService(argv[1]) != ::android::OK) return 1;
    std::printf("serving %s\n", argv[1]);
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
