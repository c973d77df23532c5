// Attack on the reference service's encoder-client slots (scripts/attacks/): eight processes
// open a client each and then sit idle; a ninth process must be refused at once, and must get
// a slot once the idlest holder has been idle for the reclaim bound, not much later. Exits 0
// when the service holds. Not part of the test suite: it waits out the bound.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ExampleCameraResource.h"

namespace {

using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int32_t openClient(const std::string& instance) {
    const ::android::sp<IHwCameraResourceService> service =
        IHwCameraResourceService::getService(instance);
    if (service == nullptr) return 1;
    const auto r = service->jpegOpenClient(64, 64);
    return r.isOk() ? static_cast<int32_t>(r) : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
        return 2;
    }
    const std::string instance = argv[1];
    const int holders = static_cast<int>(camres_example::kMaxJpegClients);
    const double bound = camres_example::ExampleCameraResource::kJpegClientIdleReclaimMs / 1000.0;

    // Each holder reports its open on `report` and then waits for `hold` to close.
    int report[2];
    int hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) return 2;
    std::vector<pid_t> pids;
    for (int i = 0; i < holders; ++i) {
        const pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            close(report[0]);
            close(hold[1]);
            const int32_t rc = openClient(instance);
            (void)!write(report[1], &rc, sizeof rc);
            char byte;
            while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(report[1]);
    close(hold[0]);
    int failures = 0;
    for (int i = 0; i < holders; ++i) {
        int32_t rc = 1;
        if (read(report[0], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc) || rc != 0) {
            std::fprintf(stderr, "idle openers: a holder's open answered %d\n", rc);
            ++failures;
        }
    }
    const double opened = nowSeconds();

    int verdict = 0;
    if (failures != 0) {
        verdict = 1;
    } else {
        const int32_t first = openClient(instance);
        if (first != camres_example::kTooManyClients) {
            std::fprintf(stderr,
                         "idle openers: with eight idle holders a new caller got %d, not %d\n",
                         first, camres_example::kTooManyClients);
            verdict = 1;
        }
        // The slot must come free at the bound; the last holder opened just before `opened`.
        const double giveUp = opened + bound + 5;
        int32_t rc = first;
        while (verdict == 0 && rc == camres_example::kTooManyClients && nowSeconds() < giveUp) {
            usleep(200 * 1000);
            rc = openClient(instance);
        }
        const double waited = nowSeconds() - opened;
        if (verdict == 0 && rc != camres_example::kOk) {
            std::fprintf(stderr, "idle openers: after %.1f s a new caller still got %d\n", waited,
                         rc);
            verdict = 1;
        } else if (verdict == 0 && waited < bound - 1) {
            std::fprintf(stderr, "idle openers: a live holder lost its slot after %.1f s\n",
                         waited);
            verdict = 1;
        } else if (verdict == 0) {
            std::printf("idle openers: refused at first, a slot after %.1f s (bound %.0f s)\n",
                        waited, bound);
        }
    }
    close(hold[1]);
    for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    return verdict;
}
