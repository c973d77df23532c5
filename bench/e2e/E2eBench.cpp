// Cross-process calls against a raw socket ping-pong of the same bytes and descriptors
// between the same two processes, with 1, 2 and 4 client threads; prints the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Settings.h>
#include <hwhost/TransportWire.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MemfdHandle.h"
#include "RawPingPong.h"

extern char** environ;

namespace {

using ::android::sp;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Sets the number of raw sockets and of the service's binder threads. No benchmark may ask for
// more threads than this, since each one indexes rawSockets by its thread number.
constexpr int kMaxClientThreads = 4;

// Filled by main before the benchmarks run and only read by their threads, which is why it needs
// no lock.
struct Fixture {
    std::string base;
    pid_t servicePid = -1;
    std::vector<int> rawSockets;
    sp<IHwCameraResourceService> client;
    camres_example::FdHandle src = camres_example::FdHandle::memfd("bench-src");
    camres_example::FdHandle dst = camres_example::FdHandle::memfd("bench-dst");
    HwCopybitParam param{};
    // Raw messages as long as the runtime's: header plus flattened parcel, each way.
    std::vector<uint8_t> defaultFormatRequest;
    std::vector<uint8_t> copybitRequest;
};
// Points at main's local. Registered benchmark functions receive nothing but their State, so they
// reach the fixture through here.
Fixture* gFixture = nullptr;

// Descriptors are left out of the size, because they travel beside the bytes as ancillary data.
size_t wireSize(const Parcel& parcel) {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    if (hwhost::ParcelWire::flatten(parcel, &bytes, &fds) != ::android::OK) return 0;
    return sizeof(hwhost::WireHeader) + bytes.size();
}

// The same byte counts a call of `writeArgs` sends and receives, as a raw request whose
// head asks the echo server for a reply of the reply's size.
template <typename WriteArgs>
std::vector<uint8_t> rawRequestLike(WriteArgs writeArgs) {
    Parcel request;
    (void)request.writeInterfaceToken(IHwCameraResourceService::descriptor);
    writeArgs(request);
    // Both measured methods return one int32_t, so a status and an integer have the size of either
    // reply. A method with other results would need its own reply here.
    Parcel reply;
    (void)::android::hardware::writeToParcel(Status::ok(), &reply);
    (void)reply.writeInt32(0);
    std::vector<uint8_t> raw(wireSize(request), 0xA5);
    const uint32_t replySize = static_cast<uint32_t>(wireSize(reply));
    std::memcpy(raw.data(), &replySize, sizeof(replySize));
    return raw;
}

void BM_Call_getCopybitDefaultOutFormat(benchmark::State& state) {
    for (auto _ : state) {
        const Return<int32_t> r = gFixture->client->getCopybitDefaultOutFormat();
        // Must come before the conversion below: HIDL aborts the process when a failed Return is
        // converted to its value.
        if (!r.isOk()) {
            state.SkipWithError(r.description().c_str());
            break;
        }
        benchmark::DoNotOptimize(static_cast<int32_t>(r));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Raw_getCopybitDefaultOutFormat(benchmark::State& state) {
    // One socket per thread, so no thread can take a reply meant for another.
    const int sock = gFixture->rawSockets[static_cast<size_t>(state.thread_index())];
    // Allocated before the loop to keep this large buffer out of the timing.
    std::vector<uint8_t> reply(camres_bench::kMaxRawMessage);
    for (auto _ : state) {
        if (!camres_bench::rawRoundTrip(sock, gFixture->defaultFormatRequest, nullptr, 0, &reply)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Call_copybit(benchmark::State& state) {
    for (auto _ : state) {
        const Return<int32_t> r = gFixture->client->copybit(gFixture->param);
        if (!r.isOk()) {
            state.SkipWithError(r.description().c_str());
            break;
        }
        benchmark::DoNotOptimize(static_cast<int32_t>(r));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Raw_copybit(benchmark::State& state) {
    const int sock = gFixture->rawSockets[static_cast<size_t>(state.thread_index())];
    // The same descriptors that param carries as handles. Sending duplicates them into the
    // receiver, so ours stay open and serve every iteration.
    const int fds[2] = {gFixture->src.fd(), gFixture->dst.fd()};
    std::vector<uint8_t> reply(camres_bench::kMaxRawMessage);
    for (auto _ : state) {
        if (!camres_bench::rawRoundTrip(sock, gFixture->copybitRequest, fds, 2, &reply)) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each call right beside its baseline, so that drift in the machine's load hits both alike.
BENCHMARK(BM_Call_getCopybitDefaultOutFormat)->Threads(1)->UseRealTime();
// Real time matters here: a client thread sleeps while the other process works, and its CPU time
// would leave that wait out.
BENCHMARK(BM_Raw_getCopybitDefaultOutFormat)->Threads(1)->UseRealTime();
BENCHMARK(BM_Call_getCopybitDefaultOutFormat)->Threads(2)->UseRealTime();
BENCHMARK(BM_Raw_getCopybitDefaultOutFormat)->Threads(2)->UseRealTime();
BENCHMARK(BM_Call_getCopybitDefaultOutFormat)->Threads(4)->UseRealTime();
BENCHMARK(BM_Raw_getCopybitDefaultOutFormat)->Threads(4)->UseRealTime();
BENCHMARK(BM_Call_copybit)->Threads(1)->UseRealTime();
BENCHMARK(BM_Raw_copybit)->Threads(1)->UseRealTime();
BENCHMARK(BM_Call_copybit)->Threads(2)->UseRealTime();
BENCHMARK(BM_Raw_copybit)->Threads(2)->UseRealTime();
BENCHMARK(BM_Call_copybit)->Threads(4)->UseRealTime();
BENCHMARK(BM_Raw_copybit)->Threads(4)->UseRealTime();

// Keeps each run's real time per call (the median when repeated) so the ratios can be
// printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Without a terminal the options are off, which keeps colour codes out of redirected output.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // The run name carries no aggregate suffix, so a median and the single runs behind it
            // share one key.
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                mNsPerCall[name] = run.GetAdjustedRealTime();
                mFromMedian.insert(name);
            } else if (run.run_type == Run::RT_Iteration && mFromMedian.count(name) == 0) {
                mNsPerCall[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void printRatios() const {
        std::printf("\nratio of each call to the raw ping-pong of the same bytes (aim: <= 1.25)\n");
        for (const auto& [name, ns] : mNsPerCall) {
            if (name.rfind("BM_Call_", 0) != 0) continue;
            // Drops the 8 characters of "BM_Call_" and keeps the rest, thread count included:
            // BM_Call_copybit/real_time/threads:2 is paired with
            // BM_Raw_copybit/real_time/threads:2.
            const auto raw = mNsPerCall.find("BM_Raw_" + name.substr(8));
            // The baseline is absent when a filter left it out or its run failed; such a call gets
            // no line.
            if (raw == mNsPerCall.end() || raw->second <= 0) continue;
            // For example, 5000 ns against 4000 ns raw prints 1.25, just within the aim.
            std::printf("  %-48s %9.0f ns vs %9.0f ns raw: %.2f\n", name.c_str(), ns, raw->second,
                        ns / raw->second);
        }
    }

  private:
    std::map<std::string, double> mNsPerCall;
    std::set<std::string> mFromMedian;
};

// Starts the service process with one raw socket per client thread at descriptors 3 and up.
bool startService(Fixture* f, const std::string& instance) {
    std::vector<int> childEnds;
    for (int i = 0; i < kMaxClientThreads; ++i) {
        int pair[2];
        // Close-on-exec keeps the client's ends out of the service. If it inherited them, its echo
        // threads would not see the peer go when the client closes.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        f->rawSockets.push_back(pair[0]);
        // Above every dup2 target, so no source is overwritten before it is moved.
        childEnds.push_back(fcntl(pair[1], F_DUPFD_CLOEXEC, 100));
        close(pair[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so 3 to 6 survive the exec while the sources at 100
    // and up are closed by it.
    for (int i = 0; i < kMaxClientThreads; ++i)
        posix_spawn_file_actions_adddup2(&actions, childEnds[i], 3 + i);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The parent's own settings with this prefix (9 characters) are dropped, so the service
        // gets just the one added below.
        if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
    }
    // Must name the same directory as runtimeDir in main, which is the client's side of it.
    env.push_back("HWBINDER_RUNTIME_DIR=" + f->base + "/rt");
    std::vector<char*> envp;
    // Pointers into env's strings, taken once env is complete: a later push_back could move the
    // strings and leave these dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = CAMRES_BENCH_SERVICE;
    std::string instanceArg = instance;
    std::string threads = std::to_string(kMaxClientThreads);
    std::string sockets = std::to_string(kMaxClientThreads);
    char* argv[] = {exe.data(), instanceArg.data(), threads.data(), sockets.data(), nullptr};
    // Returns an error number instead of setting errno. Success means that the process started,
    // not that it has registered; getService in main does the waiting.
    const int err = posix_spawn(&f->servicePid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With these copies closed, the service holds the sole other ends, so its death ends a blocked
    // recv here.
    for (int fd : childEnds) close(fd);
    return err == 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    gFixture = &fixture;
    // A writable array, since mkdtemp replaces the X's in place.
    char base[] = "/tmp/camres-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    fixture.base = base;
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = fixture.base + "/rt";
    s.getServiceTimeoutMs = 30000;
    s.passthroughPath.clear();
    // Has to precede getService, which is to use this directory and the 30 second timeout.
    hwhost::setSettings(s);

    // The process id keeps the names of concurrent runs apart.
    const std::string instance = "bench-" + std::to_string(getpid());
    int status = 1;
    if (startService(&fixture, instance)) {
        fixture.client = IHwCameraResourceService::getService(instance, false);
    }
    if (fixture.client != nullptr && fixture.src.ok() && fixture.dst.ok()) {
        // The handles go in before the copybit request is built, because its lambda flattens this
        // very param.
        fixture.param.handle1 = fixture.src.handle();
        fixture.param.handle2 = fixture.dst.handle();
        fixture.defaultFormatRequest = rawRequestLike([](Parcel&) {});
        fixture.copybitRequest = rawRequestLike([&](Parcel& p) {
            // Receives the index of the written buffer, which the embedded write needs to tie the
            // handles to it; hence the order of the two calls.
            size_t parent = 0;
            (void)p.writeBuffer(&fixture.param, sizeof(fixture.param), &parent);
            (void)writeEmbeddedToParcel(fixture.param, &p, parent, 0);
        });
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.printRatios();
        status = 0;
    } else {
        std::fprintf(stderr, "e2e_bench: the service did not come up\n");
    }

    // The proxy is released while the service is still alive.
    fixture.client.clear();
    for (int fd : fixture.rawSockets) close(fd);
    // The pid stays -1 if nothing was started, and kill(-1) would signal every process we may
    // signal.
    if (fixture.servicePid > 0) {
        kill(fixture.servicePid, SIGTERM);
        // Reaps the child, and makes sure it has gone before its runtime directory is removed.
        waitpid(fixture.servicePid, nullptr, 0);
    }
    // Depth first, so each directory is empty when remove() reaches it; symbolic links are removed
    // themselves, not followed.
    nftw(
        fixture.base.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    benchmark::Shutdown();
    return status;
}
