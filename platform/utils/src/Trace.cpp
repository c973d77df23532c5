// Trace markers: the enabled tags, the in-memory recorder, and the two output back ends —
// one JSON file per process in the trace event format, or the kernel's trace marker.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hwhost {

std::string traceFileForProcess(const std::string& setting, pid_t pid) {
    return setting + "." + std::to_string(pid) + ".json";
}

namespace trace_detail {

std::atomic<uint64_t> gEnabledTags{kTagsUnread};
// Set once the tags are known, for the one case where the tags in force are every bit.
std::atomic<bool> gTagsKnown{false};

namespace {
std::atomic<TraceRecorder*> gRecorder{nullptr};
std::mutex gRecorderMutex;  // serialises recorder install/remove against record()

// One line to standard error, in one write so that concurrent reports do not interleave.
void reportError(const std::string& text) {
    const std::string line = "E trace: " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string describeErrno(int err) {
    return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// Length of the valid UTF-8 sequence at p (p[0] >= 0x80), or 0 if it is not one.
size_t utf8SequenceLength(const unsigned char* p) {
    const unsigned char c = p[0];
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    }
    return len;
}

// A section name as a JSON string body. Names come from callers and may hold any bytes; an
// invalid UTF-8 byte becomes U+FFFD so that the file stays valid JSON.
std::string jsonEscape(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++p;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
            ++p;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else if (const size_t len = utf8SequenceLength(p); len != 0) {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
        } else {
            out += "\\ufffd";
            ++p;
        }
    }
    return out;
}

// Writes all of `text` at `offset`; false with errno set on failure.
bool writeAllAt(int fd, const std::string& text, off_t offset) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One process's JSON trace file. It is a complete array after every event: the first event
// creates it under a temporary name and renames it into place, so no reader ever sees it empty,
// and each later event overwrites the closing "\n]\n" with ",\n<event>\n]\n" in one write.
// Creating a fresh file (mkostemp: O_EXCL, mode 0600) and renaming it over the name replaces
// whatever was planted there — a symlink or a hard link is never followed into its target.
class JsonFile {
public:
    explicit JsonFile(std::string path) : mPath(std::move(path)) {}

    void write(TraceEvent::Kind kind, const char* name, pid_t pid) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailed) return;
        // The time is read under the lock, so the file is in time order.
        const std::string event = format(kind, name, pid);
        const int fd = mFd.load(std::memory_order_relaxed);
        if (fd < 0) {
            create("[\n" + event + "\n]\n");
            return;
        }
        const off_t at = mEnd - 3;
        if (writeAllAt(fd, ",\n" + event + "\n]\n", at)) {
            mEnd = at + static_cast<off_t>(event.size() + 5);
            return;
        }
        const int err = errno;
        // Whatever part of the event went out is cut off again, so the file ends with the
        // last complete event.
        if (writeAllAt(fd, "\n]\n", at) && ftruncate(fd, mEnd) == 0) {
            fail("cannot write", err);
        } else {
            fail("cannot write, and the file may be left incomplete", err);
        }
    }

    // In a forked child: the parent's file stays the parent's. Its lock may be held by a
    // thread that does not exist here, so it is not taken.
    void dropInChild() {
        const int fd = mFd.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

private:
    static std::string format(TraceEvent::Kind kind, const char* name, pid_t pid) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t micros =
            static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        std::string line = "{\"ph\":\"";
        line += kind == TraceEvent::Kind::kBegin ? "B" : "E";
        line += "\",\"ts\":" + std::to_string(micros) + ",\"pid\":" + std::to_string(pid) +
                ",\"tid\":" + std::to_string(syscall(SYS_gettid));
        if (kind == TraceEvent::Kind::kBegin) line += ",\"name\":\"" + jsonEscape(name) + "\"";
        line += "}";
        return line;
    }

    void create(const std::string& firstChunk) {
        const size_t slash = mPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : mPath.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
        std::string temp = dir + "." + base + ".XXXXXX";
        const int fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) {
            fail("cannot create", errno);
            return;
        }
        if (!writeAllAt(fd, firstChunk, 0) || rename(temp.c_str(), mPath.c_str()) != 0) {
            const int err = errno;
            unlink(temp.c_str());
            ::close(fd);
            fail("cannot create", err);
            return;
        }
        mEnd = static_cast<off_t>(firstChunk.size());
        mFd.store(fd, std::memory_order_relaxed);
    }

    // Reported once: later sections of this process are dropped.
    void fail(const char* what, int err) {
        mFailed = true;
        reportError("trace file '" + mPath + "': " + what + ": " + describeErrno(err) +
                    "; this process's sections are dropped");
        const int fd = mFd.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

    std::mutex mMutex;  // one event at a time
    const std::string mPath;
    std::atomic<int> mFd{-1};  // atomic only for dropInChild, which cannot take the lock
    bool mFailed = false;
    off_t mEnd = 0;  // the file's size; it ends with "\n]\n"
};

// Where sections go besides a recorder, chosen at a process's first section: the JSON file
// when the trace-file setting is given, else the kernel's trace marker if writable.
class Sink {
public:
    Sink() : mPid(getpid()) {
        const std::string setting = settings().traceFile;
        if (!setting.empty()) {
            mFile = std::make_unique<JsonFile>(traceFileForProcess(setting, mPid));
            return;
        }
        for (const char* marker :
             {"/sys/kernel/tracing/trace_marker", "/sys/kernel/debug/tracing/trace_marker"}) {
            const int fd = open(marker, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                mMarkerFd.store(fd, std::memory_order_relaxed);
                return;
            }
        }
    }

    void write(TraceEvent::Kind kind, const char* name) {
        if (mFile) {
            mFile->write(kind, name, mPid);
            return;
        }
        const int fd = mMarkerFd.load(std::memory_order_relaxed);
        if (fd < 0) return;
        // The format system trace tools read: "B|pid|name" and "E|pid", one write each.
        char line[512];
        const int n = kind == TraceEvent::Kind::kBegin
                          ? snprintf(line, sizeof(line), "B|%d|%s", mPid, name)
                          : snprintf(line, sizeof(line), "E|%d", mPid);
        if (n <= 0) return;
        const size_t len =
            static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
        ssize_t ignored = ::write(fd, line, len);
        (void)ignored;
    }

    void dropInChild() {
        if (mFile) mFile->dropInChild();
        const int fd = mMarkerFd.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

private:
    const pid_t mPid;
    std::unique_ptr<JsonFile> mFile;
    std::atomic<int> mMarkerFd{-1};
};

// Both constant-initialised, so they are usable from any static constructor or destructor.
// A sink is never destroyed: a static destructor may still open a section.
std::atomic<Sink*> gSink{nullptr};
std::mutex gFirstSinkMutex;
std::atomic<std::mutex*> gSinkMutex{&gFirstSinkMutex};  // guards creating the sink

void resetSinkInChild();

Sink& sink() {
    if (Sink* s = gSink.load(std::memory_order_acquire)) return *s;
    std::lock_guard<std::mutex> lock(*gSinkMutex.load(std::memory_order_acquire));
    Sink* s = gSink.load(std::memory_order_relaxed);
    if (s == nullptr) {
        static bool handlerSet = false;  // a child keeps its parent's handler
        if (!handlerSet) {
            pthread_atfork(nullptr, nullptr, resetSinkInChild);
            handlerSet = true;
        }
        s = new Sink();
        gSink.store(s, std::memory_order_release);
    }
    return *s;
}

// A forked child chooses its own sink at its first section, so it writes its own file. The
// parent's sink and creation lock are left behind (their locks may be held by threads that
// are gone), and nothing is taken across fork, so no order against other fork handlers arises.
void resetSinkInChild() {
    if (Sink* inherited = gSink.exchange(nullptr, std::memory_order_acq_rel)) {
        inherited->dropInChild();
    }
    gSinkMutex.store(new std::mutex(), std::memory_order_release);
}

}  // namespace

uint64_t readEnabledTags() {
    if (!gTagsKnown.load(std::memory_order_acquire)) {
        uint64_t expected = kTagsUnread;
        // A setTraceTags that came first wins.
        gEnabledTags.compare_exchange_strong(expected, settings().traceTags,
                                             std::memory_order_relaxed);
        gTagsKnown.store(true, std::memory_order_release);
    }
    return gEnabledTags.load(std::memory_order_relaxed);
}

void emit(TraceEvent::Kind kind, const char* name) {
    sink().write(kind, name ? name : "");
    if (gRecorder.load(std::memory_order_acquire) == nullptr) return;
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (TraceRecorder* r = gRecorder.load(std::memory_order_relaxed)) r->record(kind, name);
}

}  // namespace trace_detail

void setTraceTags(uint64_t tags) {
    trace_detail::gTagsKnown.store(true, std::memory_order_release);
    trace_detail::gEnabledTags.store(tags, std::memory_order_relaxed);
}

TraceRecorder::TraceRecorder() {
    std::lock_guard<std::mutex> lock(trace_detail::gRecorderMutex);
    trace_detail::gRecorder.store(this, std::memory_order_release);
}

TraceRecorder::~TraceRecorder() {
    std::lock_guard<std::mutex> lock(trace_detail::gRecorderMutex);
    TraceRecorder* expected = this;
    trace_detail::gRecorder.compare_exchange_strong(expected, nullptr);
}

std::vector<TraceEvent> TraceRecorder::events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

void TraceRecorder::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
}

void TraceRecorder::record(TraceEvent::Kind kind, const char* name) {
    TraceEvent e{kind, name ? name : "", static_cast<pid_t>(syscall(SYS_gettid))};
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(e));
}

}  // namespace hwhost

void atrace_begin_body(const char* name) {
    hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kBegin, name);
}

void atrace_end_body() { hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kEnd, nullptr); }
