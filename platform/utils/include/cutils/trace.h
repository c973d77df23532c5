// Trace markers. Tracing off costs one relaxed atomic load per tag test.
#pragma once

#include <atomic>
#include <cstdint>

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_HAL (1 << 11)

namespace hwhost::trace_detail {
// The enabled tags; set from the trace-tags setting when the runtime loads.
extern std::atomic<uint64_t> gEnabledTags;
}  // namespace hwhost::trace_detail

inline uint64_t atrace_get_enabled_tags() {
    return hwhost::trace_detail::gEnabledTags.load(std::memory_order_relaxed);
}

// Begin a section named `name` on the calling thread; every begin is ended on the same thread.
void atrace_begin_body(const char* name);
// End the innermost open section of the calling thread.
void atrace_end_body();
