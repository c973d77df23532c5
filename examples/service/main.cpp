// camres_service: serves the example implementation under the instance name given.
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <utils/Errors.h>

#include <cstdio>
#include <string>

#include "ExampleCameraResource.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
        return 2;
    }
    const std::string instance = argv[1];
    if (!::android::hardware::details::isValidInstanceName(instance)) {
        std::fprintf(stderr, "camres_service: bad instance name \"%s\"\n", instance.c_str());
        return 2;
    }

    ::android::hardware::configureRpcThreadpool(4, true /* callerWillJoin */);
    const ::android::sp<camres_example::IHwCameraResourceService> service =
        new camres_example::ExampleCameraResource();
    const ::android::status_t status = service->registerAsService(instance);
    if (status != ::android::OK) {
        std::fprintf(stderr, "camres_service: cannot register \"%s\": %s\n", instance.c_str(),
                     ::android::statusToString(status).c_str());
        return 1;
    }
    std::printf("camres_service: serving %s/%s\n",
                camres_example::IHwCameraResourceService::descriptor, instance.c_str());
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 1;  // joinRpcThreadpool does not return
}
