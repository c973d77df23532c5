// The settings are read at their first use, not when the runtime loads: a program that sets
// them in main before it first uses the runtime has them honoured.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Runs the probe with an environment that holds no HWBINDER_* setting; its standard output.
std::string runProbe(const std::string& dir, const char* mode) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string probe = SETTINGS_FIRST_USE_PROBE;
    char* argv[] = {probe.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(mode), nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

TEST(SettingsFirstUseTest, SettingsSetInMainBeforeTheirFirstUseAreHonouredAndLaterChangesAreNot) {
    for (const char* mode : {"get", "test"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(runProbe("/tmp/first-use-dir", mode),
                  "hal 1\n"
                  "tags 0x800\n"
                  "dir /tmp/first-use-dir\n"
                  "timeout 1234\n"
                  "warn shown 0\n"
                  "later tags 0x800\n"
                  "later dir /tmp/first-use-dir\n");
    }
}

}  // namespace
