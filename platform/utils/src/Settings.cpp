// Settings from the environment, read once.
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace hwhost {
namespace {

const char* env(const char* name) {
    const char* v = getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool parseU64(const char* text, uint64_t* out) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = v;
    return true;
}

// A child made by fork gets a fresh mutex: the parent's may be held by a thread that does not
// exist there. (Not taken across fork: that would order it against the transport's locks.)
std::atomic<std::mutex*>& settingsMutexSlot() {
    static std::atomic<std::mutex*> slot{[] {
        pthread_atfork(nullptr, nullptr, [] { settingsMutexSlot().store(new std::mutex()); });
        return new std::mutex();  // never destroyed: any thread may read settings until exit
    }()};
    return slot;
}

std::mutex& settingsMutex() { return *settingsMutexSlot().load(); }

Settings& current() {
    static Settings s = Settings::fromEnvironment();
    return s;
}

std::atomic<int64_t>& callTimeoutSlot() {
    static std::atomic<int64_t> slot{settings().callTimeoutMs};
    return slot;
}

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    if (const char* dir = env("HWBINDER_RUNTIME_DIR")) {
        s.runtimeDir = dir;
    } else if (const char* xdg = env("XDG_RUNTIME_DIR")) {
        s.runtimeDir = std::string(xdg) + "/hwbinder";
    } else {
        s.runtimeDir = "/tmp/hwbinder-" + std::to_string(getuid());
    }
    uint64_t v = 0;
    if (const char* t = env("HWBINDER_GETSERVICE_TIMEOUT_MS"); t && parseU64(t, &v)) {
        s.getServiceTimeoutMs = static_cast<int64_t>(v);
    }
    if (const char* p = env("HWBINDER_PASSTHROUGH_PATH")) {
        std::stringstream ss(p);
        std::string entry;
        while (std::getline(ss, entry, ':')) {
            // A relative entry would make loading depend on the working directory.
            if (!entry.empty() && entry[0] == '/') s.passthroughPath.push_back(entry);
        }
    }
    if (const char* u = env("HWBINDER_ALLOW_UIDS")) {
        std::stringstream ss(u);
        std::string entry;
        while (std::getline(ss, entry, ',')) {
            uint64_t uid = 0;
            if (parseU64(entry.c_str(), &uid) && uid < 0xffffffffu) s.allowUids.push_back(static_cast<uid_t>(uid));
        }
    }
    if (const char* t = env("HWBINDER_TRACE_TAGS")) parseU64(t, &s.traceTags);
    if (const char* f = env("HWBINDER_TRACE_FILE")) s.traceFile = f;
    if (const char* t = env("HWBINDER_CALL_TIMEOUT_MS"); t && parseU64(t, &v) && v <= INT32_MAX) {
        s.callTimeoutMs = static_cast<int64_t>(v);
    }
    if (const char* l = env("HWBINDER_LOW_LATENCY")) s.lowLatency = (std::string(l) == "1");
    return s;
}

Settings settings() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return current();
}

void setSettings(const Settings& s) {
    {
        std::lock_guard<std::mutex> lock(settingsMutex());
        current() = s;
    }
    callTimeoutSlot().store(s.callTimeoutMs, std::memory_order_relaxed);
    setTraceTags(s.traceTags);
}

int64_t currentCallTimeoutMs() { return callTimeoutSlot().load(std::memory_order_relaxed); }

}  // namespace hwhost
