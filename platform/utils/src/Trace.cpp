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

#include <algorithm>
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

// The longest section name written, as escaped: with the event around it, it fits in one page.
constexpr size_t kMaxEscapedNameBytes = 2048;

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

    void write(TraceEvent::Kind kind, const char* name, pid_t pid) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFailed) return;
        // The time is read under the lock, so the file is in time order.
        const std::string event = format(kind, name, pid);
        const int fd = mFd.load(std::memory_order_relaxed);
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
    static std::string format(TraceEvent::Kind kind, const char* name, pid_t pid) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t micros =
            static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        std::string line = "{\"ph\":\"";
        line += kind == TraceEvent::Kind::kBegin ? "B" : "E";
        line += "\",\"ts\":" + std::to_string(micros) + ",\"pid\":" + std::to_string(pid) +
                ",\"tid\":" + std::to_string(syscall(SYS_gettid));
        if (kind == TraceEvent::Kind::kBegin) {
            line += ",\"name\":\"" + jsonEscape(name, kMaxEscapedNameBytes) + "\"";
        }
        line += "}";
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
