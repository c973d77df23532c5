// Runtime control of tracing: the enabled tags and where sections go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hwhost {

// Changes the enabled trace tags at run time (tests, tools). Any thread.
void setTraceTags(uint64_t tags);

// The name the calling thread's trace name record gives it, in place of its kernel name (which
// is cut at 15 bytes). The runtime names its binder threads so.
void setTraceThreadName(const char* name);

namespace trace_detail {
// A call's flow links the client's section to the server's across processes. Its id is the
// client's pid and a number of the client's own, so ids are unique across a run's processes;
// only the number travels with the transaction (the server knows the caller's pid from the
// kernel). Numbers are 31 bits, so an id (pids are below 2^22) is exact as a JSON number.
constexpr int32_t kMaxFlowNumber = 0x7fffffff;
constexpr uint64_t flowId(pid_t clientPid, int32_t number) {
    return static_cast<uint64_t>(clientPid) * (uint64_t{1} << 31) + static_cast<uint64_t>(number);
}
// Client side, as a transaction is sent: when the JSON trace is written and a section is open
// on this thread, writes the flow's start in it and returns the number to send; else 0, which
// means none (what a runtime without flows sends). Tracing off, it costs the one relaxed load.
extern std::atomic<uint64_t> gEnabledTags;
int32_t startCallFlowBody();
inline int32_t startCallFlow() {
    return gEnabledTags.load(std::memory_order_relaxed) == 0 ? 0 : startCallFlowBody();
}
// Server side: the flow of the transaction this thread serves ends in its next section.
void setIncomingFlow(pid_t clientPid, int32_t number);
void clearIncomingFlow();
}  // namespace trace_detail

// The flow of one incoming transaction, for the time it is served.
class IncomingFlowScope {
public:
    IncomingFlowScope(pid_t clientPid, int32_t number) : mSet(number != 0) {
        if (mSet) trace_detail::setIncomingFlow(clientPid, number);
    }
    ~IncomingFlowScope() {
        if (mSet) trace_detail::clearIncomingFlow();
    }
    IncomingFlowScope(const IncomingFlowScope&) = delete;
    IncomingFlowScope& operator=(const IncomingFlowScope&) = delete;

private:
    const bool mSet;
};

// The JSON trace file a process writes: the trace-file setting with ".<pid>.json" appended
// ("/tmp/run.json" -> "/tmp/run.json.1234.json"), so one run's files share the setting as prefix.
// A forked child writes a file of its own, under its own pid.
std::string traceFileForProcess(const std::string& setting, pid_t pid);

struct TraceEvent {
    enum class Kind { kBegin, kEnd, kCounter, kAsyncBegin, kAsyncEnd };
    Kind kind;
    std::string name;  // empty for kEnd
    pid_t tid;
    int64_t value = 0;  // kCounter: the value; kAsyncBegin, kAsyncEnd: the cookie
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
    void record(TraceEvent::Kind kind, const char* name, int64_t value = 0);

private:
    mutable std::mutex mMutex;
    std::vector<TraceEvent> mEvents;
};

}  // namespace hwhost
