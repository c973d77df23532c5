// Trace markers. Tracing off costs one relaxed atomic load per tag test.
//
// Device code defines ATRACE_TAG (one of the tags below) before its includes and uses
// ATRACE_BEGIN/ATRACE_END, ATRACE_INT/ATRACE_INT64 counters, ATRACE_ASYNC_BEGIN/END, or
// ATRACE_CALL/ATRACE_NAME from <utils/Trace.h>; all go to the same traces as the runtime's. This header defines no ATRACE_TAG macro (a second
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
// The enabled tags. They start at kTagsUnread and are read from the settings at the first
// test, so a program can set the trace-tags setting in main before it traces.
extern std::atomic<uint64_t> gEnabledTags;
// Every bit set, so that the first test of any tag finds it set and takes the slow path once.
inline constexpr uint64_t kTagsUnread = ~uint64_t{0};
// Reads the tags from the settings if nobody has yet; the tags in force.
uint64_t readEnabledTags();
}  // namespace hwhost::trace_detail

inline uint64_t atrace_get_enabled_tags() {
    const uint64_t tags = hwhost::trace_detail::gEnabledTags.load(std::memory_order_relaxed);
    if (__builtin_expect(tags == hwhost::trace_detail::kTagsUnread, 0)) {
        return hwhost::trace_detail::readEnabledTags();
    }
    return tags;
}

// Begin a section named `name` on the calling thread; every begin is ended on the same thread.
void atrace_begin_body(const char* name);
// End the innermost open section of the calling thread.
void atrace_end_body();
// A counter's value now, a counter event of the process.
void atrace_int64_body(const char* name, int64_t value);
// An async section: begun and ended by name and cookie, on any threads, and it may overlap
// others. The cookie tells apart concurrent sections of one name within the process.
void atrace_async_begin_body(const char* name, int32_t cookie);
void atrace_async_end_body(const char* name, int32_t cookie);

// Whether any of `tag` is enabled now; ATRACE_TAG_ALWAYS always is.
// Tracing off, this is the one load and one test it always was: the unread word has every
// bit set, so it takes the branch a set tag takes, and the tags are read only there.
inline uint64_t atrace_is_tag_enabled(uint64_t tag) {
    const uint64_t tags = hwhost::trace_detail::gEnabledTags.load(std::memory_order_relaxed);
    if (__builtin_expect((tags & tag) == 0, 1)) return tag & ATRACE_TAG_ALWAYS;
    if (__builtin_expect(tags == hwhost::trace_detail::kTagsUnread, 0)) {
        return (hwhost::trace_detail::readEnabledTags() | ATRACE_TAG_ALWAYS) & tag;
    }
    return tags & tag;
}

// The tag is tested at the end as well as at the begin, as the runtime's own sections do.
inline void atrace_begin(uint64_t tag, const char* name) {
    if (atrace_is_tag_enabled(tag)) atrace_begin_body(name);
}
inline void atrace_end(uint64_t tag) {
    if (atrace_is_tag_enabled(tag)) atrace_end_body();
}

inline void atrace_int64(uint64_t tag, const char* name, int64_t value) {
    if (atrace_is_tag_enabled(tag)) atrace_int64_body(name, value);
}
inline void atrace_int(uint64_t tag, const char* name, int32_t value) { atrace_int64(tag, name, value); }
inline void atrace_async_begin(uint64_t tag, const char* name, int32_t cookie) {
    if (atrace_is_tag_enabled(tag)) atrace_async_begin_body(name, cookie);
}
inline void atrace_async_end(uint64_t tag, const char* name, int32_t cookie) {
    if (atrace_is_tag_enabled(tag)) atrace_async_end_body(name, cookie);
}

#define ATRACE_ENABLED() atrace_is_tag_enabled(ATRACE_TAG)
#define ATRACE_BEGIN(name) atrace_begin(ATRACE_TAG, name)
#define ATRACE_END() atrace_end(ATRACE_TAG)
#define ATRACE_INT(name, value) atrace_int(ATRACE_TAG, name, value)
#define ATRACE_INT64(name, value) atrace_int64(ATRACE_TAG, name, value)
#define ATRACE_ASYNC_BEGIN(name, cookie) atrace_async_begin(ATRACE_TAG, name, cookie)
#define ATRACE_ASYNC_END(name, cookie) atrace_async_end(ATRACE_TAG, name, cookie)
