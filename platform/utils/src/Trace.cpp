// Trace markers: the enabled tags, the in-memory recorder, and the two output back ends —
// a JSON file in the trace event format, or the kernel's trace marker.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace hwhost {

std::string traceFileStem(const std::string& setting) {
    static constexpr char kExt[] = ".json";
    constexpr size_t kExtLen = sizeof(kExt) - 1;
    if (setting.size() > kExtLen && setting.compare(setting.size() - kExtLen, kExtLen, kExt) == 0) {
        return setting.substr(0, setting.size() - kExtLen);
    }
    return setting;
}

std::string traceFileForProcess(const std::string& setting, pid_t pid) {
    return traceFileStem(setting) + "." + std::to_string(pid) + ".json";
}

namespace trace_detail {

std::atomic<uint64_t> gEnabledTags{0};

namespace {
std::atomic<TraceRecorder*> gRecorder{nullptr};
std::mutex gRecorderMutex;  // serialises recorder install/remove against record()

// The tags are read from the environment when the runtime loads, so the first tag test
// costs the same as every other one.
struct LoadTags {
    LoadTags() { gEnabledTags.store(Settings::fromEnvironment().traceTags, std::memory_order_relaxed); }
} gLoadTags;

// Where sections go besides a recorder: chosen once, at the first section.
class Sink {
public:
    Sink() {
        const std::string file = Settings::fromEnvironment().traceFile;
        if (!file.empty()) {
            mFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            mJson = mFd >= 0;
            // The array may stay open: trace viewers accept a file without the closing bracket.
            if (mJson && lseek(mFd, 0, SEEK_END) == 0) writeAll("[\n");
            return;
        }
        for (const char* marker : {"/sys/kernel/tracing/trace_marker", "/sys/kernel/debug/tracing/trace_marker"}) {
            mFd = open(marker, O_WRONLY | O_CLOEXEC);
            if (mFd >= 0) return;
        }
    }

    void write(TraceEvent::Kind kind, const char* name) {
        if (mFd < 0) return;
        const pid_t pid = getpid();
        if (!mJson) {
            // The format system trace tools read: "B|pid|name" and "E|pid".
            char line[512];
            const int n = kind == TraceEvent::Kind::kBegin ? snprintf(line, sizeof(line), "B|%d|%s", pid, name)
                                                           : snprintf(line, sizeof(line), "E|%d", pid);
            if (n > 0) writeAll(std::string(line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1));
            return;
        }
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t micros = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        std::string line = "{\"ph\":\"";
        line += kind == TraceEvent::Kind::kBegin ? "B" : "E";
        line += "\",\"ts\":" + std::to_string(micros) + ",\"pid\":" + std::to_string(pid) +
                ",\"tid\":" + std::to_string(syscall(SYS_gettid));
        if (kind == TraceEvent::Kind::kBegin) line += ",\"name\":\"" + jsonEscape(name) + "\"";
        line += "},\n";
        writeAll(line);
    }

private:
    static std::string jsonEscape(const char* text) {
        std::string out;
        for (const char* p = text; *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof(esc), "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }

    // One write per event, so concurrent threads never interleave within a line.
    void writeAll(const std::string& text) {
        ssize_t ignored = ::write(mFd, text.data(), text.size());
        (void)ignored;
    }

    int mFd = -1;
    bool mJson = false;
};

Sink& sink() {
    static Sink s;  // never destroyed before the last section of a static destructor
    return s;
}

}  // namespace

void emit(TraceEvent::Kind kind, const char* name) {
    sink().write(kind, name ? name : "");
    if (gRecorder.load(std::memory_order_acquire) == nullptr) return;
    std::lock_guard<std::mutex> lock(gRecorderMutex);
    if (TraceRecorder* r = gRecorder.load(std::memory_order_relaxed)) r->record(kind, name);
}

}  // namespace trace_detail

void setTraceTags(uint64_t tags) { trace_detail::gEnabledTags.store(tags, std::memory_order_relaxed); }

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
