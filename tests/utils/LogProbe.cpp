// A process that logs while its standard error is whatever the test made it (a pipe nobody
// reads, for one): it says on standard output what it did and how long its log calls took.
//   log_probe flood <lines>   <lines> distinct warnings, then "done <lines> <longest µs>"
//   log_probe repeat <lines>  one call site <lines> times, then "done"
//   log_probe fork            a line, a forked child's line, another line
//   log_probe shutdown <lines> <lines> lines, a clean shutdown, then SIGKILL: no exit flush
#define LOG_TAG "probe"
#include <hwhost/Shutdown.h>
#include <log/log.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t nowMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const int lines = argc > 2 ? atoi(argv[2]) : 0;
    if (mode == "flood") {
        int64_t longest = 0;
        for (int i = 0; i < lines; ++i) {
            const std::string text = "warning number " + std::to_string(i) + " " + std::string(80, 'w');
            const int64_t start = nowMicros();
            __android_log_write(ANDROID_LOG_WARN, "probe", text.c_str());
            longest = std::max(longest, nowMicros() - start);
        }
        printf("done %d %lld\n", lines, static_cast<long long>(longest));
    } else if (mode == "repeat") {
        for (int i = 0; i < lines; ++i) ALOGW("the same warning");
        printf("done\n");
    } else if (mode == "fork") {
        ALOGI("parent before the fork");
        const pid_t child = fork();
        if (child == 0) {
            ALOGI("child %d", static_cast<int>(getpid()));
            exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ALOGI("parent after the fork");
        printf("child %d\n", static_cast<int>(child));
    } else if (mode == "shutdown") {
        for (int i = 0; i < lines; ++i) ALOGI("before the shutdown %d", i);
        hwhost::shutdownService();
        printf("stopped\n");
        fflush(stdout);
        raise(SIGKILL);
    } else {
        return 2;
    }
    fflush(stdout);
    return 0;
}
