// The test kit of IHwCameraResourceService: the implementation under test, reached one of three
// ways, and the bounded calls, descriptor counts and case files its checks are written with.
//
// The checks themselves are GoogleTest tests compiled into the binary that runs them (the kit's
// runner, camres-testkit, or a team's own test binary through camres_add_testkit), so they run
// on that binary's one copy of GoogleTest. This library does not depend on GoogleTest.
#pragma once

#include <sys/types.h>
#include <utils/StrongPointer.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Written by a team that runs the kit in its own test binary: the implementation under test,
// made in this process. Called once, on first use, from a test's thread.
android::sp<::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService>
camresTestkitMakeImplementation();

namespace camres_testkit {

using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// How the checks reach the implementation.
enum class Way {
    kInstance,     // across processes, a service already running, by instance name
    kStarted,      // across processes, a service the kit started and may kill and restart
    kPassthrough,  // loaded into this process through the passthrough wrapper
    kInProcess,    // made in this process by the team's factory
};
const char* wayName(Way way);

// The implementation under test. One per process, set up before the checks run.
class Subject {
  public:
    virtual ~Subject() = default;
    virtual Way way() const = 0;
    // One line for reports: the way and the name.
    virtual std::string describe() const = 0;
    // The interface as the checks call it; null when it cannot be reached.
    virtual android::sp<IHwCameraResourceService> service() = 0;
    // The process whose descriptors the checks count (this one for the in-process ways), or -1
    // when the kit cannot read them.
    virtual pid_t servicePid() = 0;
    // Why service() is null, for the report.
    virtual std::string problem() const { return {}; }

    bool remote() const { return way() == Way::kInstance || way() == Way::kStarted; }
    // Only a service the kit started can be killed and started again.
    virtual bool canRestart() const { return false; }
    // Kills the serving process with SIGKILL; true once it is gone.
    virtual bool killService() { return false; }
    // Starts the service again and finds it within the lookup bound.
    virtual bool restartService(std::string* why) {
        if (why != nullptr) *why = "this way cannot restart the service";
        return false;
    }
    // Bytes the service wrote to its standard output so far, when the kit can see them (the
    // in-process ways capture this process's around a call instead); -1 when it cannot.
    virtual int64_t serviceStdoutBytes() { return -1; }
};

struct Options {
    std::chrono::milliseconds callTimeout{5000};
    std::chrono::milliseconds concurrencyDuration{1500};
    int concurrencyThreads = 4;
    std::string casesFile;  // empty for none
};

// The factory camres_add_testkit registers (a static initialiser of the kit's in-process glue).
using ImplementationFactory = android::sp<IHwCameraResourceService> (*)();
bool setImplementationFactory(ImplementationFactory factory);

// The kit's state in this process: the subject, the options, and whether a call has passed
// its deadline (after which no further call is made on the subject).
void setSubject(std::unique_ptr<Subject> subject);
// The subject, made on first use from camresTestkitMakeImplementation() when none was set.
Subject& subject();
Options& options();
// Reads CAMRES_TESTKIT_CALL_TIMEOUT_MS into the options; false with *why for a bad value.
bool applyEnvironment(std::string* why);

// Runs `call` within the call deadline. On a check thread (see CallWatch) the call runs in
// place and the thread that watches the check abandons it at the deadline: everything the call
// uses stays alive on the check thread's stack, which never runs again. Elsewhere it runs on the
// kit's caller thread, and a call past its deadline is left blocked there: it must then own
// what it uses. Either way, after a deadline has passed the subject is marked hung and every
// later callBounded() returns false at once. `what` names the call for reports.
bool callBounded(const std::string& what, const std::function<void()>& call);

// The call a check thread has in progress, read by the thread that bounds it.
struct CallWatch {
    std::mutex lock;
    std::string what;
    std::chrono::steady_clock::time_point start;
    bool active = false;
    bool abandoned = false;  // set by the watcher: the check thread parks once the call returns
};
// Makes the calling thread a check thread watched through `watch`.
void watchThisThread(std::shared_ptr<CallWatch> watch);

bool subjectHung();
// The call that passed the deadline, for "not run" reports.
std::string hungCall();
// Marks the subject hung by a call that the caller bounded itself (the concurrency check).
void markHung(const std::string& what);

// Descriptors open in `pid` (a count of /proc/<pid>/fd), -1 when they cannot be read.
int countDescriptors(pid_t pid);

// Latency of every bounded call, per method, for the summary.
void recordLatency(const std::string& method, std::chrono::nanoseconds took);
struct LatencyRow {
    std::string method;
    size_t calls = 0;
    double medianUs = 0;
    double p99Us = 0;
};
std::vector<LatencyRow> latencySummary();

// A memory file holding `bytes`, wrapped in a one-descriptor native handle. Owns both.
class MemoryFile {
  public:
    MemoryFile() = default;
    explicit MemoryFile(const std::vector<uint8_t>& bytes, const char* name = "camres-testkit");
    ~MemoryFile();
    MemoryFile(MemoryFile&& other) noexcept;
    MemoryFile& operator=(MemoryFile&& other) noexcept;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool ok() const { return mFd >= 0 && mHandle != nullptr; }
    int fd() const { return mFd; }
    const native_handle_t* handle() const { return mHandle; }
    // Everything the file holds now, read with pread (the offset is left alone).
    std::vector<uint8_t> contents() const;

  private:
    void reset();
    int mFd = -1;
    native_handle_t* mHandle = nullptr;
};

// Whether `fd` is still open and the same file as when `before` was taken (device and inode).
struct FdIdentity {
    bool open = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
FdIdentity identify(int fd);
bool sameFile(const FdIdentity& a, const FdIdentity& b);

// A team's expectations, from a case file (the schema is in docs/testkit.md).
struct ExpectedOutput {
    int handle = 0;  // 1 or 2: which handle of the record
    std::vector<uint8_t> bytes;  // exact contents, unless empty
    std::string sha256;          // lowercase hex digest of the contents, unless empty
    int tolerance = 0;           // per-byte tolerance with `bytes`
    // A JPEG that decodes to the picture in `bytes` (packed RGB, jpegWidth x jpegHeight) within
    // `tolerance` per sample.
    bool jpeg = false;
    int jpegWidth = 0;
    int jpegHeight = 0;
    size_t line = 0;
};
struct Case {
    std::string name;
    std::string method;  // copybit or jpegencode, or one of the scalar methods
    size_t line = 0;
    std::vector<uint8_t> plain;  // the record's plain regions in offset order
    // Contents of handle 1 and 2's memory files; absent handle when `hasInputN` is false.
    bool hasInput1 = false, hasInput2 = false;
    std::vector<uint8_t> input1, input2;
    size_t outputSize1 = 0, outputSize2 = 0;  // zero-filled bytes added after the input
    std::vector<int64_t> args;                // scalar methods' arguments
    bool openClient = false;                  // jpegencode: open an encoder client around it
    std::vector<int64_t> openArgs;            // jpegOpenClient's two values
    bool hasResult = false;
    int64_t result = 0;
    bool hasEncodedSize = false;  // jpegencode's first value
    uint64_t encodedSize = 0;
    std::vector<ExpectedOutput> outputs;
};
// Parses a case file; false with "<file>:<line>: <reason>" in *error.
bool loadCases(const std::string& path, std::vector<Case>* cases, std::string* error);
// Runs one case on the subject; the differences in *failures (empty when it held).
void runCase(const Case& c, std::vector<std::string>* failures);

}  // namespace camres_testkit
