// Exit codes, result names, the run's watchdog and pending output files of hwcall.
#include "ToolSupport.h"

#include <hwhost/FileKind.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Errors.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace hwcall {
namespace {

// Held across both the file system step and the matching change to gPending, so the watchdog finds
// a name in the set exactly while that temporary file exists. Changing one without the other under
// this lock could leave a stray file behind.
std::mutex gPendingMutex;
std::set<std::string>* gPending = new std::set<std::string>();  // read by the watchdog at exit

// The thread sleeps on cv until the bound passes or stopped turns true; stopped is read and
// written only under mutex.
struct Watchdog {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::thread thread;
};
Watchdog gWatchdog;

}  // namespace

// The glibc lookups return null for a number they don't know, so 9999 gives "errno 9999".
std::string errnoName(int err) {
    const char* name = strerrordesc_np(err) != nullptr ? strerrorname_np(err) : nullptr;
    if (name == nullptr) return "errno " + std::to_string(err);
    return std::string(name) + " (" + strerrordesc_np(err) + ")";
}

int reportTransport(const char* method, const ::android::hardware::details::return_status& ret) {
    if (ret.isOk()) return kExitOk;
    std::string hint;
    if (ret.isDeadObject()) hint = "; the service went away during the call";
    // The timeout is recognised by the status text and checked last, so its hint replaces the
    // dead-object one when both apply.
    if (ret.description().find("TIMED_OUT") != std::string::npos) {
        hint = "; the service did not answer within HWBINDER_CALL_TIMEOUT_MS";
    }
    std::fprintf(stderr, "hwcall: %s failed: %s%s\n", method, ret.description().c_str(),
                 hint.c_str());
    return kExitFailed;
}

int reportInt32(const char* method, int32_t value, bool negativeIsErrno) {
    if (!negativeIsErrno || value >= 0) {
        std::printf("%d\n", value);
        return kExitOk;
    }
    // For -22, standard output gets "-22 EINVAL", the name cut at its first space, while standard
    // error gets the full "EINVAL (Invalid argument)".
    const std::string name = errnoName(-value);
    std::printf("%d %s\n", value, name.substr(0, name.find(' ')).c_str());
    std::fprintf(stderr, "hwcall: %s: the service reports %s\n", method, name.c_str());
    return kExitFailed;
}

void startWatchdog(int64_t ms) {
    if (ms <= 0) return;
    gWatchdog.thread = std::thread([ms] {
        std::unique_lock<std::mutex> lock(gWatchdog.mutex);
        // The predicate covers spurious wakeups and a stop that came before the wait began. On a
        // timeout the lock stays held until _exit, so a late stopWatchdog() blocks instead of
        // racing the exit.
        if (gWatchdog.cv.wait_for(lock, std::chrono::milliseconds(ms),
                                  [] { return gWatchdog.stopped; }))
            return;
        {
            std::lock_guard<std::mutex> pending(gPendingMutex);
            for (const std::string& path : *gPending) unlink(path.c_str());
        }
        std::fprintf(stderr,
                     "hwcall: no answer within %lld ms: the service is busy or stuck (--timeout "
                     "sets the bound)\n",
                     static_cast<long long>(ms));
        // _exit skips destructors and stdio flushing, which is needed because the main thread may
        // still be inside a call. Text already printed must therefore be flushed by hand.
        std::fflush(stdout);
        _exit(kExitFailed);
    });
}

void stopWatchdog() {
    // With a bound of 0 no thread was started, so there is nothing to join. A started one must be
    // joined before the process ends, since destroying a joinable std::thread terminates the
    // program.
    if (!gWatchdog.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(gWatchdog.mutex);
        gWatchdog.stopped = true;
    }
    gWatchdog.cv.notify_all();
    gWatchdog.thread.join();
}

// Failures leave mFd at -1 and mTemp empty, which fd(), commit() and the destructor all take as
// "no file".
PendingOutput::PendingOutput(std::string path) : mPath(std::move(path)) {
    const size_t slash = mPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : mPath.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
    if (base.empty()) {
        std::fprintf(stderr, "hwcall: \"%s\" names a directory, not an output file\n",
                     mPath.c_str());
        return;
    }
    struct stat st {};
    // A path that doesn't exist yet passes. Without this check, commit() would replace a device or
    // FIFO with a regular file.
    if (stat(mPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "hwcall: cannot write %s: it is %s, not a regular file\n",
                     mPath.c_str(), fileKind(st.st_mode).c_str());
        return;
    }
    // "out/a.jpg" becomes "out/.a.jpg.hwcall-XXXXXX". It stays in the target's directory because
    // rename() can't cross file systems.
    std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".hwcall-XXXXXX";
    std::lock_guard<std::mutex> lock(gPendingMutex);
    mFd = mkostemp(temp.data(), O_CLOEXEC);
    if (mFd < 0) {
        std::fprintf(stderr, "hwcall: cannot create a file in %s: %s\n", dir.c_str(),
                     errnoName(errno).c_str());
        return;
    }
    // The mask can only be read by setting it, hence the two calls. mkostemp creates the file as
    // 0600; with a mask of 022 it becomes 0644, as a plainly created file would be.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(mFd, 0666 & ~mask);
    mTemp = temp;
    gPending->insert(mTemp);
}

PendingOutput::~PendingOutput() {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    if (mFd >= 0) close(mFd);
    // mTemp is empty after a successful commit(), so only an uncommitted file is removed.
    if (!mTemp.empty()) {
        unlink(mTemp.c_str());
        gPending->erase(mTemp);
    }
}

bool PendingOutput::commit() {
    std::lock_guard<std::mutex> lock(gPendingMutex);
    if (mTemp.empty()) return false;
    // If the rename fails, mTemp keeps its name and the destructor still removes the file.
    if (rename(mTemp.c_str(), mPath.c_str()) != 0) {
        std::fprintf(stderr, "hwcall: cannot write %s: %s\n", mPath.c_str(),
                     errnoName(errno).c_str());
        return false;
    }
    gPending->erase(mTemp);
    mTemp.clear();
    return true;
}

std::string fileKind(mode_t mode) { return hwhost::fileKindName(mode); }

int openInput(const std::string& path) {
    // Without O_NONBLOCK a FIFO would hold the tool in open() until a writer came, and the
    // run's bound would then blame the service.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "hwcall: cannot read %s: %s\n", path.c_str(),
                     errnoName(errno).c_str());
        return -1;
    }
    struct stat st {};
    // Examines the descriptor rather than the path, so the check applies to the very file that was
    // opened.
    if (fstat(fd, &st) != 0) {
        std::fprintf(stderr, "hwcall: cannot read %s: %s\n", path.c_str(),
                     errnoName(errno).c_str());
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr,
                     "hwcall: cannot read %s: it is %s, not a regular file (the service reads "
                     "pictures from regular files)\n",
                     path.c_str(), fileKind(st.st_mode).c_str());
        close(fd);
        return -1;
    }
    // The service shares this open file: it gets the usual blocking reads.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace hwcall
