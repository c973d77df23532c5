// Scoped trace sections: ATRACE_CALL() traces the enclosing function, ATRACE_NAME(name) the
// enclosing scope, under the file's ATRACE_TAG.
#pragma once

#include <cutils/trace.h>

#define HWHOST_TRACE_CONCAT2(a, b) a##b
#define HWHOST_TRACE_CONCAT(a, b) HWHOST_TRACE_CONCAT2(a, b)

#define ATRACE_NAME(name) \
    ::android::ScopedTrace HWHOST_TRACE_CONCAT(___tracer, __LINE__)(ATRACE_TAG, name)
#define ATRACE_CALL() ATRACE_NAME(__FUNCTION__)

namespace android {

// A section from construction to destruction, on the constructing thread. `name` need only
// live through the constructor.
class ScopedTrace {
  public:
    ScopedTrace(uint64_t tag, const char* name) : mTag(tag) { atrace_begin(mTag, name); }
    ~ScopedTrace() { atrace_end(mTag); }
    ScopedTrace(const ScopedTrace&) = delete;
    ScopedTrace& operator=(const ScopedTrace&) = delete;

  private:
    uint64_t mTag;
};

}  // namespace android
