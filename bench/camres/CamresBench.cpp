// The whole benchmark table from one run: in-process calls against a direct virtual call,
// cross-process calls and payloads against a raw socket transfer of the same bytes, packets
// and descriptors between the same two processes, and throughput with several client threads.
// Every row's repetitions are shuffled among the others', so drift in the machine's load hits
// a row and its floor alike; the table shows the median over repetitions.
#include <benchmark/benchmark.h>
#include <cutils/trace.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <ftw.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <hwhost/Endpoint.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Recording.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <hwhost/TransportWire.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CountingAllocator.h"
#include "MallocCounter.h"
#include "MemfdHandle.h"
#include "QuietService.h"
#include "RawPingPong.h"
#include "Samples.h"

// Runs as a parent that starts three service processes, connects to them, runs the registered
// loops and prints one table. main fills a Fixture and publishes it through gFixture before any
// loop runs; the cross-process loops then only read it. The loops report named counters,
// TableReporter collects these under each run's name, and tableRows pairs the names into row and
// floor, so a registration and its table row must agree on the full spelling. Raw requests take
// their lengths from flattened parcels, so both sides of a ratio move messages of one size.
// Started with a private flag, the same executable is a busy loop instead.
extern char** environ;

namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using camres_bench::Samples;
using camres_bench::timedLoop;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Gives the main service its number of raw sockets and, plus one, each service its binder threads:
// 8 sockets and 9 threads. rawCall indexes the sockets by thread index, so a higher thread count
// in clientThreads needs this raised first.
constexpr int kMaxClientThreads = 8;
// The sink's onTransact does not look at its code, so changing this value needs no change in the
// service.
constexpr uint32_t kPayloadCode = 1;
// In-process calls take a few nanoseconds: each sample is the mean of this many.
constexpr size_t kInProcessBatch = 64;

// ---------------------------------------------------------------------------------------------
// In-process rows.

enum Path : int64_t { kDirect = 0, kPassthrough = 1, kProxyStub = 2 };

// The function-local statics are built on the first call and hold their references until the
// process exits, so the raw pointer returned needs no reference of its own. All three paths end in
// the same quiet service and differ only in the layers before it. A path other than 1 or 2 gets
// the direct object.
IHwCameraResourceService* inProcessTarget(int64_t path) {
    static const sp<IHwCameraResourceService> direct = camres_bench::quietService();
    static const sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(direct);
    // The proxy gets the stub object itself as its remote binder, so a call goes through parcels
    // on both sides without leaving the process.
    static const sp<IHwCameraResourceService> proxy =
        new BpHwHwCameraResourceService(sp<IBinder>(new BnHwHwCameraResourceService(direct)));
    switch (path) {
        case kPassthrough:
            return wrapper.get();
        case kProxyStub:
            return proxy.get();
        default:
            return direct.get();
    }
}

// Arguments: the path, then 1 for tracing on (the HAL tag) or 0 for off.
template <typename Call>
void inProcessLoop(benchmark::State& state, Call&& call) {
    hwhost::setTraceTags(state.range(1) != 0 ? ATRACE_TAG_HAL : 0);
    Samples samples(kInProcessBatch);
    IHwCameraResourceService* service = inProcessTarget(state.range(0));
    uint64_t allocations = 0;
    {
        // Opened after the target and the samples exist, so that building them is not charged to
        // the calls, and read before the scope ends.
        camres_test::ThisThreadAllocations counted;
        timedLoop(state, samples, [&] {
            IHwCameraResourceService* s = service;
            benchmark::DoNotOptimize(s);  // no devirtualizing the direct call
            return call(s);
        });
        allocations = counted.count();
    }
    // kAvgIterations makes the library divide the total by the iteration count: 320 allocations
    // over 64 iterations are reported as 5.
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    // The repetitions are interleaved at random and the cross-process rows do not set the tags
    // themselves, so a row with tracing on has to switch it off for whichever row comes next.
    hwhost::setTraceTags(0);
}

// The argument is hidden from the optimizer before the call and the result after it, so the direct
// path cannot be folded into a constant or dropped. The lambda's return value tells timedLoop
// whether the call succeeded.
void BM_InProcess_scalar(benchmark::State& state) {
    uint32_t value = 7;
    inProcessLoop(state, [&](IHwCameraResourceService* s) {
        benchmark::DoNotOptimize(value);
        const Return<int32_t> r = s->getCopybitOutUsage(value);
        const bool ok = r.isOk();
        benchmark::DoNotOptimize(static_cast<int32_t>(r));
        return ok;
    });
}

// The callback adds through a pointer to sum, which is declared outside the loop and so outlives
// each call. Passing sum to DoNotOptimize keeps the callback's work from being removed.
void BM_InProcess_jpegencode(benchmark::State& state) {
    HwJpegEncoderConfig config{};
    uint64_t sum = 0;
    inProcessLoop(state, [&](IHwCameraResourceService* s) {
        // One pointer captured, as a caller keeping to std::function's inline buffer does.
        const Return<void> r =
            s->jpegencode(config, [p = &sum](uint64_t size, int32_t) { *p += size; });
        benchmark::DoNotOptimize(sum);
        return r.isOk();
    });
}

void BM_InProcess_copybit(benchmark::State& state) {
    // No descriptors and one int each, so this row covers marshalling two handles without passing
    // descriptors; the cross-process copybit rows use memfds. native_handle_delete frees only the
    // handle and closes nothing, which is enough with no descriptors inside.
    native_handle_t* h1 = native_handle_create(0, 1);
    native_handle_t* h2 = native_handle_create(0, 1);
    HwCopybitParam param{};
    param.handle1 = h1;
    param.handle2 = h2;
    inProcessLoop(state, [&](IHwCameraResourceService* s) {
        const Return<int32_t> r = s->copybit(param);
        const bool ok = r.isOk();
        benchmark::DoNotOptimize(static_cast<int32_t>(r));
        return ok;
    });
    native_handle_delete(h1);
    native_handle_delete(h2);
}

// The arguments become part of the run's name in order, path then tracing: BM_InProcess_scalar/1/0
// is the passthrough wrapper with tracing off. tableRows writes these numbers out by hand, so
// changing the Path values means changing the names there.
BENCHMARK(BM_InProcess_scalar)
    ->Args({kDirect, 0})
    ->Args({kPassthrough, 0})
    ->Args({kPassthrough, 1})
    ->Args({kProxyStub, 0});
BENCHMARK(BM_InProcess_jpegencode)
    ->Args({kDirect, 0})
    ->Args({kPassthrough, 0})
    ->Args({kProxyStub, 0});
BENCHMARK(BM_InProcess_copybit)->Args({kDirect, 0})->Args({kProxyStub, 0});

// ---------------------------------------------------------------------------------------------
// Cross-process rows.

// The allocations of a service process, read from a word it shares with us.
struct SharedCount {
    // Mapped by startService from the memfd below and added to by the service through its own
    // mapping of the same memory. It is null until that mapping succeeds, and crossProcessLoop
    // loads it unchecked, so a loop may run only after its service has started.
    std::atomic<uint64_t>* word = nullptr;
    // The service gets a duplicate of this descriptor and closes it once it has mapped the word;
    // the mapping stays valid without it.
    int fd = -1;
};

// Filled by main before the benchmarks run. The loops take no lock, also with several client
// threads, because they leave the fields as they are and look the maps up with at(), which never
// inserts as operator[] would.
struct Fixture {
    std::string base;
    // This process's affinity mask when it started: the one-core rows pin to one CPU of it, and
    // the contended row loads each of its CPUs.
    cpu_set_t mask{};
    // The lowest CPU in mask, or -1 if the mask is empty. The one-core service receives the same
    // number through its environment.
    int oneCpu = -1;
    pid_t servicePid = -1;
    SharedCount serviceAllocs;
    SharedCount lowLatencyAllocs;
    // A third service pinned to oneCpu, with its raw socket and payload sink.
    pid_t oneCorePid = -1;
    SharedCount oneCoreAllocs;
    sp<IHwCameraResourceService> oneCoreClient;
    sp<IBinder> oneCoreSink;
    int oneCoreRaw = -1;
    // A second service with the low-latency mode on, and a client whose connection to it has
    // its rings.
    pid_t lowLatencyPid = -1;
    sp<IHwCameraResourceService> lowLatencyClient;
    // One socket per client thread, at the index of that thread. The service runs one echo thread
    // per socket, so the clients' requests and replies cannot mix.
    std::vector<int> rawSockets;
    sp<IHwCameraResourceService> client;
    sp<IBinder> sink;
    // These two memfds back both copybit rows: prepare puts their handles in param, and the raw
    // rows send their descriptors directly. param is declared after them and so is destroyed
    // first.
    camres_example::FdHandle src = camres_example::FdHandle::memfd("bench-src");
    camres_example::FdHandle dst = camres_example::FdHandle::memfd("bench-dst");
    HwCopybitParam param{};
    // Raw requests as long as the runtime's messages, each asking for a reply as long.
    std::vector<uint8_t> scalarRequest;
    std::vector<uint8_t> copybitRequest;
    // Both maps are keyed by the payload's size in bytes, the same number the payload rows get as
    // their argument. prepare has to fill every size main registers, because at() throws for a
    // missing key.
    std::map<int64_t, std::vector<uint8_t>> payloadRequests;
    std::map<int64_t, std::vector<uint8_t>> payloads;
};
// Points at a local of main, so it is valid only while main runs. The busy-loop child never sets
// it.
Fixture* gFixture = nullptr;

// Flattens the parcel only to measure it: the wire header plus the flattened bytes, with the
// descriptors gathered separately and not counted. 0 means the parcel cannot be flattened, which
// no real message can be confused with since the header alone is longer.
size_t wireSize(const Parcel& parcel) {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    if (hwhost::ParcelWire::flatten(parcel, &bytes, &fds) != ::android::OK) return 0;
    return sizeof(hwhost::WireHeader) + bytes.size();
}

template <typename WriteArgs>
size_t requestWireSize(WriteArgs writeArgs) {
    // The interface token comes first, as in the generated proxies, so the length includes the
    // interface's name and not just the arguments.
    Parcel request;
    (void)request.writeInterfaceToken(IHwCameraResourceService::descriptor);
    writeArgs(request);
    return wireSize(request);
}

// A status followed by one 32-bit value is the reply of a method returning int32_t. Both
// getCopybitDefaultOutFormat and copybit answer in that form, so prepare uses this one length for
// both raw requests.
size_t interfaceReplyWireSize() {
    Parcel reply;
    (void)::android::hardware::writeToParcel(Status::ok(), &reply);
    (void)reply.writeInt32(0);
    return wireSize(reply);
}

// The size goes before the buffer object because the sink reads them in that order and needs the
// size to ask for the buffer.
bool writePayload(Parcel& p, const std::vector<uint8_t>& bytes) {
    size_t handle = 0;
    return p.writeUint32(static_cast<uint32_t>(bytes.size())) == ::android::OK &&
           p.writeBuffer(bytes.data(), bytes.size(), &handle) == ::android::OK;
}

// The largest buffer object a transaction admits beside the word that gives its size.
size_t largestPayload() {
    // The search starts at the full transaction limit, which cannot fit together with the size
    // word, and lets writePayload and wireSize decide instead of computing the overhead here. The
    // first size that passes is the largest in steps of 8.
    std::vector<uint8_t> bytes(hwhost::kMaxTransactionBytes);
    while (!bytes.empty()) {
        Parcel p;
        if (writePayload(p, bytes) && wireSize(p) != 0) return bytes.size();
        // The limit has to be a multiple of 8, so that the size comes down to exactly 0 and the
        // loop can end.
        bytes.resize(bytes.size() - 8);
    }
    // main takes 0 as a failed setup and runs no benchmark.
    return 0;
}

// Allocations per call of a cross-process row, both processes counted: thread 0 reads both
// counts before and after the loop (the threads start and end their loops together), and the
// counter is summed over threads, so only thread 0 sets it.
template <typename Call>
void crossProcessLoop(benchmark::State& state, Samples& samples, const SharedCount& service,
                      Call&& call) {
    auto both = [&] { return camres_bench::processAllocations() + service.word->load(); };
    const uint64_t before = state.thread_index() == 0 ? both() : 0;
    timedLoop(state, samples, call, [&] {
        if (state.thread_index() != 0) return;
        // iterations() counts one thread's own loop, so it is multiplied by the thread count. With
        // 4 threads of 1000 iterations and 8000 new allocations in the two processes, the counter
        // is 8000 / 4000 = 2.
        const double calls = static_cast<double>(state.iterations()) * state.threads();
        state.counters["allocs_per_call"] =
            benchmark::Counter(calls > 0 ? static_cast<double>(both() - before) / calls : 0);
    });
}

// Pins the calling thread to one CPU while it lives.
class PinnedThread {
  public:
    // Saves the old mask first, so the destructor can give the thread its CPUs back; the library
    // runs single-threaded rows on the thread that goes on to run others. If the mask could not be
    // read, mOld stays empty and the kernel refuses it in the destructor, leaving the affinity as
    // it was. Callers must check ok() before measuring.
    explicit PinnedThread(int cpu) {
        mOk = pthread_getaffinity_np(pthread_self(), sizeof(mOld), &mOld) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        mOk = mOk && pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    }
    ~PinnedThread() { pthread_setaffinity_np(pthread_self(), sizeof(mOld), &mOld); }
    bool ok() const { return mOk; }

  private:
    cpu_set_t mOld{};
    bool mOk = false;
};

// main tests for this before it hands the arguments to the benchmark library, which would report
// it as unrecognized.
constexpr char kBusyLoopFlag[] = "--camres-busy-loop";

// One busy-loop process per CPU of the mask while it lives, each pinned to its CPU. They die
// with this process on every path: killed by pid here, and by their parent-death signal
// should we end any other way (they check that we still lived when they set it).
class BusyLoops {
  public:
    // Starts the children one after another and waits for a byte from each, so once ok() is true
    // every loop is already running on its CPU. On a failure the constructor returns with mOk
    // still false, and the destructor cleans up the children started so far.
    explicit BusyLoops(const cpu_set_t& mask) {
        const std::string parent = std::to_string(getpid());
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &mask)) continue;
            int ready[2];
            // Close-on-exec on both ends leaves the child just the copy that dup2 places at
            // descriptor 3.
            if (pipe2(ready, O_CLOEXEC) != 0) return;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
            std::string exe = "/proc/self/exe", flag = kBusyLoopFlag, cpuArg = std::to_string(cpu),
                        parentArg = parent;
            char* argv[] = {exe.data(), flag.data(), cpuArg.data(), parentArg.data(), nullptr};
            pid_t pid = -1;
            const int err = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            // With our copy of the write end closed, a child that exits before reporting makes the
            // read below return 0 instead of blocking forever.
            close(ready[1]);
            char byte = 0;
            const bool up = err == 0 && read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            // Recorded before up is tested, so that a child which started but never reported is
            // still killed and reaped.
            if (err == 0) mPids.push_back(pid);
            if (!up) return;
        }
        mOk = !mPids.empty();
    }
    ~BusyLoops() {
        // All are signalled before the first wait, so they stop together; the waits then reap them
        // and leave no zombies behind for the rest of the run.
        for (pid_t pid : mPids) kill(pid, SIGKILL);
        for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
    }
    bool ok() const { return mOk; }

  private:
    std::vector<pid_t> mPids;
    bool mOk = false;
};

// The order of the first two steps matters. If the parent dies after prctl, the signal ends this
// process; if it died before, no signal will come, but getppid no longer matches the pid from the
// command line and the process exits by itself.
[[noreturn]] void busyLoop(int cpu, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(1);
    const char byte = 1;
    // Sent only after the pinning succeeded, so the parent can take the byte as proof that this
    // CPU is about to be loaded.
    if (write(3, &byte, 1) != 1) _exit(1);
    close(3);
    // The volatile counter gives the endless loop a side effect, without which the compiler could
    // assume that it ends.
    for (volatile uint64_t spin = 0;; spin = spin + 1) {
    }
}

bool rawCall(benchmark::State& state, const std::vector<uint8_t>& request, const int* fds,
             size_t fdCount, std::vector<uint8_t>* reply) {
    const int sock = gFixture->rawSockets[static_cast<size_t>(state.thread_index())];
    return camres_bench::rawRoundTrip(sock, request, fds, fdCount, reply);
}

// 17 is what the service's getCopybitDefaultOutFormat returns, so a wrong reply counts as a failed
// call just as a transport error does. The low-latency and one-core rows compare with the same
// number.
void BM_Call_scalar(benchmark::State& state) {
    Samples samples;
    crossProcessLoop(state, samples, gFixture->serviceAllocs, [&] {
        const Return<int32_t> r = gFixture->client->getCopybitDefaultOutFormat();
        return r.isOk() && static_cast<int32_t>(r) == 17;
    });
}

void BM_Raw_scalar(benchmark::State& state) {
    Samples samples;
    // Allocated once before the loop, so that no call pays for its receive buffer.
    std::vector<uint8_t> reply(camres_bench::kRawPacketBytes);
    timedLoop(state, samples,
              [&] { return rawCall(state, gFixture->scalarRequest, nullptr, 0, &reply); });
}

void BM_Call_copybit(benchmark::State& state) {
    Samples samples;
    crossProcessLoop(state, samples, gFixture->serviceAllocs, [&] {
        const Return<int32_t> r = gFixture->client->copybit(gFixture->param);
        return r.isOk();
    });
}

void BM_Raw_copybit(benchmark::State& state) {
    Samples samples;
    // The same two descriptors that param's handles carry, so the row and its floor both pass two
    // per call.
    const int fds[2] = {gFixture->src.fd(), gFixture->dst.fd()};
    std::vector<uint8_t> reply(camres_bench::kRawPacketBytes);
    timedLoop(state, samples,
              [&] { return rawCall(state, gFixture->copybitRequest, fds, 2, &reply); });
}

// HWBINDER_RECORD on for one run, to a directory of its own that goes with it: the same calls as
// the rows beside them, each now written to the recording with its descriptors' contents.
class RecordingOn {
  public:
    RecordingOn() {
        char dir[] = "/tmp/camres-bench-record-XXXXXX";
        if (mkdtemp(dir) != nullptr) mDir = dir;
        set(mDir.empty() ? "" : mDir + "/run");
    }
    ~RecordingOn() {
        set("");
        if (mDir.empty()) return;
        // Recording has been switched away from these files by now. rmdir removes only an empty
        // directory, so the files go first; a number for which there is no file merely makes
        // unlink fail.
        for (unsigned n = 0; n < 16; ++n)
            unlink(hwhost::record::fileForProcess(mDir + "/run", getpid(), n).c_str());
        rmdir(mDir.c_str());
    }
    // A copy would remove the directory in its own destructor while the first object was still
    // recording there.
    RecordingOn(const RecordingOn&) = delete;
    RecordingOn& operator=(const RecordingOn&) = delete;

  private:
    // Starts from the current settings and changes only the recording prefix, so what main has
    // set, such as the runtime directory, stays in force. The recorder takes up the new prefix at
    // the restart.
    static void set(const std::string& prefix) {
        hwhost::Settings s = hwhost::settings();
        s.recordFile = prefix;
        hwhost::setSettings(s);
        hwhost::record::restartFromSettings();
    }
    std::string mDir;
};

void BM_Recorded_scalar(benchmark::State& state) {
    // Lives until the function returns, so recording covers the whole loop, while making and
    // removing the directory stays outside it.
    const RecordingOn on;
    BM_Call_scalar(state);
}

void BM_Recorded_copybit(benchmark::State& state) {
    const RecordingOn on;
    BM_Call_copybit(state);
}

void BM_Call_payload(benchmark::State& state) {
    Samples samples;
    const std::vector<uint8_t>& bytes = gFixture->payloads.at(state.range(0));
    // The parcels are built inside the timed call because marshalling is part of what the row
    // measures. The sink answers with the size it read, and comparing it with the size sent
    // catches a truncated payload.
    crossProcessLoop(state, samples, gFixture->serviceAllocs, [&] {
        Parcel data, reply;
        if (!writePayload(data, bytes)) return false;
        if (gFixture->sink->transact(kPayloadCode, data, &reply) != ::android::OK) return false;
        int32_t echoed = 0;
        return reply.readInt32(&echoed) == ::android::OK &&
               static_cast<size_t>(echoed) == bytes.size();
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Raw_payload(benchmark::State& state) {
    Samples samples;
    const std::vector<uint8_t>& request = gFixture->payloadRequests.at(state.range(0));
    std::vector<uint8_t> reply(camres_bench::kRawPacketBytes);
    timedLoop(state, samples, [&] { return rawCall(state, request, nullptr, 0, &reply); });
    // Counts the payload's own bytes, not the longer request with its header, so that the byte
    // rate has the same basis as in BM_Call_payload.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            gFixture->payloads.at(state.range(0)).size());
}

// Real time is used because a client spends much of a call blocked, waiting for the other process,
// and its CPU time would leave that out. The two settings also shape the name, as in
// BM_Call_scalar/real_time/threads:4, which tableRows rebuilds.
void clientThreads(benchmark::internal::Benchmark* b) {
    for (int t : {1, 2, 4, 8}) b->Threads(t);
    b->UseRealTime();
}

BENCHMARK(BM_Call_scalar)->Apply(clientThreads);
void BM_LowLatency_scalar(benchmark::State& state) {
    Samples samples;
    crossProcessLoop(state, samples, gFixture->lowLatencyAllocs, [&] {
        const Return<int32_t> r = gFixture->lowLatencyClient->getCopybitDefaultOutFormat();
        return r.isOk() && static_cast<int32_t>(r) == 17;
    });
}
// One thread is the default, but asking for it explicitly adds /threads:1 to the name, and the
// table looks the row up with that suffix.
BENCHMARK(BM_LowLatency_scalar)->UseRealTime()->Threads(1);

// The low-latency call and its floor with a busy-loop process on every CPU of the mask.
void BM_LowLatencyContended_scalar(benchmark::State& state) {
    // Declared before the measuring starts and destroyed after it ends, so the load is there for
    // the whole loop and gone before the next row.
    BusyLoops load(gFixture->mask);
    // SkipWithError reaches TableReporter as a failed run, so the row gets no sample and the
    // program exits with 1.
    if (!load.ok()) return state.SkipWithError("the busy loops did not start");
    BM_LowLatency_scalar(state);
}
void BM_RawContended_scalar(benchmark::State& state) {
    BusyLoops load(gFixture->mask);
    if (!load.ok()) return state.SkipWithError("the busy loops did not start");
    Samples samples;
    std::vector<uint8_t> reply(camres_bench::kRawPacketBytes);
    timedLoop(state, samples,
              [&] { return rawCall(state, gFixture->scalarRequest, nullptr, 0, &reply); });
}
BENCHMARK(BM_LowLatencyContended_scalar)->UseRealTime();
BENCHMARK(BM_RawContended_scalar)->UseRealTime();

// Client and service on one CPU: no cross-CPU wake-up, so the software's own cost shows.
enum OneCoreCall : int64_t { kOneCoreScalar = 0, kOneCoreCopybit = 1, kOneCorePayload = 2 };

// The service behind oneCoreClient and oneCoreSink was pinned to oneCpu before it started any
// thread; pinning this thread to the same CPU makes the two take turns on it.
void BM_OneCore(benchmark::State& state) {
    PinnedThread pinned(gFixture->oneCpu);
    if (!pinned.ok()) return state.SkipWithError("cannot pin to the CPU");
    Samples samples;
    const std::vector<uint8_t>& bytes = gFixture->payloads.at(60 * 1024);
    crossProcessLoop(state, samples, gFixture->oneCoreAllocs, [&] {
        switch (state.range(0)) {
            case kOneCoreScalar: {
                const Return<int32_t> r = gFixture->oneCoreClient->getCopybitDefaultOutFormat();
                return r.isOk() && static_cast<int32_t>(r) == 17;
            }
            case kOneCoreCopybit:
                return gFixture->oneCoreClient->copybit(gFixture->param).isOk();
            default: {
                Parcel data, reply;
                if (!writePayload(data, bytes)) return false;
                if (gFixture->oneCoreSink->transact(kPayloadCode, data, &reply) != ::android::OK)
                    return false;
                int32_t echoed = 0;
                return reply.readInt32(&echoed) == ::android::OK &&
                       static_cast<size_t>(echoed) == bytes.size();
            }
        }
    });
}

void BM_OneCoreRaw(benchmark::State& state) {
    PinnedThread pinned(gFixture->oneCpu);
    if (!pinned.ok()) return state.SkipWithError("cannot pin to the CPU");
    Samples samples;
    const int fds[2] = {gFixture->src.fd(), gFixture->dst.fd()};
    // Picks the request by the same argument as BM_OneCore: 0 sends the scalar request, 1 the
    // copybit one with its two descriptors, 2 the 60 KiB payload. Keep the two selections in step,
    // or a row is compared with the wrong floor.
    const std::vector<uint8_t>& request =
        state.range(0) == kOneCoreScalar    ? gFixture->scalarRequest
        : state.range(0) == kOneCoreCopybit ? gFixture->copybitRequest
                                            : gFixture->payloadRequests.at(60 * 1024);
    const size_t fdCount = state.range(0) == kOneCoreCopybit ? 2 : 0;
    std::vector<uint8_t> reply(camres_bench::kRawPacketBytes);
    timedLoop(state, samples, [&] {
        return camres_bench::rawRoundTrip(gFixture->oneCoreRaw, request, fds, fdCount, &reply);
    });
}
// DenseRange registers each value from 0 to 2, so the OneCoreCall values must stay contiguous.
// They end up in the names as BM_OneCore/0/real_time and so on.
BENCHMARK(BM_OneCore)->DenseRange(kOneCoreScalar, kOneCorePayload)->UseRealTime();
BENCHMARK(BM_OneCoreRaw)->DenseRange(kOneCoreScalar, kOneCorePayload)->UseRealTime();
BENCHMARK(BM_Raw_scalar)->Apply(clientThreads);
BENCHMARK(BM_Call_copybit)->UseRealTime();
BENCHMARK(BM_Recorded_scalar)->UseRealTime()->Threads(1);
BENCHMARK(BM_Recorded_copybit)->UseRealTime();
BENCHMARK(BM_Raw_copybit)->UseRealTime();
// The payload sizes are registered in main, once the largest admitted one is known.

// ---------------------------------------------------------------------------------------------
// The table.

struct Row {
    const char* what;
    // The full run name of the measured row and, in floor, of its baseline. floor is empty for a
    // row that is itself a baseline and gets no ratio.
    std::string subject;
    std::string floor;
    // kP99 compares the 99th percentiles.
    enum Kind { kLatency, kP99, kThroughput } kind;
    const char* target;  // "<= 1.10", ">= 0.90", or empty for none
};

// Takes the same largest size that main registered, since that number is part of the payload rows'
// names. A name that matches no run is not an error: a subject prints as not run, and a floor
// leaves the ratio blank.
std::vector<Row> tableRows(size_t largest) {
    const std::string rt = "/real_time";
    // threads("BM_Raw_scalar", 4) gives BM_Raw_scalar/real_time/threads:4, and
    // payload("BM_Raw_payload", 4096) below gives BM_Raw_payload/4096/real_time. The order of the
    // parts is the library's.
    auto threads = [&](const char* name, int n) {
        return std::string(name) + rt + "/threads:" + std::to_string(n);
    };
    auto payload = [&](const char* name, size_t n) {
        return std::string(name) + "/" + std::to_string(n) + rt;
    };
    std::vector<Row> rows = {
        {"direct virtual call, scalar", "BM_InProcess_scalar/0/0", "", Row::kLatency, ""},
        {"passthrough, scalar, tracing off", "BM_InProcess_scalar/1/0", "BM_InProcess_scalar/0/0",
         Row::kLatency, "<= 1.40"},
        {"passthrough, scalar, tracing on", "BM_InProcess_scalar/1/1", "BM_InProcess_scalar/0/0",
         Row::kLatency, ""},
        {"passthrough, jpegencode, tracing off", "BM_InProcess_jpegencode/1/0",
         "BM_InProcess_jpegencode/0/0", Row::kLatency, "<= 1.40"},
        {"in-process proxy-stub, scalar", "BM_InProcess_scalar/2/0", "BM_InProcess_scalar/0/0",
         Row::kLatency, "<= 50"},
        {"in-process proxy-stub, jpegencode", "BM_InProcess_jpegencode/2/0",
         "BM_InProcess_jpegencode/0/0", Row::kLatency, ""},
        {"in-process proxy-stub, copybit 2 handles", "BM_InProcess_copybit/2/0",
         "BM_InProcess_copybit/0/0", Row::kLatency, ""},
        {"cross-process getCopybitDefaultOutFormat", threads("BM_Call_scalar", 1),
         threads("BM_Raw_scalar", 1), Row::kLatency, "<= 1.10"},
        {"low-latency mode (HWBINDER_LOW_LATENCY), scalar", threads("BM_LowLatency_scalar", 1),
         threads("BM_Raw_scalar", 1), Row::kLatency, "<= 0.15"},
        {"low-latency mode, scalar, p99", threads("BM_LowLatency_scalar", 1),
         threads("BM_Raw_scalar", 1), Row::kP99, "<= 0.50"},
        {"low-latency mode under contention", "BM_LowLatencyContended_scalar" + rt,
         "BM_RawContended_scalar" + rt, Row::kLatency, "<= 1.20"},
        {"low-latency mode under contention, p99", "BM_LowLatencyContended_scalar" + rt,
         "BM_RawContended_scalar" + rt, Row::kP99, "<= 1.20"},
        {"cross-process getCopybitDefaultOutFormat, recording on (HWBINDER_RECORD; floor: the row "
         "with it off)",
         threads("BM_Recorded_scalar", 1), threads("BM_Call_scalar", 1), Row::kLatency, ""},
        {"cross-process copybit, 2 handles", "BM_Call_copybit" + rt, "BM_Raw_copybit" + rt,
         Row::kLatency, "<= 1.10"},
        {"cross-process copybit, 2 handles, recording on (floor: the row with it off)",
         "BM_Recorded_copybit" + rt, "BM_Call_copybit" + rt, Row::kLatency, ""},
        {"payload 4 KiB", payload("BM_Call_payload", 4096), payload("BM_Raw_payload", 4096),
         Row::kLatency, ""},
        {"payload 60 KiB", payload("BM_Call_payload", 60 * 1024),
         payload("BM_Raw_payload", 60 * 1024), Row::kLatency, "<= 1.30"},
        {"payload largest admitted", payload("BM_Call_payload", largest),
         payload("BM_Raw_payload", largest), Row::kLatency, "<= 1.30"},
        {"one core, scalar", "BM_OneCore/0" + rt, "BM_OneCoreRaw/0" + rt, Row::kLatency,
         "<= 1.15"},
        {"one core, copybit", "BM_OneCore/1" + rt, "BM_OneCoreRaw/1" + rt, Row::kLatency,
         "<= 1.15"},
        {"one core, 60 KiB", "BM_OneCore/2" + rt, "BM_OneCoreRaw/2" + rt, Row::kLatency,
         "<= 1.20"},
    };
    for (int n : {1, 2, 4, 8}) {
        // Static because Row::what is a plain pointer into these strings, and the rows are printed
        // after this function has returned.
        static std::vector<std::string> labels;
        labels.push_back("throughput, scalar, " + std::to_string(n) + " client thread" +
                         (n > 1 ? "s" : ""));
        // One client thread has no target here; 2 and 4 threads must keep at least 0.90 of the raw
        // call rate, and 8 threads at least 0.85.
        rows.push_back({labels.back().c_str(), threads("BM_Call_scalar", n),
                        threads("BM_Raw_scalar", n), Row::kThroughput,
                        n == 8 ? ">= 0.85" : n > 1 ? ">= 0.90" : ""});
    }
    return rows;
}

// Collects every repetition and prints only progress; the table comes at the end.
class TableReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports its own aggregates, such as the mean. They
            // are skipped, or they would enter the medians as extra samples.
            if (run.run_type != Run::RT_Iteration) continue;
            // The run name is the same for every repetition, so they all gather under one key
            // however the library shuffles them.
            const std::string name = run.run_name.str();
            // A failed repetition adds no sample, so it cannot pull a median towards zero, but it
            // does turn the exit status to 1.
            if (run.error_occurred) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), run.error_message.c_str());
                mFailed = true;
                continue;
            }
            Metrics& m = mRuns[name];
            // A counter that a run did not set reads as 0.
            auto counter = [&](const char* key) {
                const auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            m.p50.push_back(counter("p50_ns"));
            m.p99.push_back(counter("p99_ns"));
            m.perSecond.push_back(counter("calls_per_s"));
            m.allocs.push_back(counter("allocs_per_call"));
        }
        std::fputc('.', stderr);
    }
    void Finalize() override { std::fputc('\n', stderr); }

    bool failed() const { return mFailed; }

    void printTable(const std::vector<Row>& rows) const {
        std::printf("| row | median | p99 | floor median | floor p99 | ratio | target | reps |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---|---:|\n");
        for (const Row& row : rows) {
            const Metrics* s = find(row.subject);
            // The floor can be null either because the row has none or because a filter on the
            // command line left it out; both print empty floor cells and no verdict.
            const Metrics* f = row.floor.empty() ? nullptr : find(row.floor);
            if (s == nullptr) {
                std::printf("| %s | not run | | | | | %s | |\n", row.what, row.target);
                continue;
            }
            std::string ratioText = "—";
            std::string verdict = row.target;
            if (f != nullptr) {
                double ratio;
                if (row.kind == Row::kThroughput) {
                    // Rates are better when higher and latencies when lower; the direction is not
                    // handled here but comes from the row's target. A call at 12 µs over a floor
                    // of 10 µs gives 1.20 and misses <= 1.10.
                    ratio = median(s->perSecond) / median(f->perSecond);
                } else if (row.kind == Row::kP99) {
                    ratio = median(s->p99) / median(f->p99);
                } else {
                    ratio = median(s->p50) / median(f->p50);
                }
                char text[32];
                std::snprintf(text, sizeof(text), "%.2f", ratio);
                ratioText = text;
                // The verdict uses the ratio before rounding, so 1.104 is printed as 1.10 and
                // still misses <= 1.10.
                if (!verdict.empty()) verdict += meets(ratio, row.target) ? " met" : " **missed**";
            }
            // Every row says its allocations per call: in-process rows this thread's, the
            // cross-process ones both processes'.
            char allocs[48];
            std::snprintf(allocs, sizeof(allocs), " (%.2f allocs/call)", median(s->allocs));
            if (row.kind == Row::kThroughput) {
                const std::string floorRate = f ? rate(median(f->perSecond)) + " calls/s" : "";
                std::printf("| %s%s | %s calls/s | | %s | | %s | %s | %zu |\n", row.what, allocs,
                            rate(median(s->perSecond)).c_str(), floorRate.c_str(),
                            ratioText.c_str(), verdict.c_str(), s->p50.size());
            } else {
                std::printf("| %s%s | %s | %s | %s | %s | %s | %s | %zu |\n", row.what,
                            allocs, ns(median(s->p50)).c_str(), ns(median(s->p99)).c_str(),
                            f ? ns(median(f->p50)).c_str() : "",
                            f ? ns(median(f->p99)).c_str() : "", ratioText.c_str(), verdict.c_str(),
                            s->p50.size());
            }
        }
    }

  private:
    // One entry per successful repetition in each vector. They grow together, which is why the
    // size of p50 can serve as the repetition count in the table.
    struct Metrics {
        std::vector<double> p50, p99, perSecond, allocs;
    };

    const Metrics* find(const std::string& name) const {
        const auto it = mRuns.find(name);
        return it == mRuns.end() ? nullptr : &it->second;
    }
    // Works on a copy because it sorts. An even count averages the middle two, so 3, 1, 2, 4 gives
    // 2.5; no samples give 0.
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    // The target must have a two-character operator, one space and the number: in <= 1.10 the
    // number starts at offset 3. Whatever does not begin with <= is taken as a lower bound, and
    // callers leave out empty targets.
    static bool meets(double ratio, const std::string& target) {
        const double bound = std::atof(target.c_str() + 3);
        return target.rfind("<=", 0) == 0 ? ratio <= bound : ratio >= bound;
    }
    // The precision drops as the value grows: 12.34 ns prints as 12.3 ns, 2500 as 2.50 µs and
    // 250000 as 250 µs.
    static std::string ns(double v) {
        char text[32];
        if (v < 100) {
            std::snprintf(text, sizeof(text), "%.1f ns", v);
        } else if (v < 100000) {
            std::snprintf(text, sizeof(text), "%.2f µs", v / 1000);
        } else {
            std::snprintf(text, sizeof(text), "%.0f µs", v / 1000);
        }
        return text;
    }
    // Prints thousands, so 85400 calls per second becomes 85 k; the table adds the unit.
    static std::string rate(double v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.0f k", v / 1000);
        return text;
    }

    std::map<std::string, Metrics> mRuns;
    bool mFailed = false;
};

// ---------------------------------------------------------------------------------------------
// The service process.

// Starts the service with `rawSockets` raw sockets at descriptors 3 and up (our ends added to
// *raw), and a pipe after them on which it writes the payload sink's address; it counts its
// allocations into *allocs, and keeps to `cpu` when that is not -1. None of our HWBINDER_
// settings reach it, but the low-latency mode when asked for.
bool startService(Fixture* f, const std::string& instance, bool lowLatency, int rawSockets,
                  std::vector<int>* raw, int cpu, SharedCount* allocs, pid_t* pid,
                  hwhost::EndpointAddress* sinkAddress, uint64_t* sinkId) {
    allocs->fd = memfd_create("bench-allocs", MFD_CLOEXEC);
    // A new memfd has length 0, and touching a mapping beyond its end would raise SIGBUS, so it is
    // sized before it is mapped. The added bytes are zero, which starts the count at 0.
    if (allocs->fd < 0 || ftruncate(allocs->fd, sizeof(std::atomic<uint64_t>)) != 0) return false;
    void* word = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED,
                      allocs->fd, 0);
    if (word == MAP_FAILED) return false;
    allocs->word = static_cast<std::atomic<uint64_t>*>(word);
    // The position in this list decides the descriptor number in the service: the raw sockets from
    // 3, then the address pipe, then the allocation count. With 8 sockets these are 3 to 10, 11
    // and 12. The service derives the pipe's number from the socket count, so the order must not
    // change.
    std::vector<int> childEnds;
    for (int i = 0; i < rawSockets; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        // Never reached with rawSockets 0, which is why the low-latency service can be started
        // with a null raw.
        raw->push_back(pair[0]);
        // Above every dup2 target, so no source is overwritten before it is moved.
        childEnds.push_back(fcntl(pair[1], F_DUPFD_CLOEXEC, 100));
        close(pair[1]);
    }
    int addressPipe[2];
    if (pipe2(addressPipe, O_CLOEXEC) != 0) return false;
    childEnds.push_back(fcntl(addressPipe[1], F_DUPFD_CLOEXEC, 100));
    close(addressPipe[1]);
    childEnds.push_back(fcntl(allocs->fd, F_DUPFD_CLOEXEC, 100));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (size_t i = 0; i < childEnds.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, childEnds[i], 3 + static_cast<int>(i));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
    }
    // Must be the directory main puts in its own settings, or the client and the service would
    // look for each other in different places.
    const std::string runtimeDir = f->base + "/rt";
    env.push_back("HWBINDER_RUNTIME_DIR=" + runtimeDir);
    if (lowLatency) env.push_back("HWBINDER_LOW_LATENCY=1");
    // Names the descriptor after the address pipe, the last one in childEnds.
    env.push_back("CAMRES_BENCH_ALLOC_FD=" + std::to_string(3 + rawSockets + 1));
    if (cpu >= 0) env.push_back("CAMRES_BENCH_CPU=" + std::to_string(cpu));
    // The pointers refer into the strings of env, so env must be complete before they are
    // collected and must not change until the spawn.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = CAMRES_BENCH_SERVICE;
    std::string instanceArg = instance;
    // One binder thread per client thread, and one to spare.
    std::string threads = std::to_string(kMaxClientThreads + 1);
    std::string sockets = std::to_string(rawSockets);
    std::string dirArg = runtimeDir;
    char* argv[] = {exe.data(),     instanceArg.data(), threads.data(),
                    sockets.data(), dirArg.data(),      nullptr};
    const int err = posix_spawn(pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closed on success and failure alike. After this the service holds the only write end of the
    // address pipe, so its early death ends the read loop below instead of hanging it.
    for (int fd : childEnds) close(fd);
    if (err != 0) {
        close(addressPipe[0]);
        return false;
    }
    // The service writes this line only after it has registered and exported its sink, so its
    // arrival also means that both can be reached. Stopping one byte short of the zeroed array
    // keeps the text terminated.
    char line[300] = {};
    for (size_t i = 0;
         i < sizeof(line) - 1 && read(addressPipe[0], &line[i], 1) == 1 && line[i] != '\n'; ++i) {
    }
    close(addressPipe[0]);
    char path[200] = {};
    // The three fields stand in the order the service prints them, and 199 characters leave room
    // for the terminator. An early end of the pipe gives fewer than three and so a failure; *pid
    // is set by then, and main still stops that process.
    if (std::sscanf(line, "%199s %" SCNu64 " %" SCNu64, path, &sinkAddress->incarnation, sinkId) !=
        3)
        return false;
    sinkAddress->path = path;
    return true;
}

// Has to run after both memfds are known to be open and before any loop. The (void) writes are not
// checked here, but every payload is: one that cannot be flattened or exceeds the raw server's
// message limit makes the whole setup fail.
bool prepare(Fixture& f, size_t largest) {
    f.param.handle1 = f.src.handle();
    f.param.handle2 = f.dst.handle();
    const size_t reply = interfaceReplyWireSize();
    f.scalarRequest = camres_bench::rawRequest(requestWireSize([](Parcel&) {}), reply);
    f.copybitRequest =
        camres_bench::rawRequest(requestWireSize([&](Parcel& p) {
                                     // Written as the generated proxy does it: the struct as a
                                     // buffer first, then its handles embedded against that
                                     // buffer, which parent identifies. The raw request therefore
                                     // includes the bytes that describe the handles.
                                     size_t parent = 0;
                                     (void)p.writeBuffer(&f.param, sizeof(f.param), &parent);
                                     (void)writeEmbeddedToParcel(f.param, &p, parent, 0);
                                 }),
                                 reply);
    Parcel sinkReply;
    (void)sinkReply.writeInt32(0);
    for (size_t n : {size_t{4096}, size_t{60 * 1024}, largest}) {
        const auto key = static_cast<int64_t>(n);
        f.payloads[key] = std::vector<uint8_t>(n, 0x3C);
        Parcel p;
        const size_t size = writePayload(p, f.payloads[key]) ? wireSize(p) : 0;
        if (size == 0 || size > camres_bench::kMaxRawMessage) return false;
        f.payloadRequests[key] = camres_bench::rawRequest(size, wireSize(sinkReply));
    }
    return true;
}

// The defaults of a table run; flags given on the command line come later and win.
std::vector<char*> withDefaults(int argc, char** argv) {
    // Static because the returned pointers refer to these strings after the function has returned.
    // Nine repetitions are an odd count, so each median is a value that was really measured.
    static std::string defaults[] = {"--benchmark_repetitions=9",
                                     "--benchmark_enable_random_interleaving=true",
                                     "--benchmark_min_time=0.05"};
    std::vector<char*> args{argv[0]};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any other setup, so a busy-loop child opens no service and makes no directory.
    // busyLoop does not return.
    if (argc == 4 && std::strcmp(argv[1], kBusyLoopFlag) == 0)
        busyLoop(std::atoi(argv[2]), static_cast<pid_t>(std::atoi(argv[3])));
    std::vector<char*> args = withDefaults(argc, argv);
    int count = static_cast<int>(args.size());
    // Added after count was taken, so the terminating null is in the array but not in the argument
    // count.
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

    Fixture fixture;
    gFixture = &fixture;
    if (sched_getaffinity(0, sizeof(fixture.mask), &fixture.mask) != 0) return 1;
    for (int cpu = 0; cpu < CPU_SETSIZE && fixture.oneCpu < 0; ++cpu) {
        if (CPU_ISSET(cpu, &fixture.mask)) fixture.oneCpu = cpu;
    }
    char base[] = "/tmp/camres-bench-XXXXXX";
    if (mkdtemp(base) == nullptr) return 1;
    fixture.base = base;
    // Applied before a connection is opened or a parcel measured. s is kept, because the
    // low-latency client below switches one field of it on and off again.
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = fixture.base + "/rt";
    s.getServiceTimeoutMs = 30000;
    s.passthroughPath.clear();
    s.traceTags = 0;
    s.traceFile.clear();
    hwhost::setSettings(s);

    const size_t largest = largestPayload();
    // The same three sizes as in prepare, which supplies the payload for each. This can happen
    // only here because the largest one is computed at run time and is part of the name.
    for (size_t n : {size_t{4096}, size_t{60 * 1024}, largest}) {
        benchmark::RegisterBenchmark("BM_Call_payload", BM_Call_payload)
            ->Arg(static_cast<int64_t>(n))
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_Raw_payload", BM_Raw_payload)
            ->Arg(static_cast<int64_t>(n))
            ->UseRealTime();
    }

    // The three services share one runtime directory, so the two others add a suffix to this name
    // to stay distinct.
    const std::string instance = "bench-" + std::to_string(getpid());
    hwhost::EndpointAddress sinkAddress;
    uint64_t sinkId = 0;
    int status = 1;
    if (startService(&fixture, instance, false, kMaxClientThreads, &fixture.rawSockets, -1,
                     &fixture.serviceAllocs, &fixture.servicePid, &sinkAddress, &sinkId)) {
        fixture.client = IHwCameraResourceService::getService(instance, false);
        fixture.sink = hwhost::connectBinder(sinkAddress, sinkId);
    }
    hwhost::EndpointAddress unusedSink;
    uint64_t unusedId = 0;
    std::vector<int> oneCoreRaw;
    hwhost::EndpointAddress oneCoreSink;
    uint64_t oneCoreSinkId = 0;
    if (startService(&fixture, instance + "-1cpu", false, 1, &oneCoreRaw, fixture.oneCpu,
                     &fixture.oneCoreAllocs, &fixture.oneCorePid, &oneCoreSink, &oneCoreSinkId)) {
        fixture.oneCoreRaw = oneCoreRaw.at(0);
        fixture.oneCoreClient = IHwCameraResourceService::getService(instance + "-1cpu", false);
        fixture.oneCoreSink = hwhost::connectBinder(oneCoreSink, oneCoreSinkId);
    }
    if (startService(&fixture, instance + "-ll", true, 0, nullptr, -1, &fixture.lowLatencyAllocs,
                     &fixture.lowLatencyPid, &unusedSink, &unusedId)) {
        // The mode is on here only while the connection is opened and offered its rings: the
        // other rows keep plain connections.
        s.lowLatency = true;
        hwhost::setSettings(s);
        fixture.lowLatencyClient = IHwCameraResourceService::getService(instance + "-ll", false);
        if (fixture.lowLatencyClient != nullptr &&
            !fixture.lowLatencyClient->getCopybitDefaultOutFormat().isOk()) {
            // Dropping the client makes the check below fail, so no low-latency row runs over a
            // connection that did not answer its first call.
            fixture.lowLatencyClient.clear();
        }
        s.lowLatency = false;
        hwhost::setSettings(s);
    }
    // One missing piece stops the whole table, since the registered loops use the fixture without
    // checking it. prepare stands last because it relies on the open memfds and a nonzero largest
    // size.
    if (fixture.client != nullptr && fixture.sink != nullptr && fixture.lowLatencyClient != nullptr &&
        fixture.oneCoreClient != nullptr && fixture.oneCoreSink != nullptr &&
        fixture.src.ok() &&
        fixture.dst.ok() && largest > 0 && prepare(fixture, largest)) {
        TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::printf(
            "\nOne run: median over repetitions of each row's per-call median and 99th "
            "percentile;\n"
            "ratio = row median / floor median (throughput: row calls/s / floor calls/s).\n"
            "Largest admitted payload: %zu bytes. In-process samples are means of %zu calls.\n\n",
            largest, kInProcessBatch);
        reporter.printTable(tableRows(largest));
        status = reporter.failed() ? 1 : 0;
    } else {
        std::fprintf(stderr, "camres_bench: the service did not come up\n");
    }

    // From here on the path is the same for success and failure. The proxies are released while
    // the services still run.
    fixture.client.clear();
    fixture.lowLatencyClient.clear();
    fixture.sink.clear();
    fixture.oneCoreClient.clear();
    fixture.oneCoreSink.clear();
    for (int fd : fixture.rawSockets) close(fd);
    if (fixture.oneCoreRaw >= 0) close(fixture.oneCoreRaw);
    for (pid_t pid : {fixture.servicePid, fixture.lowLatencyPid, fixture.oneCorePid}) {
        // A service that never started has pid -1, and kill with -1 would signal every process
        // this one is allowed to signal.
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    // Runs once the services have exited, so nothing is still adding files. FTW_DEPTH visits the
    // contents before their directory, which remove needs to find empty, and FTW_PHYS keeps the
    // walk from following symbolic links out of the tree.
    nftw(
        fixture.base.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    benchmark::Shutdown();
    return status;
}
