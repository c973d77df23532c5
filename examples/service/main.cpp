// camres_service: serves the reference implementation under the instance name given, until
// SIGTERM or SIGINT ends it cleanly.
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Shutdown.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

    // Blocked before any thread starts, so every thread inherits the mask and the signals
    // wait in the signalfd for our own thread: no handler runs inside the runtime's locks.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "camres_service: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    std::thread stopper([signalFd] {
        signalfd_siginfo info{};
        while (read(signalFd, &info, sizeof(info)) < 0 && errno == EINTR) {
        }
        hwhost::shutdownService();
    });

    ::android::hardware::configureRpcThreadpool(4, true /* callerWillJoin */);
    const ::android::sp<camres_example::IHwCameraResourceService> service =
        new camres_example::ExampleCameraResource();
    const ::android::status_t status = service->registerAsService(instance);
    if (status != ::android::OK) {
        std::fprintf(stderr, "camres_service: cannot register \"%s\": %s\n", instance.c_str(),
                     ::android::statusToString(status).c_str());
        hwhost::shutdownService();
        stopper.detach();  // blocked in read; the process ends now
        return 1;
    }
    std::printf("camres_service: serving %s/%s\n",
                camres_example::IHwCameraResourceService::descriptor, instance.c_str());
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();  // returns once the stopper has shut down
    stopper.join();
    close(signalFd);
    std::printf("camres_service: stopped\n");
    return 0;
}
