// Logging as device code writes it: ALOGV..ALOGE and the fatal log, under the LOG_TAG of the
// including file, to standard error. Lines below HWBINDER_LOG_LEVEL (default I) are dropped.
//
// Each line is written with one write(2), so lines of concurrent threads never interleave:
//   MM-DD HH:MM:SS.mmm <pid> <tid> <level> <tag>: <message>
//
// This header defines no LOG_TAG: device code defines its own before its includes, and a
// second definition would break a -Werror build. A file that defines none logs with an empty
// tag (through the fallback constant below, which a later #define LOG_TAG simply hides).
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <stdarg.h>

namespace android {}

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

#ifndef LOG_TAG
static constexpr const char* LOG_TAG = nullptr;
#endif

// Writes one line at `prio` under `tag` unless the level setting hides it; returns the bytes
// written, 0 when hidden. Any thread.
int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Whether a line at `prio` would be shown now.
int __android_log_is_loggable(int prio, const char* tag, int default_prio);

[[noreturn]] void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define ALOG(priority, tag, ...) __android_log_print(ANDROID_##priority, tag, __VA_ARGS__)

#define ALOGV(...) ((void)__android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__))
#define ALOGD(...) ((void)__android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__))
#define ALOGI(...) ((void)__android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__))
#define ALOGW(...) ((void)__android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__))
#define ALOGE(...) ((void)__android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__))

#define ALOGV_IF(cond, ...) ((cond) ? ALOGV(__VA_ARGS__) : (void)0)
#define ALOGD_IF(cond, ...) ((cond) ? ALOGD(__VA_ARGS__) : (void)0)
#define ALOGI_IF(cond, ...) ((cond) ? ALOGI(__VA_ARGS__) : (void)0)
#define ALOGW_IF(cond, ...) ((cond) ? ALOGW(__VA_ARGS__) : (void)0)
#define ALOGE_IF(cond, ...) ((cond) ? ALOGE(__VA_ARGS__) : (void)0)

#define LOG_ALWAYS_FATAL(...) __android_log_assert(nullptr, LOG_TAG, __VA_ARGS__)
#define LOG_ALWAYS_FATAL_IF(cond, ...) \
    ((cond) ? __android_log_assert(#cond, LOG_TAG, __VA_ARGS__) : (void)0)
#define LOG_FATAL_IF(cond, ...) LOG_ALWAYS_FATAL_IF(cond, __VA_ARGS__)

// LOG_NDEBUG 1 (the default under NDEBUG) compiles ALOG_ASSERT out, as a device release build
// does; the condition is still named, so a variable used only there is not "unused".
#ifndef LOG_NDEBUG
#ifdef NDEBUG
#define LOG_NDEBUG 1
#else
#define LOG_NDEBUG 0
#endif
#endif
#if LOG_NDEBUG
#define ALOG_ASSERT(cond, ...) ((void)sizeof(!(cond)))
#else
#define ALOG_ASSERT(cond, ...) LOG_FATAL_IF(!(cond), __VA_ARGS__)
#endif

// `IF_ALOGV() { ... }` runs its block only when a verbose line of this tag would be shown, so
// the work of building a long message is skipped otherwise.
#define IF_ALOG(priority, tag) if (__android_log_is_loggable(ANDROID_##priority, tag, ANDROID_LOG_VERBOSE))
#define IF_ALOGV() IF_ALOG(LOG_VERBOSE, LOG_TAG)
#define IF_ALOGD() IF_ALOG(LOG_DEBUG, LOG_TAG)
#define IF_ALOGI() IF_ALOG(LOG_INFO, LOG_TAG)
#define IF_ALOGW() IF_ALOG(LOG_WARN, LOG_TAG)
#define IF_ALOGE() IF_ALOG(LOG_ERROR, LOG_TAG)

// Records a security-relevant event (`tag` a number, `subTag` what it concerns, e.g. a bug id)
// as one warning line under the tag "errorWriteLog"; this host keeps no separate event log.
// 0, or -EINVAL for a null subTag. Any thread.
int android_errorWriteLog(int tag, const char* subTag);
