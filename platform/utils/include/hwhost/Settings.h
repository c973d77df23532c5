// The runtime's settings: read from the environment once, replaceable by tests.
//
// Every value is parsed strictly: numbers are decimal (a leading 0 is still decimal), in range,
// with nothing after them; trace tags may also be written 0x<hex>. A value that does not parse
// is reported once per process on standard error, naming the setting, the value and what is
// used instead. An empty value is the same as an unset one.
#pragma once

#include <log/log.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hwhost {

// Longest wait a timeout setting may ask for (about 24.8 days); a deadline this far away
// still fits every clock's arithmetic.
constexpr int64_t kMaxSettingTimeoutMs = 2147483647;
// Most connections HWBINDER_MAX_CONNECTIONS may allow; far above any descriptor limit.
constexpr uint32_t kMaxSettingConnections = 1048576;
// Most bytes a recording bound may name (1 TiB).
constexpr uint64_t kMaxSettingRecordBytes = uint64_t{1} << 40;

struct Settings {
    // HWBINDER_RUNTIME_DIR; default $XDG_RUNTIME_DIR/hwbinder, else defaultRuntimeDir().
    std::string runtimeDir;
    // HWBINDER_GETSERVICE_TIMEOUT_MS: how long getService waits for an absent service; 0 for
    // no wait.
    int64_t getServiceTimeoutMs = 5000;
    // HWBINDER_PASSTHROUGH_PATH, ':'-separated absolute directories; empty entries are skipped,
    // relative ones reported and dropped.
    std::vector<std::string> passthroughPath;
    // HWBINDER_MANIFEST: the host manifest, which says per interface and instance whether it is
    // served by binder or passthrough; empty for none.
    std::string manifestPath;
    // HWBINDER_PASSTHROUGH_FALLBACK: 1 lets a lookup of an instance the manifest does not declare
    // fall back to a passthrough implementation; off, such an instance is looked up in the
    // registry only.
    bool passthroughFallback = false;
    // HWBINDER_ALLOW_UIDS, ','-separated: users admitted besides our own.
    std::vector<uid_t> allowUids;
    // HWBINDER_TRACE_TAGS (decimal or 0x hex).
    uint64_t traceTags = 0;
    // HWBINDER_TRACE_FILE: JSON trace file to write sections to; empty for none.
    std::string traceFile;
    // HWBINDER_CALL_TIMEOUT_MS: bound on a two-way call to a live peer; none when unset.
    std::optional<int64_t> callTimeoutMs;
    // HWBINDER_MAX_CONNECTIONS: connections a process serves in total (a smaller share per peer).
    uint32_t maxConnections = 256;
    // HWBINDER_LOG_LEVEL: the lowest priority an ALOG line is shown at (V, D, I, W, E, F or S).
    int logLevel = ANDROID_LOG_INFO;
    // HWBINDER_LOW_LATENCY: 1 for the shared-memory rings on connections to peers that have it too.
    bool lowLatency = false;
    // HWBINDER_RECORD: record every transaction sent or served to <file>.<pid>.rec; empty for none.
    std::string recordFile;
    // HWBINDER_RECORD_MAX_FD_BYTES: the most bytes of one descriptor's contents recorded.
    uint64_t recordMaxFdBytes = uint64_t{64} << 20;
    // HWBINDER_RECORD_MAX_BYTES: the most bytes of one recording file.
    uint64_t recordMaxBytes = uint64_t{1} << 30;

    // Reads the environment; reports each bad value on stderr, once per process.
    static Settings fromEnvironment();

    // Looks each setting up through `lookup` (null for unset) and appends one message per bad
    // value to `problems`; prints nothing.
    static Settings parse(const std::function<const char*(const char* name)>& lookup,
                          std::vector<std::string>* problems);
};

// A copy of the settings in force. Thread-safe.
Settings settings();
// Replaces the settings in force (tests, tools). Trace tags and the log level take effect at
// once.
void setSettings(const Settings& s);
// The call timeout in force in ms, 0 for none, without copying the settings: read on every call.
int64_t currentCallTimeoutMs();

// Reads a log level as HWBINDER_LOG_LEVEL spells it: one of V D I W E F S, or verbose, debug,
// info, warn, error, fatal, silent, in any case. False for anything else.
bool parseLogLevel(const char* text, int* priority);

}  // namespace hwhost
