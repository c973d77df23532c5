// Settings from the environment, read once and parsed strictly: a value that does not parse
// is never taken as some other number without a word.
#include <hwhost/Log.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace hwhost {
namespace {

// Decimal digits only (a leading 0 is still decimal), at most `max`, nothing before or after.
bool parseDecimal(const std::string& text, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Decimal, or 0x followed by at most 16 hex digits.
bool parseTraceTags(const std::string& text, uint64_t* out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string digits = text.substr(2);
        if (digits.size() > 16) return false;
        uint64_t v = 0;
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            v = (v << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        *out = v;
        return true;
    }
    return parseDecimal(text, UINT64_MAX, out);
}

// The value as it goes into a message: quoted, control bytes escaped (a value must not be able
// to forge further lines on a terminal or in a log), long values cut.
std::string quoted(const std::string& value) {
    constexpr size_t kMaxShown = 64;
    std::string out = "\"";
    for (size_t i = 0; i < value.size() && i < kMaxShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += value.size() > kMaxShown ? "\"..." : "\"";
    return out;
}

class Parser {
  public:
    Parser(const std::function<const char*(const char*)>& lookup,
           std::vector<std::string>* problems)
        : mLookup(lookup), mProblems(problems) {}

    // The value of `name`, or null when unset or empty.
    const char* get(const char* name) const {
        const char* v = mLookup(name);
        return (v != nullptr && *v != '\0') ? v : nullptr;
    }

    void bad(const char* name, const std::string& value, const char* expected,
             const std::string& instead) {
        if (mProblems == nullptr) return;
        mProblems->push_back(std::string("hwbinder: ") + name + "=" + quoted(value) + " is not " +
                             expected + "; using " + instead);
    }
    void badEntry(const char* name, const std::string& entry, const char* expected) {
        if (mProblems == nullptr) return;
        mProblems->push_back(std::string("hwbinder: ") + name + " entry " + quoted(entry) +
                             " is not " + expected + "; ignoring it");
    }

    // A decimal number from `min` to `max`, else `fallback` (reported as `instead`).
    template <typename T>
    void number(const char* name, uint64_t min, uint64_t max, const char* expected, T* field) {
        const char* v = get(name);
        if (v == nullptr) return;
        uint64_t parsed = 0;
        if (parseDecimal(v, max, &parsed) && parsed >= min) {
            *field = static_cast<T>(parsed);
        } else {
            bad(name, v, expected, std::to_string(*field));
        }
    }

  private:
    const std::function<const char*(const char*)>& mLookup;
    std::vector<std::string>* mProblems;
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A mutex that a child made by fork gets afresh: the parent's may be held by a thread that
// does not exist there. (Not taken across fork: that would order it against the transport's
// locks.) Never destroyed: any thread may read settings until exit.
class ForkFreshMutex {
  public:
    ForkFreshMutex() : mSlot(new std::mutex()) {}
    std::mutex& get() { return *mSlot.load(); }
    void renew() { mSlot.store(new std::mutex()); }

  private:
    std::atomic<std::mutex*> mSlot;
};

ForkFreshMutex& settingsMutex() {
    static ForkFreshMutex* m = [] {
        pthread_atfork(nullptr, nullptr, [] { settingsMutex().renew(); });
        return new ForkFreshMutex();
    }();
    return *m;
}

ForkFreshMutex& reportMutex() {
    static ForkFreshMutex* m = [] {
        pthread_atfork(nullptr, nullptr, [] { reportMutex().renew(); });
        return new ForkFreshMutex();
    }();
    return *m;
}

// Settings::fromEnvironment may be called more than once (tools and tests do), so each message
// is printed the first time only.
void reportOnce(const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    static auto* reported = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(reportMutex().get());
    for (const std::string& p : problems) {
        if (!reported->insert(p).second) continue;
        // Shown whatever the level: the log level setting may itself be the bad value.
        constexpr char kPrefix[] = "hwbinder: ";
        const bool prefixed = p.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0;
        logUnfiltered(ANDROID_LOG_WARN, "hwbinder", p.c_str() + (prefixed ? sizeof(kPrefix) - 1 : 0));
    }
}

// Read at the first use of any setting, not when the library loads: a program may set its
// HWBINDER_* variables in main (or a test binary choose its own runtime directory) before it
// first asks. Created under the settings lock, never in a static initialiser's guard, so a
// child forked while another thread reads them for the first time reads them afresh.
Settings* gCurrent = nullptr;

Settings& currentLocked() {
    if (gCurrent == nullptr) gCurrent = new Settings(Settings::fromEnvironment());
    return *gCurrent;
}

const char* logLevelName(int priority) {
    switch (priority) {
        case ANDROID_LOG_VERBOSE:
            return "V";
        case ANDROID_LOG_DEBUG:
            return "D";
        case ANDROID_LOG_INFO:
            return "I";
        case ANDROID_LOG_WARN:
            return "W";
        case ANDROID_LOG_ERROR:
            return "E";
        case ANDROID_LOG_FATAL:
            return "F";
        default:
            return "S";
    }
}

std::atomic<int64_t>& callTimeoutSlot() {
    static std::atomic<int64_t> slot{settings().callTimeoutMs.value_or(0)};
    return slot;
}

}  // namespace

bool parseLogLevel(const char* text, int* priority) {
    static const struct {
        const char* letter;
        const char* word;
        int priority;
    } kLevels[] = {
        {"v", "verbose", ANDROID_LOG_VERBOSE}, {"d", "debug", ANDROID_LOG_DEBUG},
        {"i", "info", ANDROID_LOG_INFO},       {"w", "warn", ANDROID_LOG_WARN},
        {"e", "error", ANDROID_LOG_ERROR},     {"f", "fatal", ANDROID_LOG_FATAL},
        {"s", "silent", ANDROID_LOG_SILENT},
    };
    if (text == nullptr) return false;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& level : kLevels) {
        if (lower == level.letter || lower == level.word) {
            *priority = level.priority;
            return true;
        }
    }
    return false;
}

Settings Settings::parse(const std::function<const char*(const char*)>& lookup,
                         std::vector<std::string>* problems) {
    Settings s;
    Parser p(lookup, problems);
    if (const char* dir = p.get("HWBINDER_RUNTIME_DIR")) {
        s.runtimeDir = dir;
    } else if (const char* xdg = p.get("XDG_RUNTIME_DIR")) {
        s.runtimeDir = std::string(xdg) + "/hwbinder";
    } else {
        s.runtimeDir = defaultRuntimeDir().dir;
    }
    p.number("HWBINDER_GETSERVICE_TIMEOUT_MS", 0, kMaxSettingTimeoutMs,
             "a decimal number of milliseconds (0 to 2147483647)", &s.getServiceTimeoutMs);
    if (const char* v = p.get("HWBINDER_PASSTHROUGH_PATH")) {
        for (const std::string& entry : split(v, ':')) {
            if (entry.empty()) continue;  // "a::b" and a trailing ':' come from joined lists
            // A relative entry would make loading depend on the working directory.
            if (entry[0] == '/') {
                s.passthroughPath.push_back(entry);
            } else {
                p.badEntry("HWBINDER_PASSTHROUGH_PATH", entry, "an absolute directory");
            }
        }
    }
    if (const char* v = p.get("HWBINDER_MANIFEST")) s.manifestPath = v;
    if (const char* v = p.get("HWBINDER_PASSTHROUGH_FALLBACK")) {
        if (std::strcmp(v, "0") == 0 || std::strcmp(v, "1") == 0) {
            s.passthroughFallback = v[0] == '1';
        } else {
            p.bad("HWBINDER_PASSTHROUGH_FALLBACK", v, "0 or 1", "0");
        }
    }
    if (const char* v = p.get("HWBINDER_ALLOW_UIDS")) {
        for (const std::string& entry : split(v, ',')) {
            uint64_t uid = 0;
            // (uid_t)-1 means "no user" to the system calls that take one.
            if (parseDecimal(entry, 0xfffffffeu, &uid)) {
                s.allowUids.push_back(static_cast<uid_t>(uid));
            } else {
                p.badEntry("HWBINDER_ALLOW_UIDS", entry, "a decimal user id (0 to 4294967294)");
            }
        }
    }
    if (const char* v = p.get("HWBINDER_TRACE_TAGS")) {
        if (!parseTraceTags(v, &s.traceTags)) {
            p.bad("HWBINDER_TRACE_TAGS", v, "a decimal or 0x-hex 64-bit number", "0");
        }
    }
    if (const char* f = p.get("HWBINDER_TRACE_FILE")) s.traceFile = f;
    if (const char* v = p.get("HWBINDER_CALL_TIMEOUT_MS")) {
        uint64_t ms = 0;
        if (parseDecimal(v, kMaxSettingTimeoutMs, &ms) && ms > 0) {
            s.callTimeoutMs = static_cast<int64_t>(ms);
        } else {
            p.bad("HWBINDER_CALL_TIMEOUT_MS", v,
                  "a decimal number of milliseconds (1 to 2147483647)", "no bound");
        }
    }
    p.number("HWBINDER_MAX_CONNECTIONS", 1, kMaxSettingConnections,
             "a decimal number (1 to 1048576)", &s.maxConnections);
    if (const char* v = p.get("HWBINDER_LOG_LEVEL")) {
        if (!parseLogLevel(v, &s.logLevel)) {
            p.bad("HWBINDER_LOG_LEVEL", v, "a log level (V, D, I, W, E, F or S)",
                  logLevelName(s.logLevel));
        }
    }
    if (const char* v = p.get("HWBINDER_LOW_LATENCY")) {
        if (std::strcmp(v, "0") == 0 || std::strcmp(v, "1") == 0) {
            s.lowLatency = v[0] == '1';
        } else {
            p.bad("HWBINDER_LOW_LATENCY", v, "0 or 1", "0");
        }
    }
    if (const char* f = p.get("HWBINDER_RECORD")) s.recordFile = f;
    p.number("HWBINDER_RECORD_MAX_FD_BYTES", 0, kMaxSettingRecordBytes,
             "a decimal number of bytes (0 to 1099511627776)", &s.recordMaxFdBytes);
    p.number("HWBINDER_RECORD_MAX_BYTES", 0, kMaxSettingRecordBytes,
             "a decimal number of bytes (0 to 1099511627776)", &s.recordMaxBytes);
    return s;
}

Settings Settings::fromEnvironment() {
    std::vector<std::string> problems;
    Settings s = parse([](const char* name) { return getenv(name); }, &problems);
    reportOnce(problems);
    return s;
}

Settings settings() {
    std::lock_guard<std::mutex> lock(settingsMutex().get());
    return currentLocked();
}

void setSettings(const Settings& s) {
    {
        std::lock_guard<std::mutex> lock(settingsMutex().get());
        if (gCurrent == nullptr) {
            gCurrent = new Settings(s);
        } else {
            *gCurrent = s;
        }
    }
    callTimeoutSlot().store(s.callTimeoutMs.value_or(0), std::memory_order_relaxed);
    setTraceTags(s.traceTags);
    setLogLevel(s.logLevel);
    reloadLogTagLevels();  // another runtime directory holds other properties
}

int64_t currentCallTimeoutMs() { return callTimeoutSlot().load(std::memory_order_relaxed); }

}  // namespace hwhost
