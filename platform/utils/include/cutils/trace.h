// Trace markers. Tracing off costs one relaxed atomic load per tag test.
//
// Device code defines ATRACE_TAG (one of the tags below) before its includes and uses
// ATRACE_BEGIN/ATRACE_END, or ATRACE_CALL/ATRACE_NAME from <utils/Trace.h>; its sections go
// to the same traces as the runtime's. This header defines no ATRACE_TAG macro (a second
// definition would break a -Werror build); a file that defines none traces nothing.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <atomic>
#include <cstdint>

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_ALWAYS (1 << 0)
#define ATRACE_TAG_GRAPHICS (1 << 1)
#define ATRACE_TAG_INPUT (1 << 2)
#define ATRACE_TAG_VIEW (1 << 3)
#define ATRACE_TAG_WEBVIEW (1 << 4)
#define ATRACE_TAG_WINDOW_MANAGER (1 << 5)
#define ATRACE_TAG_ACTIVITY_MANAGER (1 << 6)
#define ATRACE_TAG_SYNC_MANAGER (1 << 7)
#define ATRACE_TAG_AUDIO (1 << 8)
#define ATRACE_TAG_VIDEO (1 << 9)
#define ATRACE_TAG_CAMERA (1 << 10)
#define ATRACE_TAG_HAL (1 << 11)

#ifndef ATRACE_TAG
static constexpr uint64_t ATRACE_TAG = ATRACE_TAG_NEVER;
#endif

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

// Whether any of `tag` is enabled now; ATRACE_TAG_ALWAYS always is.
inline uint64_t atrace_is_tag_enabled(uint64_t tag) {
    return (atrace_get_enabled_tags() | ATRACE_TAG_ALWAYS) & tag;
}

// The tag is tested at the end as well as at the begin, as the runtime's own sections do.
inline void atrace_begin(uint64_t tag, const char* name) {
    if (atrace_is_tag_enabled(tag)) atrace_begin_body(name);
}
inline void atrace_end(uint64_t tag) {
    if (atrace_is_tag_enabled(tag)) atrace_end_body();
}

#define ATRACE_ENABLED() atrace_is_tag_enabled(ATRACE_TAG)
#define ATRACE_BEGIN(name) atrace_begin(ATRACE_TAG, name)
#define ATRACE_END() atrace_end(ATRACE_TAG)
