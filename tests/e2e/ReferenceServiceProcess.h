// The reference service binary as a child process: its standard output and error read
// together through a pipe, waited on for a text, and its exit waited on without polling.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace camres_test {

// Generous for sanitizer builds; every wait ends as soon as its condition holds.
constexpr int kProcessWaitMs = 60 * 1000;

class ReferenceService {
  public:
    ReferenceService(const std::string& binary, const std::string& runtimeDir,
                     const std::string& instance) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
        }
        env.push_back("HWBINDER_RUNTIME_DIR=" + runtimeDir);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string name = instance;
        std::string path = binary;
        char* argv[] = {path.data(), name.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        const int err = posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        mOut = out[0];
        if (err != 0) {
            ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(err);
            mPid = -1;
        }
    }
    ~ReferenceService() {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
    }
    ReferenceService(const ReferenceService&) = delete;
    ReferenceService& operator=(const ReferenceService&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& output() const { return mText; }

    // Reads its output until it holds `text`; false when the process closed it first or the
    // bound passed.
    bool waitForOutput(const std::string& text) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessWaitMs);
        while (mText.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{mOut, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[1024];
            const ssize_t n = read(mOut, buf, sizeof(buf));
            if (n <= 0) return false;
            mText.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Sends `signal` and waits for the exit; the wait status, or -1 when it did not end in time.
    int signalAndWait(int signal) {
        if (mPid <= 0) return -1;
        const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, mPid, 0));
        if (pidFd < 0 || kill(mPid, signal) != 0) return -1;
        pollfd p{pidFd, POLLIN, 0};
        const bool ended = poll(&p, 1, kProcessWaitMs) == 1;
        close(pidFd);
        if (!ended) return -1;
        int status = 0;
        if (waitpid(mPid, &status, 0) != mPid) return -1;
        mPid = -1;
        // What it wrote before exiting.
        for (char buf[1024];;) {
            const ssize_t n = read(mOut, buf, sizeof(buf));
            if (n <= 0) break;
            mText.append(buf, static_cast<size_t>(n));
        }
        return status;
    }

  private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mText;
};

}  // namespace camres_test
