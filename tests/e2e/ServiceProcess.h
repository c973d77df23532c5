// Starts the end-to-end tests' service process in a private runtime directory and stops it
// by its pid.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace camres_test {

class ServiceProcess {
  public:
    // `settings` are further HWBINDER_* lines of the service's environment.
    ServiceProcess(const std::string& runtimeDir, const std::string& instance, int binderThreads,
                   const std::vector<std::string>& settings = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HWBINDER_", 9) != 0) env.emplace_back(*e);
        }
        env.push_back("HWBINDER_RUNTIME_DIR=" + runtimeDir);
        env.insert(env.end(), settings.begin(), settings.end());
        const std::vector<std::string> args = {CAMRES_TEST_SERVICE, instance,
                                               std::to_string(binderThreads)};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int err =
            posix_spawn(&mPid, CAMRES_TEST_SERVICE, nullptr, nullptr, argv.data(), envp.data());
        if (err != 0) {
            ADD_FAILURE() << "cannot start " << CAMRES_TEST_SERVICE << ": " << std::strerror(err);
            mPid = -1;
        }
    }
    ~ServiceProcess() { kill9(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return mPid; }

    // Ends the process at once, as a crash would, and reaps it.
    void kill9() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }

  private:
    pid_t mPid = -1;
};

// An instance name no other test of this run uses.
inline std::string uniqueInstance(const char* stem) {
    static std::atomic<int> counter{0};
    return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace camres_test
