// Sets the runtime's settings with setenv in main, as a program may, then reports what the
// runtime took; after that first use it changes them again, which must no longer count.
//   settings_first_use_probe <runtime dir> <get|test>
// "get" makes the first read of the trace tags through atrace_get_enabled_tags, "test" through
// a tag test (ATRACE_ENABLED).
#define ATRACE_TAG ATRACE_TAG_HAL
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <log/log.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    setenv("HWBINDER_RUNTIME_DIR", argv[1], 1);
    setenv("HWBINDER_TRACE_TAGS", "0x800", 1);
    setenv("HWBINDER_LOG_LEVEL", "E", 1);
    setenv("HWBINDER_CALL_TIMEOUT_MS", "1234", 1);
    const bool viaTest = strcmp(argv[2], "test") == 0;
    const bool halOn = viaTest ? ATRACE_ENABLED() != 0
                               : (atrace_get_enabled_tags() & ATRACE_TAG_HAL) != 0;
    printf("hal %d\n", halOn ? 1 : 0);
    printf("tags %#llx\n", static_cast<unsigned long long>(atrace_get_enabled_tags()));
    printf("dir %s\n", hwhost::settings().runtimeDir.c_str());
    printf("timeout %lld\n", static_cast<long long>(hwhost::currentCallTimeoutMs()));
    printf("warn shown %d\n", __android_log_is_loggable(ANDROID_LOG_WARN, "probe", 0));

    // Read once: later changes to the environment are not seen.
    setenv("HWBINDER_TRACE_TAGS", "0", 1);
    setenv("HWBINDER_RUNTIME_DIR", "/elsewhere", 1);
    printf("later tags %#llx\n", static_cast<unsigned long long>(atrace_get_enabled_tags()));
    printf("later dir %s\n", hwhost::settings().runtimeDir.c_str());
    return 0;
}
