// camres_service: serves the reference implementation under the instance name given.
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <utils/Errors.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "ExampleCameraResource.h"

namespace {

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s <instance>\n"
                 "Serves the reference camera resource service as <instance> in the runtime\n"
                 "directory that HWBINDER_RUNTIME_DIR names. Stop it with SIGTERM.\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // An option given by mistake ("--help", "-h") must not become a registered instance.
    if (argc != 2 || argv[1][0] == '-') return usage(argv[0]);
    const std::string instance = argv[1];
    if (!::android::hardware::details::isValidInstanceName(instance)) {
        std::fprintf(stderr, "camres_service: bad instance name \"%s\"\n", instance.c_str());
        return usage(argv[0]);
    }
    // A client that closes its end of a pipe it handed us must not stop the service.
    std::signal(SIGPIPE, SIG_IGN);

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
