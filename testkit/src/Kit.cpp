// The kit's state in one process: the subject, the options, the bounded caller and what the
// calls took.
#include <camres/testkit/Testkit.h>
#include <cutils/native_handle.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "Subjects.h"

namespace camres_testkit {

// Keeps one process-wide record of the subject under test, the options, the first hung call and
// the call times, and runs calls against a deadline. callBounded is the centre: it refuses once a
// call has hung, and otherwise runs the call on the current thread under a CallWatch, or hands it
// to a helper thread and waits up to callTimeout. Completed calls go to recordLatency, and
// latencySummary turns the samples into medians and 99th percentiles. The rest counts a process's
// descriptors, holds bytes in memory-backed files and tells whether two descriptors refer to the
// same file.
const char* wayName(Way way) {
    switch (way) {
        case Way::kInstance:
            return "across processes";
        case Way::kStarted:
            return "across processes, started by the kit";
        case Way::kPassthrough:
            return "passthrough";
        case Way::kInProcess:
            return "in process";
    }
    return "unknown";
}

namespace {

// The lock is not recursive, so nothing that holds it may call another function here that takes
// it. callBounded therefore calls markHung and recordLatency without holding it.
struct KitState {
    std::mutex lock;
    std::unique_ptr<Subject> subject;
    Options options;
    std::string hungCall;  // empty while no call has passed its deadline
    std::map<std::string, std::vector<int64_t>> latencyNs;
};

KitState& state() {
    static KitState* s = new KitState();  // never destroyed: abandoned calls may outlive main
    return *s;
}

// One call at a time on a thread of its own, so the caller can stop waiting for it. A call that
// passes its deadline keeps the shared block alive and its thread is left to itself.
struct CallerThread {
    std::mutex lock;
    std::condition_variable wake;
    std::function<void()> job;
    // True means idle. The caller sets it to false when it posts a job and the thread sets it
    // back; both do so under lock.
    bool done = true;
    std::thread thread;
};

// The thread's lambda holds its own shared_ptr, so the block lives as long as the loop does, even
// after callBounded drops its reference.
std::shared_ptr<CallerThread> startCaller() {
    auto c = std::make_shared<CallerThread>();
    c->thread = std::thread([c] {
        std::unique_lock<std::mutex> l(c->lock);
        for (;;) {
            // Testing done, not just waiting for a signal, catches a job posted before the thread
            // got here and ignores spurious wakes.
            c->wake.wait(l, [&] { return !c->done; });
            std::function<void()> job = std::move(c->job);
            // The job runs unlocked; otherwise the waiting caller could not take the lock back
            // when its deadline passes.
            l.unlock();
            job();
            l.lock();
            c->done = true;
            c->wake.notify_all();
        }
    });
    c->thread.detach();
    return c;
}

// Returned by reference so that callBounded can fill and empty the slot. The slot has no lock of
// its own, so calls without a watch must come one at a time.
std::shared_ptr<CallerThread>& caller() {
    static auto* c = new std::shared_ptr<CallerThread>();
    return *c;
}

}  // namespace

// The old subject is destroyed here, so references obtained earlier from subject() end with it.
void setSubject(std::unique_ptr<Subject> subject) {
    std::lock_guard<std::mutex> l(state().lock);
    state().subject = std::move(subject);
}

Subject& subject() {
    std::lock_guard<std::mutex> l(state().lock);
    // The in-process subject is the default, made on first use. It is made under the lock, so
    // making it must not call back into functions that take that lock.
    if (!state().subject) state().subject = makeInProcessSubject();
    return *state().subject;
}

Options& options() { return state().options; }

// An unset or empty variable keeps the present timeout and counts as success; a bad value changes
// nothing but *why.
bool applyEnvironment(std::string* why) {
    const char* v = std::getenv("CAMRES_TESTKIT_CALL_TIMEOUT_MS");
    if (v == nullptr || *v == '\0') return true;
    int64_t ms = 0;
    if (!parseMilliseconds(v, &ms)) {
        *why = std::string("CAMRES_TESTKIT_CALL_TIMEOUT_MS=\"") + v +
               "\" is not a whole number of milliseconds from 1 to 3600000";
        return false;
    }
    options().callTimeout = std::chrono::milliseconds(ms);
    return true;
}

bool parseMilliseconds(const char* text, int64_t* ms) {
    // Requiring a digit first refuses an empty text, a sign and leading space.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    int64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked at each digit, so v cannot overflow however long the text is: it is at most
        // 3600000 before the next multiplication.
        if (v > 3600000) return false;
    }
    if (v < 1) return false;
    *ms = v;
    return true;
}

bool subjectHung() {
    std::lock_guard<std::mutex> l(state().lock);
    return !state().hungCall.empty();
}

std::string hungCall() {
    std::lock_guard<std::mutex> l(state().lock);
    return state().hungCall;
}

// The first hung call is kept and later ones are ignored. The text must not be empty, since empty
// means that nothing has hung.
void markHung(const std::string& what) {
    std::lock_guard<std::mutex> l(state().lock);
    if (state().hungCall.empty()) state().hungCall = what;
}

namespace {
thread_local std::shared_ptr<CallWatch> tWatch;
}  // namespace

// Applies to the calling thread alone. A null watch sends its calls back to the helper thread.
void watchThisThread(std::shared_ptr<CallWatch> watch) { tWatch = std::move(watch); }

// False means the call was refused or passed its deadline. In the second case it may still be
// running after the return, so it must own, or otherwise keep alive, what it uses.
bool callBounded(const std::string& what, const std::function<void()>& call) {
    if (subjectHung()) return false;
    const auto start = std::chrono::steady_clock::now();
    if (tWatch) {
        {
            // Published before the call starts, so that another holder of the watch can see what
            // is running and since when. Nothing on this path interrupts the call.
            std::lock_guard<std::mutex> l(tWatch->lock);
            tWatch->what = what;
            tWatch->start = start;
            tWatch->active = true;
        }
        call();
        std::unique_lock<std::mutex> l(tWatch->lock);
        tWatch->active = false;
        if (tWatch->abandoned) {
            // The check this call belonged to has been reported and left: touch nothing again.
            l.unlock();
            // The lock is released first, or the watch's other holders would block on it for good.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
    } else {
        std::shared_ptr<CallerThread>& c = caller();
        if (!c) c = startCaller();
        std::unique_lock<std::mutex> l(c->lock);
        // Copied, since the caller's function object may be gone while an overdue job still runs.
        c->job = call;
        c->done = false;
        c->wake.notify_all();
        // The result is that of the last test of done, so a call that has finished by the time the
        // deadline is noticed still counts as completed.
        if (!c->wake.wait_for(l, options().callTimeout, [&] { return c->done; })) {
            l.unlock();
            c.reset();  // the stuck thread keeps its block
            markHung(what);
            return false;
        }
    }
    // Samples are grouped by the text before the first space: "open 0" counts under "open", and a
    // text without a space is used whole.
    recordLatency(what.substr(0, what.find(' ')), std::chrono::steady_clock::now() - start);
    return true;
}

void recordLatency(const std::string& method, std::chrono::nanoseconds took) {
    std::lock_guard<std::mutex> l(state().lock);
    state().latencyNs[method].push_back(took.count());
}

std::vector<LatencyRow> latencySummary() {
    std::lock_guard<std::mutex> l(state().lock);
    std::vector<LatencyRow> rows;
    for (auto& [method, samples] : state().latencyNs) {
        if (samples.empty()) continue;
        // Sorting a copy leaves the recorded samples in call order.
        std::vector<int64_t> s = samples;
        std::sort(s.begin(), s.end());
        LatencyRow r;
        r.method = method;
        r.calls = s.size();
        // With an even count this is the upper of the two middle samples: of 4 it takes s[2].
        // Samples are nanoseconds, hence the division.
        r.medianUs = static_cast<double>(s[s.size() / 2]) / 1000.0;
        // 200 samples give index 198 and 10 give index 9, so with few samples this is the slowest
        // call.
        r.p99Us = static_cast<double>(s[std::min(s.size() - 1, s.size() * 99 / 100)]) / 1000.0;
        rows.push_back(r);
    }
    return rows;
}

// Returns -1 when the count cannot be had, which keeps it apart from a process with no open
// descriptors.
int countDescriptors(pid_t pid) {
    if (pid <= 0) return -1;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return pid == getpid() ? n - 1 : n;  // not the one opendir holds
}

// Ends with both the descriptor and the handle, or with neither if a later step fails. pwrite
// leaves the file offset at 0, so a plain read of the descriptor starts at the first byte.
MemoryFile::MemoryFile(const std::vector<uint8_t>& bytes, const char* name) {
    mFd = memfd_create(name, MFD_CLOEXEC);
    if (mFd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(mFd, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reset();
            return;
        }
        done += static_cast<size_t>(n);
    }
    mHandle = native_handle_create(1, 0);
    if (mHandle == nullptr) {
        reset();
        return;
    }
    // The handle borrows the same descriptor and does not duplicate it, so mFd must be closed just
    // once.
    mHandle->data[0] = mFd;
}

MemoryFile::~MemoryFile() { reset(); }

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : mFd(other.mFd), mHandle(other.mHandle) {
    other.mFd = -1;
    other.mHandle = nullptr;
}

// The self test is needed because reset would close the very descriptor about to be taken over.
MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    if (this != &other) {
        reset();
        mFd = other.mFd;
        mHandle = other.mHandle;
        other.mFd = -1;
        other.mHandle = nullptr;
    }
    return *this;
}

void MemoryFile::reset() {
    // Frees the handle structure without closing the descriptors in it.
    if (mHandle != nullptr) native_handle_delete(mHandle);  // the descriptor is closed below
    mHandle = nullptr;
    if (mFd >= 0) close(mFd);
    mFd = -1;
}

// Reads with pread, so the shared file offset does not move. An unusable file gives an empty
// result, and a read that stops early gives the bytes read so far.
std::vector<uint8_t> MemoryFile::contents() const {
    std::vector<uint8_t> out;
    struct stat st {};
    if (mFd < 0 || fstat(mFd, &st) != 0 || st.st_size < 0) return out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = pread(mFd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

FdIdentity identify(int fd) {
    FdIdentity id;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return id;
    id.open = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// Inode numbers are unique only within one device, so both must match. Two descriptors that could
// not be examined do not count as the same file.
bool sameFile(const FdIdentity& a, const FdIdentity& b) {
    return a.open && b.open && a.dev == b.dev && a.ino == b.ino;
}

}  // namespace camres_testkit
