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

// The JSON trace file a process writes: the trace-file setting with ".<pid>.json" appended
// ("/tmp/run.json" -> "/tmp/run.json.1234.json"), so one run's files share the setting as prefix.
// A forked child writes a file of its own, under its own pid.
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
