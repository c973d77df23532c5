// Fatal log assertions.
#include <log/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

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
    // One write, so lines of concurrent failures do not interleave.
    char line[1200];
    const int n = snprintf(line, sizeof(line), "F %s: %s\n", tag ? tag : "", message);
    if (n > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof(line) ? n : sizeof(line) - 1);
        (void)ignored;
    }
    abort();
}
