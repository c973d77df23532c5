// Trace markers: the enabled tags, the in-memory recorder, and the two output back ends —
// one JSON file per process in the trace event format, or the kernel's trace marker.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <log/log.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// Through the log, as the runtime's other lines go.
void reportError(const std::string& text) { __android_log_write(ANDROID_LOG_ERROR, "trace", text.c_str()); }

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
// At most `maxBytes` are written: a longer name is cut before the character that would pass it.
std::string jsonEscape(const char* text, size_t maxBytes) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0' && out.size() + 6 <= maxBytes) {  // no piece is longer than 6 bytes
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

// Whitespace for the unused part of a trace file: spaces, with a newline ending every 64 bytes
// of the file so that a viewer of the text does not meet one endless line.
void fillWhitespace(char* out, off_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = (static_cast<uint64_t>(offset) + i) % 64 == 63 ? '\n' : ' ';
    }
}

// Writes whitespace over [from, to) of `fd`.
bool writeWhitespace(int fd, off_t from, off_t to) {
    char block[16384];
    while (from < to) {
        const size_t n = static_cast<size_t>(std::min<off_t>(to - from, sizeof(block)));
        fillWhitespace(block, from, n);
        if (!writeAllAt(fd, std::string(block, n), from)) return false;
        from += static_cast<off_t>(n);
    }
    return true;
}

// Copies [0, length) of `from` to `to`, in the kernel where it can.
bool copyPrefix(int from, int to, off_t length) {
    off_t in = 0, out = 0;
    while (in < length) {
        const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(length - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
            errno == EOPNOTSUPP) {
            break;  // copied by hand below
        }
        return false;
    }
    char block[16384];
    while (in < length) {
        const ssize_t n = pread(from, block, static_cast<size_t>(std::min<off_t>(length - in, sizeof(block))), in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        if (!writeAllAt(to, std::string(block, static_cast<size_t>(n)), in)) return false;
        in += n;
    }
    return true;
}

// The longest section name written, as escaped: with the event around it, a flow's end and a
// thread's name record, it fits in one page.
constexpr size_t kMaxEscapedNameBytes = 2048;
constexpr size_t kMaxEscapedThreadNameBytes = 256;

// A call's flow, from the client's section to the server's: one name and category, so that a
// viewer pairs its start and end by id.
constexpr char kFlowName[] = "binder transaction";
constexpr char kFlowCategory[] = "hwbinder";

// One trace event as the sink takes it. 'B' begin, 'E' end, 'C' counter, 'b'/'e' async section
// (value: the cookie), 's' a call's flow leaving this thread (value: its id).
struct Record {
    char ph;
    const char* name;
    int64_t value;
    uint64_t flowIn;  // 'B': the id of a flow that ends in this section; 0 for none
};

const char* processName() { return program_invocation_short_name; }

// One process's JSON trace file. It is a complete array after every event, whatever ends the
// process, SIGKILL included:
//
//   "[\n" <event> (",\n" <event>)* <whitespace> "\n]\n"
//
// A buffered write to a regular file is copied into the page cache one page (or larger folio,
// which never straddles a page boundary) at a time, and a fatal signal is acted on only between
// two of them, so a kill can cut a write short only at a page boundary of the file: a write
// that lies within one page lands whole or not at all, on every file system. Each event is
// written in one pwrite into the whitespace before the closing bracket, and never across a page
// boundary: an event that would cross one starts at the next page, the rest of the page staying
// whitespace (allowed between JSON values). The closing bracket itself cannot move to a later
// page by such writes — any file between the two would end its array in the earlier page with
// more after it — so when the whitespace runs out, the file is rebuilt larger under a temporary
// name (its events, the new event, more whitespace, the bracket) and renamed over the old one,
// which replaces it in one step. Capacity grows by half each time, so copying stays proportional
// to the trace. The first event creates the file the same way, so no reader ever sees it empty,
// and whatever was planted at the name (a symlink, a hard link) is replaced, never followed.
class JsonFile {
public:
    explicit JsonFile(std::string path)
        : mPath(std::move(path)), mPage(std::max<long>(sysconf(_SC_PAGESIZE), 4096)) {}

    // `threadName`, when given, is written as the thread's name record before the event.
    void write(const Record& r, pid_t pid, const char* threadName) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailed) return;
        const int fd = mFd.load(std::memory_order_relaxed);
        std::string event;
        // The process's name leads its file: a viewer shows it in place of the bare pid.
        if (fd < 0) event = nameRecord("process_name", pid, pid, processName()) + ",\n";
        if (threadName != nullptr) {
            event += nameRecord("thread_name", pid, static_cast<pid_t>(syscall(SYS_gettid)), threadName) + ",\n";
        }
        // The time is read under the lock, so the file is in time order.
        event += format(r, pid);
        const std::string text = (fd < 0 ? "[\n" : ",\n") + event;
        off_t at = mDataEnd;
        if (at / mPage != (at + static_cast<off_t>(text.size()) - 1) / mPage) {
            at = (at / mPage + 1) * mPage;
        }
        if (fd < 0 || at + static_cast<off_t>(text.size()) > mCapacity - 3) {
            rebuild(text, at);
            return;
        }
        const ssize_t n = pwriteOnce(fd, text, at);
        if (n == static_cast<ssize_t>(text.size())) {
            mDataEnd = at + n;
            return;
        }
        const int err = n < 0 ? errno : EIO;
        // Whatever part of the event went out is blanked again, so the file ends with the last
        // complete event.
        if (writeWhitespace(fd, at, at + static_cast<off_t>(text.size()))) {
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
        const int dirFd = mDirFd.exchange(-1, std::memory_order_relaxed);
        if (dirFd >= 0) ::close(dirFd);
    }

private:
    static std::string nameRecord(const char* what, pid_t pid, pid_t tid, const char* name) {
        return std::string("{\"ph\":\"M\",\"ts\":0,\"pid\":") + std::to_string(pid) +
               ",\"tid\":" + std::to_string(tid) + ",\"name\":\"" + what + "\",\"args\":{\"name\":\"" +
               jsonEscape(name, kMaxEscapedThreadNameBytes) + "\"}}";
    }

    static std::string format(const Record& r, pid_t pid) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t micros =
            static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        const std::string common = "\",\"ts\":" + std::to_string(micros) + ",\"pid\":" + std::to_string(pid) +
                                   ",\"tid\":" + std::to_string(syscall(SYS_gettid));
        std::string line = std::string("{\"ph\":\"") + r.ph + common;
        switch (r.ph) {
            case 'E':
                break;
            case 'C':
                line += ",\"name\":\"" + jsonEscape(r.name, kMaxEscapedNameBytes) +
                        "\",\"args\":{\"value\":" + std::to_string(r.value) + "}";
                break;
            case 'b':
            case 'e': {
                // The cookie is the process's own: two processes may use the same one.
                char id[32];
                snprintf(id, sizeof(id), "0x%llx", static_cast<unsigned long long>(static_cast<uint32_t>(r.value)));
                line += ",\"name\":\"" + jsonEscape(r.name, kMaxEscapedNameBytes) +
                        "\",\"cat\":\"async\",\"id2\":{\"local\":\"" + id + "\"}";
                break;
            }
            case 's':
                line += std::string(",\"name\":\"") + kFlowName + "\",\"cat\":\"" + kFlowCategory +
                        "\",\"id\":" + std::to_string(r.value);
                break;
            default:  // 'B'
                line += ",\"name\":\"" + jsonEscape(r.name, kMaxEscapedNameBytes) + "\"";
                break;
        }
        line += "}";
        if (r.ph == 'B' && r.flowIn != 0) {
            // The end of the call's flow, bound to the section it lies in: this one.
            line += ",\n{\"ph\":\"f\",\"bp\":\"e" + common + ",\"name\":\"" + kFlowName + "\",\"cat\":\"" +
                    kFlowCategory + "\",\"id\":" + std::to_string(r.flowIn) + "}";
        }
        return line;
    }

    // One pwrite, retried only if a signal came before any byte went.
    static ssize_t pwriteOnce(int fd, const std::string& text, off_t at) {
        for (;;) {
            const ssize_t n = pwrite(fd, text.data(), text.size(), at);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // A new, unnamed file in the trace file's directory; a named one where the file system has
    // no unnamed files (`*temp` says its name then).
    int createTemporary(std::string* temp) {
        const int fd = openat(mDirFd.load(std::memory_order_relaxed), ".",
                              O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            *temp = "." + mBase + "." + std::to_string(getpid()) + "." + std::to_string(++mTempSerial);
            const int named = openat(mDirFd.load(std::memory_order_relaxed), temp->c_str(),
                                     O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (named >= 0 || errno != EEXIST) return named;
        }
        return -1;
    }

    // Puts a file with the events so far, `text` at `at` and room for more in place of the
    // old one (or as the first file).
    void rebuild(const std::string& text, off_t at) {
        const char* what = mFd.load(std::memory_order_relaxed) < 0 ? "cannot create" : "cannot write";
        if (mDirFd.load(std::memory_order_relaxed) < 0 && !openDirectory()) {
            fail(what, errno);
            return;
        }
        const off_t end = at + static_cast<off_t>(text.size());
        off_t capacity = std::max<off_t>(mCapacity + std::max<off_t>(mCapacity / 2, 16 * mPage),
                                         end + 3);
        if (mCapacity == 0) capacity = end + 3;  // the first file: one page
        capacity = (capacity + mPage - 1) / mPage * mPage;
        std::string temp;
        const int fd = createTemporary(&temp);
        if (fd < 0) {
            fail(what, errno);
            return;
        }
        const int dirFd = mDirFd.load(std::memory_order_relaxed);
        const int old = mFd.load(std::memory_order_relaxed);
        bool ok = (old < 0 || copyPrefix(old, fd, mDataEnd)) && writeWhitespace(fd, mDataEnd, at) &&
                  writeAllAt(fd, text, at) && writeWhitespace(fd, end, capacity - 3) &&
                  writeAllAt(fd, "\n]\n", capacity - 3);
        if (ok && temp.empty()) {
            // An unnamed file gets a name first; the rename below then puts it in place.
            temp = "." + mBase + "." + std::to_string(getpid()) + "." + std::to_string(++mTempSerial);
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            ok = linkat(AT_FDCWD, self.c_str(), dirFd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!ok) temp.clear();
        }
        ok = ok && renameat(dirFd, temp.c_str(), dirFd, mBase.c_str()) == 0;
        if (!ok) {
            const int err = errno;
            if (!temp.empty()) unlinkat(dirFd, temp.c_str(), 0);
            ::close(fd);
            fail(what, err);
            return;
        }
        if (old >= 0) ::close(old);
        mFd.store(fd, std::memory_order_relaxed);
        mCapacity = capacity;
        mDataEnd = end;
    }

    // The directory is held open, so a later rebuild lands beside the file even if the process
    // changes its working directory.
    bool openDirectory() {
        const size_t slash = mPath.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : mPath.substr(0, slash + 1);
        mBase = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        mDirFd.store(fd, std::memory_order_relaxed);
        return true;
    }

    // Reported once: later sections of this process are dropped.
    void fail(const char* what, int err) {
        mFailed = true;
        reportError("trace file '" + mPath + "': " + what + ": " + describeErrno(err) +
                    "; this process's sections are dropped");
        dropInChild();  // closes both descriptors
    }

    std::mutex mMutex;  // one event at a time
    const std::string mPath;
    const off_t mPage;  // the unit a kill cannot cut
    std::string mBase;  // the file's name within its directory
    // Atomic only for dropInChild, which cannot take the lock.
    std::atomic<int> mFd{-1};
    std::atomic<int> mDirFd{-1};
    bool mFailed = false;
    off_t mDataEnd = 0;   // just after the last event
    off_t mCapacity = 0;  // the file's size; it ends with "\n]\n", whitespace before it
    unsigned mTempSerial = 0;
};

// Sinks made so far in this process image; a thread's name record is written once per sink.
std::atomic<uint32_t> gSinkSerial{0};
thread_local uint32_t tNamedInSink = 0;
// The name the runtime gave this thread for its trace (a binder thread's), else empty.
thread_local char tTraceThreadName[64] = {};
// Sections this thread has open, and a call's flow that ends in its next section.
thread_local int tOpenSections = 0;
thread_local uint64_t tIncomingFlow = 0;

constexpr size_t kThreadNameBytes = sizeof(tTraceThreadName);

// The thread's trace name: the runtime's, else the kernel's (the process's name for the main
// thread, whatever a program named its own threads).
const char* currentThreadName(char (&buffer)[kThreadNameBytes]) {
    if (tTraceThreadName[0] != '\0') return tTraceThreadName;
    if (syscall(SYS_gettid) == getpid()) return processName();
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0 || buffer[0] == '\0') {
        snprintf(buffer, sizeof(buffer), "thread %ld", static_cast<long>(syscall(SYS_gettid)));
    }
    return buffer;
}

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

    void write(const Record& r) {
        if (mFile) {
            // A thread's first event in this file names it.
            const char* threadName = nullptr;
            char buffer[kThreadNameBytes];
            if (tNamedInSink != mSerial) {
                tNamedInSink = mSerial;
                threadName = currentThreadName(buffer);
            }
            mFile->write(r, mPid, threadName);
            return;
        }
        const int fd = mMarkerFd.load(std::memory_order_relaxed);
        if (fd < 0) return;
        // The forms system trace tools read, one write each: "B|pid|name", "E|pid",
        // "C|pid|name|value", "S|pid|name|cookie" and "F|pid|name|cookie". Flows have none (the
        // kernel's trace names threads and processes itself).
        char line[512];
        int n = -1;
        const char* name = r.name ? r.name : "";
        switch (r.ph) {
            case 'B':
                n = snprintf(line, sizeof(line), "B|%d|%s", mPid, name);
                break;
            case 'E':
                n = snprintf(line, sizeof(line), "E|%d", mPid);
                break;
            case 'C':
                n = snprintf(line, sizeof(line), "C|%d|%s|%lld", mPid, name, static_cast<long long>(r.value));
                break;
            case 'b':
            case 'e':
                n = snprintf(line, sizeof(line), "%c|%d|%s|%d", r.ph == 'b' ? 'S' : 'F', mPid, name,
                             static_cast<int32_t>(r.value));
                break;
            default:
                return;
        }
        if (n <= 0) return;
        const size_t len =
            static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
        ssize_t ignored = ::write(fd, line, len);
        (void)ignored;
    }

    // Whether a call's flow can be written: only the JSON file has a form for it.
    bool writesFlows() const { return mFile != nullptr; }
    pid_t pid() const { return mPid; }

    void dropInChild() {
        if (mFile) mFile->dropInChild();
        const int fd = mMarkerFd.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

private:
    const pid_t mPid;
    const uint32_t mSerial = ++gSinkSerial;  // which sink a thread's name record went to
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

void emit(TraceEvent::Kind kind, const char* name, int64_t value) {
    Record r{'B', name ? name : "", value, 0};
    switch (kind) {
        case TraceEvent::Kind::kBegin:
            ++tOpenSections;
            r.flowIn = std::exchange(tIncomingFlow, 0);
            break;
        case TraceEvent::Kind::kEnd:
            if (tOpenSections > 0) --tOpenSections;
            r.ph = 'E';
            break;
        case TraceEvent::Kind::kCounter:
            r.ph = 'C';
            break;
        case TraceEvent::Kind::kAsyncBegin:
            r.ph = 'b';
            break;
        case TraceEvent::Kind::kAsyncEnd:
            r.ph = 'e';
            break;
    }
    sink().write(r);
    if (gRecorder.load(std::memory_order_acquire) == nullptr) return;
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (TraceRecorder* recorder = gRecorder.load(std::memory_order_relaxed)) recorder->record(kind, name, value);
}

int32_t startCallFlowBody() {
    if (tOpenSections == 0) return 0;
    Sink& s = sink();
    if (!s.writesFlows()) return 0;
    static std::atomic<uint32_t> counter{0};
    int32_t number = 0;
    while (number == 0) number = static_cast<int32_t>(counter.fetch_add(1, std::memory_order_relaxed) & kMaxFlowNumber);
    s.write(Record{'s', nullptr, static_cast<int64_t>(flowId(s.pid(), number)), 0});
    return number;
}

void setIncomingFlow(pid_t clientPid, int32_t number) {
    // A number from the wire: only a well-formed one names a flow (it only links trace events).
    tIncomingFlow = clientPid > 0 && number > 0 ? flowId(clientPid, number) : 0;
}

void clearIncomingFlow() { tIncomingFlow = 0; }

}  // namespace trace_detail

void setTraceThreadName(const char* name) {
    snprintf(trace_detail::tTraceThreadName, sizeof(trace_detail::tTraceThreadName), "%s", name ? name : "");
}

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

void TraceRecorder::record(TraceEvent::Kind kind, const char* name, int64_t value) {
    TraceEvent e{kind, name ? name : "", static_cast<pid_t>(syscall(SYS_gettid)), value};
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(e));
}

}  // namespace hwhost

void atrace_begin_body(const char* name) {
    hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kBegin, name, 0);
}

void atrace_end_body() { hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kEnd, nullptr, 0); }

void atrace_int64_body(const char* name, int64_t value) {
    hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kCounter, name, value);
}

void atrace_async_begin_body(const char* name, int32_t cookie) {
    hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kAsyncBegin, name, cookie);
}

void atrace_async_end_body(const char* name, int32_t cookie) {
    hwhost::trace_detail::emit(hwhost::TraceEvent::Kind::kAsyncEnd, name, cookie);
}
