// What the passthrough wrapper adds to a call: each benchmark through the wrapper has a direct
// call to the implementation beside it, with tracing off and on; "allocs" counts heap
// allocations per call.
#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <hwhost/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>

#include "CountingAllocator.h"

namespace {

namespace v1 = ::vendor::velto::hardware::camera::camResource::V1_0;
using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::Void;

// Measures what BsHwCameraResourceService adds around an implementation by calling three methods
// on the bare object and on the wrapper, with the HAL trace tag off and on. In each benchmark
// setUp switches tracing and labels the run, target() picks the object, and the timed loop sits
// between a reading of the allocation counter and reportAllocations, which turns the difference
// into a count per call. The wrapper holds the same Impl that the direct runs call, so the gap
// between the two is the wrapper's own cost.
struct Impl : v1::IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override { return outFormat > 0; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 1; }
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        return static_cast<int32_t>(value);
    }
    Return<void> jpegencode(const v1::HwJpegEncoderConfig& config, jpegencode_cb cb) override {
        cb(config.data[0], 0);
        return Void();
    }
    Return<int32_t> copybit(const v1::HwCopybitParam& param) override { return param.data[0]; }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        return static_cast<int32_t>(value1 + value2);
    }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

sp<v1::IHwCameraResourceService> target(bool throughWrapper) {
    static const sp<v1::IHwCameraResourceService> impl = new Impl();
    static const sp<v1::IHwCameraResourceService> wrapper = new v1::BsHwCameraResourceService(impl);
    return throughWrapper ? wrapper : impl;
}

// Arguments: 0 direct / 1 wrapper, then 0 tracing off / 1 tracing on.
void setUp(benchmark::State& state, const char* what) {
    // Sets the tags in both cases, so a run does not depend on what the one before it left behind.
    hwhost::setTraceTags(state.range(1) != 0 ? ATRACE_TAG_HAL : 0);
    state.SetLabel(std::string(state.range(0) != 0 ? "wrapper " : "direct ") + what +
                   (state.range(1) != 0 ? ", tracing on" : ", tracing off"));
}

void reportAllocations(benchmark::State& state, uint64_t before) {
    // kAvgIterations divides by the number of iterations: 2000 allocations over 1000 calls are
    // reported as 2.
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(camres_test::allocationsSoFar() - before),
                                                  benchmark::Counter::kAvgIterations);
    hwhost::setTraceTags(0);
}

void BM_Copybit(benchmark::State& state) {
    setUp(state, "copybit");
    sp<v1::IHwCameraResourceService> service = target(state.range(0) != 0);
    v1::HwCopybitParam param{};
    // Read after setUp and target(), so the label's string and the first construction of the
    // objects are not counted.
    const uint64_t before = camres_test::allocationsSoFar();
    for (auto _ : state) {
        v1::IHwCameraResourceService* s = service.get();
        // Makes the pointer opaque to the compiler on each pass, so it cannot work out the
        // object's type and turn the virtual call into a direct or inlined one.
        benchmark::DoNotOptimize(s);
        Return<int32_t> result = s->copybit(param);
        benchmark::DoNotOptimize(result.isOk());
    }
    reportAllocations(state, before);
}

void BM_GetCopybitOutUsage(benchmark::State& state) {
    setUp(state, "getCopybitOutUsage");
    sp<v1::IHwCameraResourceService> service = target(state.range(0) != 0);
    uint32_t value = 7;
    const uint64_t before = camres_test::allocationsSoFar();
    for (auto _ : state) {
        v1::IHwCameraResourceService* s = service.get();
        benchmark::DoNotOptimize(s);
        // Hides the argument as well; otherwise the compiler could treat it as the constant 7.
        benchmark::DoNotOptimize(value);
        const int32_t usage = s->getCopybitOutUsage(value);
        benchmark::DoNotOptimize(usage);
    }
    reportAllocations(state, before);
}

// The caller's callback captures one pointer, as a caller keeping to the small buffer would.
void BM_Jpegencode(benchmark::State& state) {
    setUp(state, "jpegencode");
    sp<v1::IHwCameraResourceService> service = target(state.range(0) != 0);
    v1::HwJpegEncoderConfig config{};
    uint64_t sum = 0;
    const uint64_t before = camres_test::allocationsSoFar();
    for (auto _ : state) {
        v1::IHwCameraResourceService* s = service.get();
        benchmark::DoNotOptimize(s);
        Return<void> result =
            s->jpegencode(config, [p = &sum](uint64_t size, int32_t) { *p += size; });
        benchmark::DoNotOptimize(result.isOk());
    }
    // The config is zeroed, so the callback adds 0 each time; using the sum here keeps those
    // additions from being optimised away.
    benchmark::DoNotOptimize(sum);
    reportAllocations(state, before);
}

// Four runs per method. The first list feeds range(0), the route, and the second range(1),
// tracing: BM_Copybit/1/0 is the wrapper with tracing off.
BENCHMARK(BM_Copybit)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_GetCopybitOutUsage)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_Jpegencode)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
