// Trace markers: the enabled tags and the in-memory recorder.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace hwhost {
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
}  // namespace

void emit(TraceEvent::Kind kind, const char* name) {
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
