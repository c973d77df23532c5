// Runtime control of tracing: the enabled tags and where sections go.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hwhost {

// Changes the enabled trace tags at run time (tests, tools). Any thread.
void setTraceTags(uint64_t tags);

// The JSON trace file a process writes, named from the trace-file setting and its pid:
// "<stem>.<pid>.json", where <stem> is the setting without a trailing ".json"
// ("/tmp/run.json" -> "/tmp/run.1234.json", "/tmp/run" -> "/tmp/run.1234.json").
// A forked child writes a file of its own, under its own pid.
std::string traceFileStem(const std::string& setting);
std::string traceFileForProcess(const std::string& setting, pid_t pid);

struct TraceEvent {
    enum class Kind { kBegin, kEnd };
    Kind kind;
    std::string name;  // empty for kEnd
    pid_t tid;
};

// Records every section in memory while it lives; at most one recorder at a time.
// Begin and end markers go to the recorder in addition to any other back end.
class TraceRecorder {
public:
    TraceRecorder();
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    std::vector<TraceEvent> events() const;
    void clear();

    // Called by the markers; any thread.
    void record(TraceEvent::Kind kind, const char* name);

private:
    mutable std::mutex mMutex;
    std::vector<TraceEvent> mEvents;
};

}  // namespace hwhost
