// The base library's string formatting and stream logging, over the runtime's log.
#include <android-base/logging.h>
#include <android-base/stringprintf.h>

#include <errno.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>

namespace android {
namespace base {
namespace {

int priorityOf(LogSeverity severity) {
    switch (severity) {
        case VERBOSE: return ANDROID_LOG_VERBOSE;
        case DEBUG: return ANDROID_LOG_DEBUG;
        case INFO: return ANDROID_LOG_INFO;
        case WARNING: return ANDROID_LOG_WARN;
        case ERROR: return ANDROID_LOG_ERROR;
        case FATAL_WITHOUT_ABORT:
        // Both fatal severities share one log priority; whether the process aborts is decided in
        // ~LogMessage, not here.
        case FATAL: return ANDROID_LOG_FATAL;
    }
    return ANDROID_LOG_ERROR;
}

// A file without LOG_TAG logs under the program's name, as the device's default tag is.
const char* tagOrProgram(const char* tag) { return tag != nullptr ? tag : program_invocation_short_name; }

}  // namespace

// Formats into a stack buffer first and goes to the heap only for long results. vsnprintf returns
// the full length even when it cuts the output, so the second pass knows its exact size. Each pass
// consumes its own va_copy, because a va_list cannot be read twice. No argument may point into
// dst, as growing it can move its storage.
void StringAppendV(std::string* dst, const char* fmt, va_list ap) {
    char small[256];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (n < 0) return;
    // Strictly less, since the terminator needs a byte too: 255 characters fit, 256 take the
    // second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
        dst->append(small, static_cast<size_t>(n));
        return;
    }
    const size_t at = dst->size();
    // One byte more than the text for the terminator vsnprintf writes; the last resize takes it
    // off again.
    dst->resize(at + static_cast<size_t>(n) + 1);
    va_copy(copy, ap);
    vsnprintf(&(*dst)[at], static_cast<size_t>(n) + 1, fmt, copy);
    va_end(copy);
    dst->resize(at + static_cast<size_t>(n));
}

void StringAppendF(std::string* dst, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    StringAppendV(dst, fmt, ap);
    va_end(ap);
}

std::string StringPrintf(const char* fmt, ...) {
    std::string result;
    va_list ap;
    va_start(ap, fmt);
    StringAppendV(&result, fmt, ap);
    va_end(ap);
    return result;
}

bool ShouldLog(LogSeverity severity, const char* tag) {
    // Fatal severities pass without asking for the tag's level. This relies on the two being the
    // highest values of LogSeverity.
    return severity >= FATAL_WITHOUT_ABORT ||
           __android_log_is_loggable(priorityOf(severity), tagOrProgram(tag), ANDROID_LOG_INFO) != 0;
}

LogMessage::LogMessage(LogSeverity severity, const char* tag, const char* file, unsigned line, int error)
    : mSeverity(severity), mTag(tagOrProgram(tag)), mFile(file), mLine(line), mError(error) {}

// The line goes out when the message object dies, so everything streamed into it is included. A
// negative mError means no error text; 0 still appends one.
LogMessage::~LogMessage() {
    std::string text = mStream.str();
    if (mError >= 0) {
        text += ": ";
        text += strerror(mError);
    }
    // __android_log_assert does not return, so only the other severities, FATAL_WITHOUT_ABORT
    // among them, reach the plain write below.
    if (mSeverity == FATAL) {
        const char* base = strrchr(mFile, '/');
        // The place is said for a fatal line only: it is the one a reader must find.
        __android_log_assert(nullptr, mTag, "%s:%u] %s", base != nullptr ? base + 1 : mFile, mLine, text.c_str());
    }
    __android_log_write(priorityOf(mSeverity), mTag, text.c_str());
}

}  // namespace base
}  // namespace android
