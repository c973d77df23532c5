// Levels per tag: a "log.tag.<TAG>" property wins over the level setting for its tag, and is
// read again when this process sets a property or is told that the properties changed.
#include <android/hidl/base/1.0/IBase.h>
#include <cutils/properties.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/Log.h>
#include <hwhost/Settings.h>
#include <log/log.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/misc.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ProcFiles.h"
#include "TempRuntimeDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct PlainBase : ::android::hidl::base::V1_0::IBase {};

// What `body`, run in a child whose standard error is a pipe, logged: "<level> <tag>: <text>".
std::vector<std::string> linesOfChild(void (*body)(), std::string* raw) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        body();
        _exit(hwhost::flushLog() ? 0 : 1);
    }
    close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    *raw = text;
    std::vector<std::string> out;
    std::istringstream lines(text);
    static const std::regex kLine("[0-9-]+ [0-9:.]+ +[0-9]+ +[0-9]+ ([VDIWEF] [^:]*: .*)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
    }
    return out;
}

// One line at V, I and E for each tag, marked with `round`.
void logRound(const char* round) {
    for (const char* tag : {"cam.a", "cam.b", "cam.c"}) {
        __android_log_print(ANDROID_LOG_VERBOSE, tag, "%s", round);
        __android_log_print(ANDROID_LOG_INFO, tag, "%s", round);
        __android_log_print(ANDROID_LOG_ERROR, tag, "%s", round);
    }
}

// Another process changes a property: that does not reach this one until it is told.
void setInAnotherProcess(const char* key, const char* value) {
    const pid_t pid = fork();
    if (pid == 0) _exit(property_set(key, value) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(2);
}

TEST(LogTagLevelTest, TagPropertyWinsOverTheLevelSettingAndIsRereadWhenSetOrAnnounced) {
    camres_test::TempRuntimeDir dir;
    std::string raw;
    const std::vector<std::string> lines = linesOfChild(
        [] {
            hwhost::setLogLevel(ANDROID_LOG_INFO);
            logRound("1");
            // Set in this process: at once.
            if (property_set("log.tag.cam.a", "V") != 0 || property_set("log.tag.cam.b", "silent") != 0) _exit(3);
            logRound("2");
            setInAnotherProcess("log.tag.cam.a", "E");
            setInAnotherProcess("log.tag.cam.c", "W");
            logRound("3");
            // The base interface's notifySyspropsChanged, as a call of it runs in a service.
            android::sp<PlainBase> base = new PlainBase();
            if (!base->notifySyspropsChanged().isOk()) _exit(4);
            logRound("4");
        },
        &raw);
    EXPECT_THAT(lines, ElementsAre(
                           // The level setting for every tag.
                           "I cam.a: 1", "E cam.a: 1", "I cam.b: 1", "E cam.b: 1", "I cam.c: 1", "E cam.c: 1",
                           // cam.a shows verbose lines, cam.b none.
                           "V cam.a: 2", "I cam.a: 2", "E cam.a: 2", "I cam.c: 2", "E cam.c: 2",
                           // Another process's change is not seen yet.
                           "V cam.a: 3", "I cam.a: 3", "E cam.a: 3", "I cam.c: 3", "E cam.c: 3",
                           // Told: both of its changes apply.
                           "E cam.a: 4", "E cam.c: 4"))
        << raw;
}

TEST(LogTagLevelTest, TagValueThatIsNoLevelIsReportedOnceAndTheSettingApplies) {
    camres_test::TempRuntimeDir dir;
    std::string raw;
    const std::vector<std::string> lines = linesOfChild(
        [] {
            hwhost::setLogLevel(ANDROID_LOG_WARN);
            if (property_set("log.tag.cam.a", "loud") != 0) _exit(3);
            __android_log_print(ANDROID_LOG_INFO, "cam.a", "hidden");
            __android_log_print(ANDROID_LOG_WARN, "cam.a", "shown");
            android::report_sysprop_change();
            __android_log_print(ANDROID_LOG_WARN, "cam.a", "again");
        },
        &raw);
    EXPECT_THAT(lines, ElementsAre("W hwbinder: log.tag.cam.a=\"loud\" is not a log level (V, D, I, W, E, F or S); "
                                   "HWBINDER_LOG_LEVEL applies to cam.a",
                                   "W cam.a: shown", "W cam.a: again"))
        << raw;
}

// The first line reads the tag levels: it creates no runtime directory for that.
TEST(LogTagLevelTest, ReadingTheLevelsCreatesNoRuntimeDirectory) {
    camres_test::TempRuntimeDir dir;
    std::string raw;
    linesOfChild([] { __android_log_print(ANDROID_LOG_INFO, "cam.a", "first"); }, &raw);
    EXPECT_THAT(raw, HasSubstr(" I cam.a: first\n"));
    EXPECT_NE(access(dir.dir().c_str(), F_OK), 0);
}

}  // namespace
