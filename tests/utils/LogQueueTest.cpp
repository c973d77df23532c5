// Logging never blocks the caller: lines go through a bounded queue to a writer thread of the
// log's own. Shown with real processes whose standard error is a pipe.
#define LOG_TAG "log-test"
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kReadErrBoundMs = 30000;

std::string firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Each thread of `pid` and of its descendants: its state, the kernel function it sleeps in and
// the system call it is in.
std::string whereItWaits(pid_t pid) {
    std::ostringstream out;
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* tasks = opendir((base + "/task").c_str());
    if (tasks == nullptr) return "  process " + std::to_string(pid) + " is gone\n";
    std::vector<std::string> children;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = base + "/task/" + e->d_name;
        out << "  " << pid << "/" << e->d_name << ": " << firstLineOf(task + "/stat") << " | wchan "
            << firstLineOf(task + "/wchan") << " | syscall " << firstLineOf(task + "/syscall") << "\n";
        std::istringstream kids(firstLineOf(task + "/children"));
        for (std::string kid; kids >> kid;) children.push_back(kid);
    }
    closedir(tasks);
    for (const std::string& kid : children) out << whereItWaits(std::stoi(kid));
    return out.str();
}

void killTree(pid_t pid) {
    kill(pid, SIGSTOP);  // it makes no more children while they go
    std::istringstream kids(firstLineOf("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (std::string kid; kids >> kid;) killTree(std::stoi(kid));
    kill(pid, SIGKILL);
}

// A running probe: its standard output and error are pipes of ours.
struct Probe {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    explicit Probe(const std::vector<std::string>& args) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
        std::vector<std::string> all = {LOG_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
    }
    ~Probe() {
        if (out >= 0) close(out);
        if (err >= 0) close(err);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Standard output up to its first newline, waiting at most `ms` for each part; what came
    // when it stalls.
    std::string readOut(int ms) {
        std::string text;
        while (text.empty() || text.back() != '\n') {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return text;
            char buf[1];
            const ssize_t n = read(out, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    // Standard error to its end. A probe that never closes it fails the test within `ms` and
    // shows where each of its threads (and its children's) waits, rather than hanging the run.
    std::string readErr(int ms = kReadErrBoundMs) {
        std::string text;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{err, POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                ADD_FAILURE() << "the probe kept its standard error open for " << ms << " ms:\n"
                              << whereItWaits(pid) << "what it wrote:\n"
                              << text;
                killTree(pid);  // so that the rest of the test does not wait on it either
                return text;
            }
            const ssize_t n = read(err, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    int exitCode() {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Far above what the probes take (milliseconds): they must not wait for standard error at all.
constexpr int kBoundMs = 10000;

TEST(LogQueueTest, LoggingIntoAStderrNobodyReadsReturnsAndTheDroppedLinesAreCounted) {
    constexpr int kLines = 20000;  // far more than a pipe and the queue hold
    Probe probe({"flood", std::to_string(kLines)});
    ASSERT_GT(probe.pid, 0);
    // Nobody reads its standard error until it says it has logged every line.
    const std::string said = probe.readOut(kBoundMs);
    ASSERT_EQ(said.rfind("done " + std::to_string(kLines) + " ", 0), 0u)
        << "the probe stayed blocked in a log call with its standard error full: '" << said << "'";

    const std::vector<std::string> lines = linesOf(probe.readErr());
    EXPECT_EQ(probe.exitCode(), 0);
    const std::regex counted(R"(^.* W log: (\d+) lines were dropped: standard error did not take them fast enough$)");
    long dropped = 0;
    int shown = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, counted)) {
            dropped += std::stol(m[1]);
        } else if (line.find(" W probe: warning number ") != std::string::npos) {
            ++shown;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_GT(shown, 0);
    EXPECT_EQ(shown + dropped, kLines) << "every line is either shown or counted";
}

TEST(LogQueueTest, RepeatsOfOneCallSiteAreCutToABurstAndTheRestCounted) {
    Probe probe({"repeat", "1000"});
    ASSERT_GT(probe.pid, 0);
    const std::vector<std::string> lines = linesOf(probe.readErr());
    EXPECT_EQ(probe.readOut(kBoundMs), "done\n");
    EXPECT_EQ(probe.exitCode(), 0);
    ASSERT_EQ(lines.size(), 201u);
    for (size_t i = 0; i < 200; ++i) {
        EXPECT_NE(lines[i].find(" W probe: the same warning"), std::string::npos) << lines[i];
    }
    EXPECT_NE(lines[200].find(
                  " W probe: (800 more lines like \"the same warning\" in 1000 ms were not shown)"),
              std::string::npos)
        << lines[200];
}

TEST(LogQueueTest, AForkedChildWritesItsOwnLines) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a thread started after a fork of a threaded process is not supported under "
                    "the thread sanitizer";
#endif
    Probe probe({"fork"});
    ASSERT_GT(probe.pid, 0);
    const std::string err = probe.readErr();
    const std::string out = probe.readOut(kBoundMs);
    EXPECT_EQ(probe.exitCode(), 0);
    ASSERT_EQ(out.rfind("child ", 0), 0u) << out;
    const std::string child = out.substr(6, out.size() - 7);
    EXPECT_NE(err.find(" I probe: parent before the fork\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" " + child + " "), std::string::npos) << err;  // the child's own pid
    EXPECT_NE(err.find(" I probe: child " + child + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" I probe: parent after the fork\n"), std::string::npos) << err;
}

TEST(LogQueueTest, LinesLoggedBeforeACleanShutdownAreWrittenByIt) {
    constexpr int kLines = 150;  // well inside the queue and the pipe
    Probe probe({"shutdown", std::to_string(kLines)});
    ASSERT_GT(probe.pid, 0);
    EXPECT_EQ(probe.readOut(kBoundMs), "stopped\n");
    const std::vector<std::string> lines = linesOf(probe.readErr());
    EXPECT_EQ(probe.exitCode(), -1);  // killed: nothing was written at exit
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    EXPECT_NE(lines.back().find(" I probe: before the shutdown " + std::to_string(kLines - 1)),
              std::string::npos)
        << lines.back();
}

TEST(LogQueueDeathTest, FatalLineIsWrittenAfterTheLinesQueuedBeforeIt) {
    EXPECT_DEATH(
        {
            for (int i = 0; i < 50; ++i) ALOGW("queued %d", i);
            LOG_ALWAYS_FATAL("the last word");
        },
        "queued 0.*queued 49.*F log-test: the last word");
}

}  // namespace
