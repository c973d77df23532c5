// A trace file stays whole however often its writer is killed: hundreds of writers, each
// killed with SIGKILL at a different point while its threads write sections whose events
// straddle page boundaries, and every file they leave must parse.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "TraceFileUtil.h"

namespace {

using camres_test::ScratchDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 180;  // each writer costs several times more under a sanitizer
#else
constexpr int kKills = 320;
#endif
constexpr int kInParallel = 6;
constexpr int kThreads = 3;
constexpr int kSectionsBeforeReady = 20;

// A name of 1 to ~3000 bytes, so that most events cross at least one page boundary of the file.
std::string nameFor(int thread, int i) {
    const size_t length = 1 + static_cast<size_t>((i * 977 + thread * 331) % 3000);
    return std::string(length, static_cast<char>('a' + thread));
}

// Writes sections forever; says on `ready` when the first thread is under way.
[[noreturn]] void writeUntilKilled(int ready) {
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, ready] {
            for (int i = 0;; ++i) {
                const std::string name = nameFor(t, i);
                atrace_begin_body(name.c_str());
                atrace_end_body();
                if (t == 0 && i == kSectionsBeforeReady) {
                    const char byte = 1;
                    if (write(ready, &byte, 1) != 1) _exit(1);
                }
            }
        });
    }
    for (std::thread& w : workers) w.join();
    _exit(0);
}

struct Writer {
    pid_t pid = -1;
    int ready = -1;
};

Writer startWriter() {
    int ready[2];
    if (pipe(ready) != 0) abort();
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        close(ready[0]);
        writeUntilKilled(ready[1]);
    }
    close(ready[1]);
    return {pid, ready[0]};
}

// Kills `w` a little after it is under way: 0 to ~4 ms, different for each kill.
bool killWhileWriting(const Writer& w, int n) {
    char byte = 0;
    const bool underWay = read(w.ready, &byte, 1) == 1;
    close(w.ready);
    const timespec pause{0, static_cast<long>((n * 7919) % 4000) * 1000};
    nanosleep(&pause, nullptr);  // only to spread the kill points, not to wait for anything
    kill(w.pid, SIGKILL);
    int status = 0;
    waitpid(w.pid, &status, 0);
    return underWay && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The files that do not parse as JSON, each with the parser's complaint.
std::string tornFiles(const std::vector<std::string>& files) {
    static const char kScript[] = R"(
import json, sys
for path in sys.argv[1:]:
    try:
        with open(path, 'rb') as f:
            events = json.loads(f.read().decode('utf-8'))
        assert isinstance(events, list) and len(events) > 0, 'no events'
    except Exception as e:
        print(path, e)
)";
    std::vector<std::string> argv = {CAMRES_PYTHON3, "-c", kScript};
    argv.insert(argv.end(), files.begin(), files.end());
    const camres_test::RunResult r = camres_test::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

TEST(TraceKillTest, WritersKilledAtHundredsOfPointsEachLeaveAFileThatParses) {
    ScratchDir dir;
    const std::string setting = dir / "killed.json";
    hwhost::Settings s = hwhost::settings();
    s.traceFile = setting;
    hwhost::setSettings(s);

    std::vector<std::string> files;
    int killed = 0;
    for (int n = 0; n < kKills; n += kInParallel) {
        std::vector<Writer> batch;
        for (int i = 0; i < kInParallel; ++i) batch.push_back(startWriter());
        for (int i = 0; i < kInParallel; ++i) {
            if (killWhileWriting(batch[static_cast<size_t>(i)], n + i)) ++killed;
            files.push_back(hwhost::traceFileForProcess(setting, batch[static_cast<size_t>(i)].pid));
        }
    }
    EXPECT_EQ(killed, static_cast<int>(files.size()));

    // Besides the files, only a temporary of a writer killed while its file was being rebuilt.
    std::vector<std::string> names = dir.names();
    for (const std::string& file : files) {
        const std::string name = file.substr(dir.path().size() + 1);
        const auto it = std::find(names.begin(), names.end(), name);
        EXPECT_NE(it, names.end()) << name;
        if (it != names.end()) names.erase(it);
    }
    for (const std::string& other : names) {
        const bool temporaryOfAWriter = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
            return other.rfind("." + f.substr(dir.path().size() + 1) + ".", 0) == 0;
        });
        EXPECT_TRUE(temporaryOfAWriter) << other;
    }

    const std::string torn = tornFiles(files);
    EXPECT_EQ(torn, "") << "files of killed writers that do not parse:\n" << torn;

    // The run merges: the merge tool finds no file to refuse.
    const std::string merged = dir / "merged.json";
    const camres_test::RunResult r =
        camres_test::run({CAMRES_TRACE_MERGE, "--run", setting, merged});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
