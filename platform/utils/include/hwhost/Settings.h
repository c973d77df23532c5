// The runtime's settings: read from the environment once, replaceable by tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hwhost {

struct Settings {
    // HWBINDER_RUNTIME_DIR; default $XDG_RUNTIME_DIR/hwbinder, else /tmp/hwbinder-<uid>.
    std::string runtimeDir;
    // HWBINDER_GETSERVICE_TIMEOUT_MS: how long getService waits for an absent service.
    int64_t getServiceTimeoutMs = 5000;
    // HWBINDER_PASSTHROUGH_PATH, ':'-separated; empty and relative entries are dropped.
    std::vector<std::string> passthroughPath;
    // HWBINDER_ALLOW_UIDS, ','-separated: users admitted besides our own.
    std::vector<uid_t> allowUids;
    // HWBINDER_TRACE_TAGS (decimal or 0x hex).
    uint64_t traceTags = 0;
    // HWBINDER_TRACE_FILE: JSON trace file to write sections to; empty for none.
    std::string traceFile;
    // HWBINDER_LOW_LATENCY: 1 to poll instead of sleeping in the binder threads.
    bool lowLatency = false;
    // HWBINDER_CALL_TIMEOUT_MS: bound on a call, its send and its reply; 0 (unset) waits for ever.
    int64_t callTimeoutMs = 0;

    static Settings fromEnvironment();
};

// A copy of the settings in force. Thread-safe.
Settings settings();
// Replaces the settings in force (tests, tools). Trace tags take effect at once.
void setSettings(const Settings& s);
// The call timeout in force, without copying the settings: read on every call.
int64_t currentCallTimeoutMs();

}  // namespace hwhost
