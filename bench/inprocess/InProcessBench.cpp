// What an in-process call through the proxy and the stub costs, against a direct virtual call
// on the same implementation measured in the same run; prints both and their ratio.
#include <benchmark/benchmark.h>
#include <cutils/native_handle.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Times three service methods, each reached by a direct virtual call and through a proxy on a stub
// around the same object, all in one process. The benchmark argument picks the route: target()
// returns the implementation for 0 and the proxy for 1, so both variants end in the same nearly
// empty bodies. RatioReporter stores the time of each run while the usual console table is
// printed, and main prints the ratios from it once the runs are over.
struct QuietService : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t f) override { return f > 0; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 17; }
    Return<int32_t> getCopybitOutUsage(uint32_t v) override { return static_cast<int32_t>(v); }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        cb(1000, 0);
        return {};
    }
    Return<int32_t> copybit(const HwCopybitParam& p) override { return p.data[0]; }
    Return<int32_t> jpegOpenClient(uint32_t a, uint32_t b) override {
        return static_cast<int32_t>(a + b);
    }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

// `direct` is the implementation itself; `proxied` reaches it through a proxy on its stub.
sp<IHwCameraResourceService> target(bool proxied) {
    static sp<IHwCameraResourceService> direct = new QuietService();
    // The stub wraps the very object `direct` holds, so `direct` has to be initialised first. Both
    // are built on the first call, which the benchmarks make before their timed loops, so
    // construction is not measured.
    static sp<IHwCameraResourceService> proxy =
        new BpHwHwCameraResourceService(sp<IBinder>(new BnHwHwCameraResourceService(direct)));
    return proxied ? proxy : direct;
}

void BM_GetCopybitOutUsage(benchmark::State& state) {
    sp<IHwCameraResourceService> service = target(state.range(0) != 0);
    uint32_t value = 3;
    for (auto _ : state) {
        int32_t usage = service->getCopybitOutUsage(value);
        // Keeps the result in use, so the compiler cannot drop the call it came from.
        benchmark::DoNotOptimize(usage);
    }
}
BENCHMARK(BM_GetCopybitOutUsage)->ArgName("proxied")->Arg(0)->Arg(1);

void BM_Copybit(benchmark::State& state) {
    sp<IHwCameraResourceService> service = target(state.range(0) != 0);
    // Zero descriptors and one int each, so freeing the handles with native_handle_delete is
    // enough: there is nothing to close.
    native_handle_t* h1 = native_handle_create(0, 1);
    native_handle_t* h2 = native_handle_create(0, 1);
    HwCopybitParam param{};
    param.handle1 = h1;
    param.handle2 = h2;
    for (auto _ : state) {
        int32_t result = service->copybit(param);
        benchmark::DoNotOptimize(result);
    }
    native_handle_delete(h1);
    native_handle_delete(h2);
}
BENCHMARK(BM_Copybit)->ArgName("proxied")->Arg(0)->Arg(1);

void BM_Jpegencode(benchmark::State& state) {
    sp<IHwCameraResourceService> service = target(state.range(0) != 0);
    HwJpegEncoderConfig config{};
    uint64_t size = 0;
    for (auto _ : state) {
        // QuietService passes 1000 to the callback, which stores it through the captured pointer.
        // The status is checked on every pass, so a failed call is not timed as a fast one.
        service->jpegencode(config, [s = &size](uint64_t encoded, int32_t) { *s = encoded; })
            .assertOk();
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_Jpegencode)->ArgName("proxied")->Arg(0)->Arg(1);

// Keeps each run's time per call so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as a mean over repetitions are left out. With repetitions, each run
            // overwrites the one before, so the last one counts.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                mNanos[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    void printRatios() const {
        std::printf("\nin-process call through proxy and stub vs direct virtual call\n");
        for (const char* name : {"BM_GetCopybitOutUsage", "BM_Copybit", "BM_Jpegencode"}) {
            const auto direct = mNanos.find(std::string(name) + "/proxied:0");
            const auto proxied = mNanos.find(std::string(name) + "/proxied:1");
            // A filter on the command line can leave out one of the two variants; that method then
            // gets no line. With 2.0 ns direct and 300.0 ns proxied the ratio printed is 150.0.
            if (direct == mNanos.end() || proxied == mNanos.end() || direct->second <= 0) continue;
            std::printf("  %-22s direct %8.1f ns  proxied %8.1f ns  ratio %6.1f\n", name,
                        direct->second, proxied->second, proxied->second / direct->second);
        }
    }

  private:
    std::map<std::string, double> mNanos;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // The reporter passed here replaces the default one, which is why ReportRuns forwards to
    // ConsoleReporter first.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
