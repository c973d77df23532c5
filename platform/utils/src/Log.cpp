// ALOG lines and the fatal log, to standard error.
#include <hwhost/Log.h>
#include <hwhost/Settings.h>
#include <log/log.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hwhost {
namespace {

constexpr int kLevelUnread = -1;
// Read from the settings at the first line, not at load: a line logged from another library's
// static constructor must not depend on the order the constructors run in.
std::atomic<int> gLogLevel{kLevelUnread};

int logLevel() {
    int level = gLogLevel.load(std::memory_order_relaxed);
    if (level == kLevelUnread) {
        level = settings().logLevel;
        int expected = kLevelUnread;
        // A setSettings that raced us wins.
        if (!gLogLevel.compare_exchange_strong(expected, level, std::memory_order_relaxed)) {
            level = expected;
        }
    }
    return level;
}

char levelLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return prio < ANDROID_LOG_VERBOSE ? 'V' : 'F';
    }
}

// Month and day of a day count since 1970-01-01 (the proleptic Gregorian calendar). Done by
// hand: localtime and gmtime take a libc lock, which a child forked mid-call would never get.
void monthAndDay(int64_t days, int* month, int* day) {
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// One line, one write: concurrent lines never interleave. A message longer than the line
// is cut, as the device's log cuts it.
int writeLine(int prio, const char* tag, const char* text) {
    char line[4096];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t secs = now.tv_sec;
    int month = 0, day = 0;
    monthAndDay(secs / 86400, &month, &day);
    const int64_t secOfDay = secs % 86400;
    // UTC, so the lines of processes in different time zones sort together.
    const int n =
        snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: ", month, day,
                 static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                 static_cast<int>(secOfDay % 60), now.tv_nsec / 1000000, static_cast<int>(getpid()),
                 static_cast<long>(syscall(SYS_gettid)), levelLetter(prio), tag ? tag : "");
    if (n < 0) return 0;
    size_t used = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    const size_t room = sizeof(line) - 1 - used;  // keeps one byte for the newline
    size_t len = text ? strnlen(text, room) : 0;
    while (len > 0 && text[len - 1] == '\n') --len;  // the line ends with exactly one newline
    memcpy(line + used, text, len);
    used += len;
    line[used++] = '\n';
    const ssize_t written = write(STDERR_FILENO, line, used);
    return written < 0 ? 0 : static_cast<int>(written);
}

}  // namespace

void setLogLevel(int priority) { gLogLevel.store(priority, std::memory_order_relaxed); }

}  // namespace hwhost

int __android_log_is_loggable(int prio, const char* /*tag*/, int /*default_prio*/) {
    return prio >= hwhost::logLevel() ? 1 : 0;
}

int __android_log_write(int prio, const char* tag, const char* text) {
    if (prio < hwhost::logLevel()) return 0;
    return hwhost::writeLine(prio, tag, text);
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    if (prio < hwhost::logLevel()) return 0;
    char message[4096];
    vsnprintf(message, sizeof(message), fmt, ap);
    return hwhost::writeLine(prio, tag, message);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (prio < hwhost::logLevel()) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char message[1024];
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(message, sizeof(message), fmt, ap);
        va_end(ap);
    } else if (cond != nullptr) {
        snprintf(message, sizeof(message), "Assertion failed: %s", cond);
    } else {
        snprintf(message, sizeof(message), "Unspecified assertion failed");
    }
    // Shown whatever the level: it is the last word of the process.
    hwhost::writeLine(ANDROID_LOG_FATAL, tag, message);
    abort();
}
