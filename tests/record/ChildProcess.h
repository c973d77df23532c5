// A program run as a child with an environment of our choosing: its standard output and error
// read together through a pipe, waited on for a text or for its exit, never by sleeping.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace camres_test {

// Generous for sanitizer builds; every wait ends as soon as its condition holds.
constexpr int kChildWaitMs = 120 * 1000;

class ChildProcess {
  public:
    // `env` is added to ours, from which every HWBINDER_ setting is dropped first.
    ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> fullEnv;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HWBINDER_", 9) != 0) fullEnv.emplace_back(*e);
        }
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& e : fullEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        const int err = posix_spawn(&mPid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        mOut = out[0];
        if (err != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(err);
            mPid = -1;
        }
    }
    ~ChildProcess() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& output() const { return mText; }

    // Reads its output until it holds `text`; false when it closed its output first or the
    // bound passed.
    bool waitForOutput(const std::string& text) {
        while (mText.find(text) == std::string::npos) {
            if (!readSome()) return false;
        }
        return true;
    }

    // Reads its output to the end and waits for its exit: the exit status, -1 when it did not
    // end within the bound or ended by a signal.
    int waitExit() {
        while (readSome()) {
        }
        if (mPid <= 0) return -1;
        int status = 0;
        if (waitpid(mPid, &status, 0) != mPid) return -1;
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends it with SIGKILL (a recording is whole after every record) and waits.
    void kill9() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

  private:
    bool readSome() {
        if (mDeadline == std::chrono::steady_clock::time_point()) {
            mDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildWaitMs);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            mDeadline - std::chrono::steady_clock::now());
        pollfd p{mOut, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        char buf[4096];
        const ssize_t n = read(mOut, buf, sizeof(buf));
        if (n <= 0) return false;
        mText.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1;
    std::string mText;
    std::chrono::steady_clock::time_point mDeadline;
};

}  // namespace camres_test
