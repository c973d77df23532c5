// A bounded soak: many client processes, each with many threads, call every method of a
// service process for a set time and check every answer against its request; the service's
// descriptors and resident memory are compared before and after.
//   camres_soak <seconds> [processes] [threads]
// Exits 0 when every call was answered rightly and the service kept no descriptor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ExampleRecordLayout.h"
#include "MemfdHandle.h"
#include "ProcFiles.h"

// Runs one binary in two roles: the driver starts a service process and re-executes itself as
// clients, and each client hammers the service from many threads until a shared deadline. Client
// threads compare every answer with the one its request must give and count the results in one
// atomic tally, which the client prints as a single line on stdout. The driver reads those lines
// through pipes, adds them up and decides the verdict. Descriptor and memory figures are taken
// only after a warm-up, so the order of steps in main matters.
extern char** environ;

namespace {

namespace ex = camres_example;
using ::android::sp;
using ::android::hardware::Return;
using vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Given to the service as an argument and asked for in getService, so both sides must use this
// same name.
constexpr char kInstance[] = "soak";
// Even, because NV21 halves its colour planes in both directions. A 16 x 16 picture takes 16*16*4
// = 1024 bytes as RGBA and 16*16*3/2 = 384 as NV21.
constexpr uint16_t kSide = 16;

// Shared by all threads of one client process without a lock, hence the atomics. It is read for
// printing only once the threads are joined.
struct Tally {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> mismatches{0};  // an answer that is not the one its request asks for
    std::atomic<uint64_t> failures{0};    // a transport failure
};

// T is deduced from both the answer and the expected value, so callers cast constants of another
// type to int32_t or the call does not compile.
template <typename T>
void check(Tally& t, const Return<T>& r, T expected, const char* what) {
    ++t.calls;
    // A failed transport carries no value to compare, so it counts as a failure and never also as
    // a mismatch.
    if (!r.isOk()) {
        ++t.failures;
        fprintf(stderr, "soak: %s failed: %s\n", what, r.description().c_str());
        return;
    }
    if (static_cast<T>(r) != expected) {
        ++t.mismatches;
        fprintf(stderr, "soak: %s answered wrongly\n", what);
    }
}

// An RGBA picture of one colour, and the NV21 the service must make of it.
std::vector<uint8_t> solid(uint8_t value) { return std::vector<uint8_t>(kSide * kSide * 4, value); }

// Makes one conversion between two fresh memfds. With valid false the destination's third field is
// 0, which the service must refuse. The returned code means something only when *transportOk is
// true; *out is filled whenever the transport worked, even after a refusal.
int32_t copybit(const sp<IHwCameraResourceService>& s, uint8_t colour, bool valid,
                std::vector<uint8_t>* out, bool* transportOk) {
    ex::FdHandle src = ex::FdHandle::memfd("soak-src", solid(colour));
    ex::FdHandle dst(memfd_create("soak-dst", MFD_CLOEXEC));
    // A new memfd is empty, so the destination gets its 384 bytes here, before the call. An abort
    // ends this client by a signal, which the driver counts as a failed client.
    if (!src.ok() || !dst.ok() || ftruncate(dst.fd(), kSide * kSide * 3 / 2) != 0) abort();
    ex::CopybitRequest r;
    r.source = {ex::kFormatRgba8888, kSide, kSide, 0, 0};
    r.destination = {ex::kFormatNv21, kSide, static_cast<uint16_t>(valid ? kSide : 0), 0, 0};
    HwCopybitParam param{};
    ex::pack(r, &param);
    param.handle1 = src.handle();
    param.handle2 = dst.handle();
    Return<int32_t> rc = s->copybit(param);
    *transportOk = rc.isOk();
    if (!rc.isOk()) return 0;
    *out = dst.contents();
    return rc;
}

void clientThread(const sp<IHwCameraResourceService>& s, Tally& t, int index,
                  std::chrono::steady_clock::time_point end) {
    // What copybit makes of each colour, learnt once; every later answer must be the same.
    std::vector<std::vector<uint8_t>> expected(4);
    // Uses the colours 0, 60, 120 and 180, the same c * 60 the loop below asks for. If one fails
    // there is nothing to compare with, so the thread stops and its failure fails the whole run.
    for (int c = 0; c < 4; ++c) {
        bool ok = false;
        if (copybit(s, static_cast<uint8_t>(c * 60), true, &expected[c], &ok) != ex::kOk || !ok) {
            fprintf(stderr, "soak: the first copybit failed\n");
            ++t.failures;
            return;
        }
    }
    // Three supported formats followed by three that must be refused; -1 reaches
    // getCopybitOutUsage as 4294967295.
    const int32_t formats[] = {ex::kFormatRgba8888, ex::kFormatNv21, ex::kFormatI420, 2, 99, -1};
    // Starts each thread at another point of the cycle, so that threads mix different requests.
    // Thread 1 starts at 7919 and its first step is 7920: format index 0, colour 0, and an invalid
    // copybit, since 7920 % 3 is 0.
    uint32_t step = static_cast<uint32_t>(index) * 7919u;
    while (std::chrono::steady_clock::now() < end) {
        ++step;
        const int32_t f = formats[step % 6];
        const bool supported =
            f == ex::kFormatRgba8888 || f == ex::kFormatNv21 || f == ex::kFormatI420;
        check(t, s->isCopybitSupportedOutFormat(f), supported, "isCopybitSupportedOutFormat");
        check(
            t, s->getCopybitOutUsage(static_cast<uint32_t>(f)),
            supported ? ex::kUsageCpuReadWriteOften : static_cast<int32_t>(ex::kUnsupportedFormat),
            "getCopybitOutUsage");
        check(t, s->getCopybitDefaultOutFormat(), ex::kFormatNv21, "getCopybitDefaultOutFormat");
        // The zero argument must be refused whatever the encoder thread is doing. As no client is
        // opened by it, these threads do not disturb that thread's open and close sequence.
        check(t, s->jpegOpenClient(0, step % 5 + 1), static_cast<int32_t>(ex::kBadGeometry),
              "jpegOpenClient");

        const int c = static_cast<int>(step % 4);
        // One copybit in three is invalid, so refusals are interleaved with conversions on the
        // same service.
        const bool valid = step % 3 != 0;
        std::vector<uint8_t> got;
        bool ok = false;
        const int32_t rc = copybit(s, static_cast<uint8_t>(c * 60), valid, &got, &ok);
        ++t.calls;
        // Looked at before rc, because copybit returns 0 when the transport failed, and that is no
        // answer from the service. The picture is compared only for valid requests.
        if (!ok) {
            ++t.failures;
        } else if (rc != (valid ? ex::kOk : ex::kBadGeometry) || (valid && got != expected[c])) {
            ++t.mismatches;
            fprintf(stderr, "soak: copybit answered wrongly (%d)\n", rc);
        }
    }
}

// The encoder calls hold per-process state: one thread of each process makes them.
void encoderThread(const sp<IHwCameraResourceService>& s, Tally& t,
                   std::chrono::steady_clock::time_point end) {
    std::vector<uint8_t> nv21(kSide * kSide * 3 / 2, 128);
    // Each round opens, encodes and closes, then closes once more: the second close must report
    // that no client is left. The next round's open therefore starts from a clean state.
    while (std::chrono::steady_clock::now() < end) {
        check(t, s->jpegOpenClient(kSide, kSide), static_cast<int32_t>(ex::kOk), "jpegOpenClient");
        ex::FdHandle in = ex::FdHandle::memfd("soak-in", nv21);
        ex::FdHandle out(memfd_create("soak-out", MFD_CLOEXEC));
        if (!in.ok() || !out.ok() || ftruncate(out.fd(), 64 * 1024) != 0) abort();
        ex::JpegRequest r;
        r.input = {ex::kFormatNv21, kSide, kSide, 0, 0};
        r.inputSize = static_cast<uint32_t>(nv21.size());
        r.outputCapacity = 64 * 1024;
        r.quality = 80;
        HwJpegEncoderConfig config{};
        ex::pack(r, &config);
        config.handle1 = in.handle();
        config.handle2 = out.handle();
        uint64_t size = 0;
        int32_t result = 1;
        // Counts callbacks, because an answer delivered twice or not at all is as wrong as a bad
        // result.
        int called = 0;
        Return<void> ret = s->jpegencode(config, [&](uint64_t n, int32_t rc) {
            size = n;
            result = rc;
            ++called;
        });
        ++t.calls;
        if (!ret.isOk()) {
            ++t.failures;
        } else if (called != 1 || result != ex::kOk || size < 4) {
            ++t.mismatches;
        } else {
            const std::vector<uint8_t> jpeg = out.contents();
            if (jpeg[0] != 0xFF || jpeg[1] != 0xD8) ++t.mismatches;  // a JPEG starts so
        }
        check(t, s->jpegCloseClient(), static_cast<int32_t>(ex::kOk), "jpegCloseClient");
        check(t, s->jpegCloseClient(), static_cast<int32_t>(ex::kNoClient), "jpegCloseClient");
    }
}

// Returns 0 even when answers were wrong: the printed counts carry that to the driver, and a
// non-zero exit means the client could not run at all.
int runClient(double seconds, int threads) {
    sp<IHwCameraResourceService> s = IHwCameraResourceService::getService(kInstance);
    if (s == nullptr) {
        fprintf(stderr, "soak: no service\n");
        return 3;
    }
    // One deadline for all threads, on the steady clock so that a change of the wall time cannot
    // stretch or cut the run.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    Tally t;
    std::vector<std::thread> pool;
    pool.emplace_back([&] { encoderThread(s, t, end); });
    // Counts from 1 because the encoder thread is one of the total: 6 threads are 1 encoder and 5
    // callers, and with 1 there is the encoder alone.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { clientThread(s, t, i, end); });
    for (std::thread& th : pool) th.join();
    // The driver parses exactly these three numbers in this order. Complaints go to stderr so that
    // they cannot mix with them.
    printf("%llu %llu %llu\n", static_cast<unsigned long long>(t.calls.load()),
           static_cast<unsigned long long>(t.mismatches.load()),
           static_cast<unsigned long long>(t.failures.load()));
    return 0;
}

using camres_test::countFdsOf;
using camres_test::residentKib;

// Starts args[0] with this process's environment, its stdout sent to stdoutFd, or inherited when
// that is negative. The caller must reap the returned pid.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made by dup2 does not carry close-on-exec, so the child keeps its stdout while
    // the original descriptor closes.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns its error number instead of setting errno, which is why err goes to strerror.
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        fprintf(stderr, "soak: cannot start %s: %s\n", argv[0], strerror(err));
        exit(2);
    }
    return pid;
}

// One round of single calls, so that the service has made what it keeps (threads, buffers).
bool warmUp() {
    sp<IHwCameraResourceService> s = IHwCameraResourceService::getService(kInstance);
    return s != nullptr && s->getCopybitDefaultOutFormat().isOk();
}

// Accepts text only if all of it is a number in range: "10s" stops at the s and "" converts
// nothing. On refusal *out is left alone.
bool wholeNumber(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    // strtol leaves errno as it was on success, so an old value would look like an overflow.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The role the driver starts below. With another number of arguments, --client falls through
    // and is refused as a number.
    if (argc >= 2 && std::string(argv[1]) == "--client" && argc == 4) {
        return runClient(std::atof(argv[2]), std::atoi(argv[3]));
    }
    // Whole numbers, or a mistyped argument would soak for 0 s with 0 clients.
    long seconds = 0, processes = 4, threads = 6;
    if (argc < 2 || argc > 4 || !wholeNumber(argv[1], 1, 24 * 3600, &seconds) ||
        (argc > 2 && !wholeNumber(argv[2], 1, 64, &processes)) ||
        (argc > 3 && !wholeNumber(argv[3], 1, 62, &threads))) {
        fprintf(stderr,
                "usage: camres_soak <seconds 1..86400> [processes 1..64] [threads 1..62]\n");
        return 2;
    }

    char pattern[] = "/tmp/camres-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string dir = pattern;
    // Set before anything is spawned or looked up, so the service, the clients and warmUp here
    // share one runtime directory.
    setenv("HWBINDER_RUNTIME_DIR", dir.c_str(), 1);
    const pid_t service = spawn({CAMRES_TEST_SERVICE, kInstance, std::to_string(threads + 2)}, -1);
    if (!warmUp()) {
        fprintf(stderr, "soak: the service did not come up\n");
        kill(service, SIGKILL);
        return 1;
    }
    // A first short run warms the service's pools, so that the figures compare like with like.
    {
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t warm = spawn({argv[0], "--client", "0.5", std::to_string(threads)}, quiet);
        close(quiet);
        // Waits until the warm-up client has ended before the baseline is taken. Its counts went
        // to /dev/null and are not judged.
        waitpid(warm, nullptr, 0);
    }
    const size_t fdsBefore = countFdsOf(service);
    const size_t rssBefore = residentKib(service);

    std::vector<std::pair<pid_t, int>> clients;
    for (int i = 0; i < processes; ++i) {
        int p[2];
        // Close-on-exec keeps the read ends of earlier clients out of later ones.
        if (pipe2(p, O_CLOEXEC) != 0) return 2;
        clients.emplace_back(spawn({argv[0], "--client", argv[1], std::to_string(threads)}, p[1]),
                             p[0]);
        // While the driver held the write end, reading would never see the end of the client's
        // output.
        close(p[1]);
    }
    unsigned long long calls = 0, mismatches = 0, failures = 0;
    int badExits = 0;
    for (auto& [pid, out] : clients) {
        // Zeroed, with the last byte never filled, so sscanf always finds a terminator. Three
        // 20-digit counts with separators need 63 bytes.
        char buf[128] = {};
        size_t got = 0;
        for (ssize_t n;
             got < sizeof(buf) - 1 && (n = read(out, buf + got, sizeof(buf) - 1 - got)) > 0;)
            got += n;
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        unsigned long long c = 0, m = 0, f = 0;
        // A client killed by a signal, ending non-zero or printing a broken line counts as failed,
        // and its numbers are left out.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            sscanf(buf, "%llu %llu %llu", &c, &m, &f) != 3) {
            ++badExits;
            continue;
        }
        calls += c;
        mismatches += m;
        failures += f;
    }
    // The clients are gone: the service closes their connections as it sees them hang up.
    size_t fdsAfter = countFdsOf(service);
    // Gives the service up to 500 * 10 ms = 5 s, and stops early once the count is back at its
    // start.
    for (int i = 0; i < 500 && fdsAfter != fdsBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fdsAfter = countFdsOf(service);
    }
    const size_t rssAfter = residentKib(service);
    // Only after the last figures, which need the service alive.
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    printf("soak: %ld processes x %ld threads for %ld s\n", processes, threads, seconds);
    printf("  calls %llu, mismatched answers %llu, transport failures %llu, clients failed %d\n",
           calls, mismatches, failures, badExits);
    printf("  service descriptors %zu before, %zu after; VmRSS %zu KiB before, %zu KiB after\n",
           fdsBefore, fdsAfter, rssBefore, rssAfter);
    // At least one call is required, or a run that did nothing would pass. Memory is printed but
    // not judged.
    const bool ok =
        calls > 0 && mismatches == 0 && failures == 0 && badExits == 0 && fdsAfter == fdsBefore;
    printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
