// Median and 99th percentile of a scalar cross-process call and of the raw socket round trip
// of the same run, as ratios, and the CPU both processes spend per call and per idle second.
// The service gets this process's HWBINDER_LOW_LATENCY, so one run measures one mode.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hwhost/Settings.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include "RawPingPong.h"

// Spawns a service process, then alternates blocks of scalar calls to it with blocks of raw round
// trips on a socket pair whose far end the service inherits. Client and service meet in a private
// runtime directory under /tmp, set in this process's settings before the lookup and handed to the
// child in its environment and arguments. The samples of each kind go through percentile() at the
// end, while cpuSeconds() is read for both processes around each call block and around one idle
// second. The exit path drops the client, ends the service and only then removes the directory.
extern char** environ;

namespace {

using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

constexpr int kRounds = 20;          // alternating blocks, so drift hits both alike
// 20 rounds of 5000 give 100000 samples of each kind, so 1000 of them lie above the 99th
// percentile.
constexpr int kCallsPerBlock = 5000;

// utime + stime of `pid`, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    const std::string text(buf, static_cast<size_t>(n));
    // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one. In "12 (a b) S" that is index 7, and 7 + 2 lands on the S.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t end = text.find(' ', at);
        // For the last field `end` is npos; substr then cuts the huge count to what is left, and
        // the loop stops after storing it.
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Fields 14 and 15 of the file; the list starts at field 3.
    if (fields.size() < 13) return 0;
    // Index 11 is field 14 (14 - 3) and index 12 is field 15. Both count clock ticks: 150 + 50
    // ticks at 100 a second give 2.0 seconds.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes a copy, so sorting leaves the caller's samples in order. The rank is rounded down: for
// five samples 0.5 gives index 2 and 0.99 gives index 3 (3.96). `v` must not be empty, as size() -
// 1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    char base[] = "/tmp/camres-llbench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    const std::string rt = std::string(base) + "/rt";
    // Starts from the current settings, so lowLatency keeps its value and can be passed on to the
    // child below.
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = rt;
    s.getServiceTimeoutMs = 30000;
    s.passthroughPath.clear();
    hwhost::setSettings(s);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    // Moves the descriptor to 100 or above, clear of 3 and 4, the numbers the spawn actions fill
    // in the child. Otherwise one dup2 could overwrite the source of the other. The copies made by
    // dup2 lose close-on-exec and so survive into the service.
    const int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, 100);
    close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
    // The service writes its payload sink's address here; this benchmark has no use for it.
    int sinkPipe[2];
    if (pipe2(sinkPipe, O_CLOEXEC) != 0) return 1;
    const int sinkEnd = fcntl(sinkPipe[1], F_DUPFD_CLOEXEC, 101);
    close(sinkPipe[1]);
    posix_spawn_file_actions_adddup2(&actions, sinkEnd, 4);
    std::vector<std::string> env;
    // Drops inherited HWBINDER_ variables, so the two added below are the only ones the service
    // sees.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
    }
    env.push_back("HWBINDER_RUNTIME_DIR=" + rt);
    env.push_back(std::string("HWBINDER_LOW_LATENCY=") + (s.lowLatency ? "1" : "0"));
    std::vector<char*> envp;
    // These pointers lead into the strings of `env`, which must not change from here until the
    // spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string instance = "llbench-" + std::to_string(getpid());
    std::string exe = CAMRES_BENCH_SERVICE, inst = instance, threads = "4", sockets = "1";
    std::string dirArg = rt;
    char* argv[] = {exe.data(), inst.data(), threads.data(), sockets.data(), dirArg.data(), nullptr};
    pid_t service = -1;
    if (posix_spawn(&service, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    // With these copies closed, this process no longer holds the service's end of the socket. If
    // the service dies, a raw round trip then fails instead of waiting forever.
    close(childEnd);
    close(sinkEnd);

    int status = 1;
    ::android::sp<IHwCameraResourceService> client = IHwCameraResourceService::getService(instance, false);
    if (client != nullptr) {
        // The raw request is as long as the call's and asks for a reply as long as its reply.
        const std::vector<uint8_t> request = camres_bench::rawRequest(96, 64);
        std::vector<uint8_t> reply(camres_bench::kMaxRawMessage);
        std::vector<double> calls, raws;
        calls.reserve(kRounds * kCallsPerBlock);
        raws.reserve(kRounds * kCallsPerBlock);
        // Untimed calls first, so the cost of the first ones stays out of the samples.
        for (int i = 0; i < 2000; ++i) (void)static_cast<int32_t>(client->getCopybitDefaultOutFormat());
        double callCpu = 0;
        bool ok = true;
        for (int round = 0; round < kRounds && ok; ++round) {
            // CPU time is taken around the call block alone, so the raw block adds nothing to it.
            // A total of 1.5 s over the 100000 calls prints as 15.00 us per call.
            const double before = cpuSeconds(getpid()) + cpuSeconds(service);
            for (int i = 0; i < kCallsPerBlock; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                const auto r = client->getCopybitDefaultOutFormat();
                const auto t1 = std::chrono::steady_clock::now();
                // A wrong value counts as a failure just like a transport error. isOk() is tested
                // first, so the value is read only from a successful result. The round still runs
                // to its end; the outer loop then stops.
                if (!r.isOk() || static_cast<int32_t>(r) != 17) ok = false;
                calls.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
            }
            callCpu += cpuSeconds(getpid()) + cpuSeconds(service) - before;
            for (int i = 0; i < kCallsPerBlock; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!camres_bench::rawRoundTrip(pair[0], request, nullptr, 0, &reply)) ok = false;
                const auto t1 = std::chrono::steady_clock::now();
                raws.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
            }
        }
        // Idle: a call, then a second of nothing; polling must have stopped long before.
        (void)static_cast<int32_t>(client->getCopybitDefaultOutFormat());
        // Read right after a call, so whatever either process still burns afterwards lands in the
        // idle figure. At 100 ticks a second, one tick shows as 10.0 ms.
        const double idleBefore = cpuSeconds(getpid()) + cpuSeconds(service);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double idleCpu = cpuSeconds(getpid()) + cpuSeconds(service) - idleBefore;
        if (ok) {
            const double cm = percentile(calls, 0.5), c99 = percentile(calls, 0.99);
            const double rm = percentile(raws, 0.5), r99 = percentile(raws, 0.99);
            std::printf("low-latency mode: %s, %d cores\n", s.lowLatency ? "on" : "off",
                        static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
            std::printf("getCopybitDefaultOutFormat median %8.0f ns  p99 %8.0f ns\n", cm, c99);
            std::printf("raw socket round trip      median %8.0f ns  p99 %8.0f ns\n", rm, r99);
            std::printf("ratio                      median %8.3f     p99 %8.3f\n", cm / rm, c99 / r99);
            std::printf("CPU of both processes: %.2f us per call, %.1f ms per idle second\n",
                        callCpu * 1e6 / (kRounds * kCallsPerBlock), idleCpu * 1e3);
            status = 0;
        } else {
            std::fprintf(stderr, "lowlatency_bench: a call failed\n");
        }
    } else {
        std::fprintf(stderr, "lowlatency_bench: the service did not come up\n");
    }
    client.clear();
    close(pair[0]);
    close(sinkPipe[0]);
    kill(service, SIGTERM);
    // Waiting for the service to end before the cleanup means it cannot add files to the directory
    // while it is being removed.
    waitpid(service, nullptr, 0);
    // FTW_DEPTH visits the contents before their directory, which remove() needs, since it fails
    // on a directory that is not empty. FTW_PHYS does not follow symbolic links, so nothing
    // outside the tree is deleted.
    nftw(
        base, [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return status;
}
