// The event-log call device code makes for security-relevant events, written as a log line.
#include <log/log.h>

#include <cerrno>

int android_errorWriteLog(int tag, const char* subTag) {
    if (subTag == nullptr) return -EINVAL;
    __android_log_print(ANDROID_LOG_WARN, "errorWriteLog", "event 0x%x: %s", static_cast<unsigned>(tag), subTag);
    return 0;
}
