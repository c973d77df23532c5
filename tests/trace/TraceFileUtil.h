// Helpers for the trace-file tests: a scratch directory, running a program, and an
// independent strict JSON check of trace files (python3's json module).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

#include "ProcFiles.h"

namespace camres_test {

// A fresh directory, removed with its files afterwards.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/camres-trace-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        mPath = made ? made : "/nonexistent";
    }
    ~ScratchDir() {
        for (const std::string& name : names()) {
            const std::string p = mPath + "/" + name;
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
        }
        rmdir(mPath.c_str());
    }
    const std::string& path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(mPath.c_str())) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string mPath;
};

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Drains `fd` to end-of-file.
inline std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with its arguments; standard output and error are captured. With a bound,
// a program still running after `timeoutMs` is killed (exitCode -1), so a hang fails a test
// instead of stalling it.
inline RunResult run(const std::vector<std::string>& argv, int timeoutMs = -1) {
    RunResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned == 0) {
        bool killed = false;
        if (timeoutMs >= 0) {
            // Both pipes drained together until they close or the bound passes.
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
            std::string* sinks[2] = {&result.out, &result.err};
            int open = 2;
            while (open > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    kill(pid, SIGKILL);
                    killed = true;
                    break;
                }
                if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
                for (int i = 0; i < 2; ++i) {
                    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                    char buf[4096];
                    const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                    if (n > 0) {
                        sinks[i]->append(buf, static_cast<size_t>(n));
                    } else if (n == 0 || errno != EINTR) {
                        fds[i].fd = -1;
                        --open;
                    }
                }
            }
        } else {
            // The error pipe is small enough in these runs not to fill while stdout drains.
            result.out = drain(outPipe[0]);
            result.err = drain(errPipe[0]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
}

// What the strict check saw in one trace file.
struct TraceSummary {
    int events = 0;       // sections' begins and ends
    bool named = false;   // a process name record, and a thread name record for each thread
    std::string pids;     // the distinct pids, ","-separated, ascending
    bool nested = false;  // no thread ends more sections than it began
    bool closed = false;  // every thread's sections are all ended
    bool sorted = false;  // ts never decreases
};

// Parses every file strictly; a file that does not parse fails the test and is left out.
inline std::map<std::string, TraceSummary> checkTraces(const std::vector<std::string>& files) {
    static const char kScript[] = R"(
import json, sys
def refuse(c): raise ValueError('not JSON: ' + c)
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        events = json.loads(f.read().decode('utf-8'), parse_constant=refuse)
    assert isinstance(events, list), path
    depth, nested, last, ordered = {}, True, -1, True
    names = {}
    for e in events:
        assert isinstance(e, dict), (path, e)
        assert isinstance(e['ts'], int) and isinstance(e['pid'], int), (path, e)
        assert isinstance(e['tid'], int), (path, e)
        if e['ph'] == 'M':
            assert isinstance(e['args']['name'], str) and e['args']['name'], (path, e)
            names[(e['name'], e['pid'] if e['name'] == 'process_name' else e['tid'])] = e['args']['name']
            continue
        assert e['ph'] in ('B', 'E'), (path, e)
        assert e['ph'] == 'E' or isinstance(e['name'], str), (path, e)
        key = (e['pid'], e['tid'])
        depth[key] = depth.get(key, 0) + (1 if e['ph'] == 'B' else -1)
        nested = nested and depth[key] >= 0
        ordered = ordered and e['ts'] >= last
        last = e['ts']
    closed = all(d == 0 for d in depth.values())
    named = all(('process_name', p) in names and ('thread_name', t) in names for p, t in depth)
    sections = [e for e in events if e['ph'] != 'M']
    pids = ','.join(str(p) for p in sorted({e['pid'] for e in sections}))
    print(path, len(sections), pids or '-', int(nested), int(closed), int(ordered), int(named))
)";
    std::vector<std::string> argv = {CAMRES_PYTHON3, "-c", kScript};
    argv.insert(argv.end(), files.begin(), files.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, TraceSummary> out;
    std::istringstream lines(r.out);
    std::string path;
    TraceSummary s;
    int nested = 0, closed = 0, sorted = 0, named = 0;
    while (lines >> path >> s.events >> s.pids >> nested >> closed >> sorted >> named) {
        s.named = named != 0;
        s.nested = nested != 0;
        s.closed = closed != 0;
        s.sorted = sorted != 0;
        out[path] = s;
    }
    return out;
}

}  // namespace camres_test
