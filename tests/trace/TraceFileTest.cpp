// The JSON trace file back end: one file per process, valid JSON after every write whatever
// ends the process, merged by the merge tool; names escaped; open failures reported once.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Log.h>
#include <hwhost/Trace.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "TraceFileUtil.h"

namespace {

using camres_test::checkTraces;
using camres_test::ScratchDir;

// Points the trace-file setting at `file` for this process and the children it forks.
void useTraceFile(const std::string& file) {
    // Copies the current settings and changes only the trace file, so the rest stay as they were.
    // It has to run before a fork, because a child gets the setting as part of its copy of the
    // parent's memory.
    hwhost::Settings s = hwhost::settings();
    s.traceFile = file;
    hwhost::setSettings(s);
}

// Adds exactly two events, a begin and an end. The _body functions are called directly, so the tag
// check made by the cutils wrappers plays no part here.
void section(const char* name) {
    atrace_begin_body(name);
    atrace_end_body();
}

// `threads` threads, each writing `count` sections with one nested section inside.
void writeFromThreads(int threads, int count) {
    // Each pass of the loop gives four events: outer begin, inner begin, inner end, outer end. The
    // inner name holds quotes and backslashes, so the escaping is exercised while several threads
    // write at once.
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([count] {
            for (int i = 0; i < count; ++i) {
                atrace_begin_body("HIDL::IHwCameraResourceService::copybit::client");
                section("inner \"quoted\" \\ section");
                atrace_end_body();
            }
        });
    }
    for (std::thread& w : workers) w.join();
}

// Callers use the result unchecked. A -1 must not get through, since kill() takes it to mean every
// process the caller may signal.
pid_t forkOrDie() {
    const pid_t pid = fork();
    if (pid < 0) abort();
    return pid;
}

constexpr int kThreads = 4;
constexpr int kSectionsPerThread = 300;
// 4 threads * 300 sections * 4 events = 4800. The records that name the process and its threads
// are not part of the count.
constexpr int kEventsPerWriter = kThreads * kSectionsPerThread * 4;  // two B/E pairs each

// The test process forks every writer but opens no section itself, so it must leave no file of its
// own. The setting is made before the first fork so that all the children share it.
TEST(TraceFileTest, ConcurrentProcessesEachLeaveATraceThatParsesHoweverTheyEnd) {
    ScratchDir dir;
    const std::string setting = dir / "run.json";
    useTraceFile(setting);
    const auto fileOf = [&](pid_t pid) { return hwhost::traceFileForProcess(setting, pid); };

    // Writers that exit normally, all at once.
    std::vector<pid_t> writers;
    // All four are forked before any is waited for, which is what makes them run side by side.
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = forkOrDie();
        if (pid == 0) {
            writeFromThreads(kThreads, kSectionsPerThread);
            // _exit skips exit handlers and the destructor of `dir`, which belongs to the parent.
            // The file therefore has to be complete without any clean-up at exit.
            _exit(0);
        }
        writers.push_back(pid);
    }

    // A process whose file is open before it forks: the child writes a file of its own.
    int forkedChild[2];
    // Brings the grandchild's pid back to the test, which needs it to work out the file name and
    // has no other way to learn it.
    ASSERT_EQ(pipe(forkedChild), 0);
    const pid_t forker = forkOrDie();
    if (forker == 0) {
        // This opens the file, so the child forked next starts with its parent's trace state
        // already set up. The expected result is 4 events in this process's file and 2 in the
        // child's.
        section("before fork");
        const pid_t child = forkOrDie();
        if (child == 0) {
            section("in the child");
            _exit(0);
        }
        int status = 0;
        // Waiting here puts "after fork" after everything the child wrote, so the parent's file is
        // shown to go on working once the child is done. Only this process can reap the child, so
        // its exit status is passed on through the exit code below.
        waitpid(child, &status, 0);
        section("after fork");
        const bool written = write(forkedChild[1], &child, sizeof(child)) == sizeof(child);
        _exit(written && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    }
    // Closed before the next forks so that neither later child inherits the write end. If the
    // forker dies without writing, the read further down then sees end of file instead of
    // blocking.
    close(forkedChild[1]);

    // A process that crashes inside an open section.
    const pid_t crasher = forkOrDie();
    if (crasher == 0) {
        // 100 sections give 200 events, and the begin left open below makes 201.
        for (int i = 0; i < 100; ++i) section("before the crash");
        atrace_begin_body("open at the crash");
        abort();
    }

    // A process killed while its threads are writing: it says when it is well under way.
    int underWay[2];
    // Carries a single byte, sent once enough has been written for the kill to land in the middle
    // of the work.
    ASSERT_EQ(pipe(underWay), 0);
    const pid_t killed = forkOrDie();
    if (killed == 0) {
        close(underWay[0]);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([t, fd = underWay[1]] {
                for (int i = 0;; ++i) {
                    atrace_begin_body("endless");
                    section("endless inner");
                    atrace_end_body();
                    // The byte goes out after pass 500 is complete. Counting from 0 that is 501
                    // passes of 4 events, so thread 0 alone has written 2004 by then; the check
                    // for more than 2000 rests on this.
                    if (t == 0 && i == 500) {
                        const char byte = 1;
                        if (write(fd, &byte, 1) != 1) _exit(1);
                    }
                }
            });
        }
        for (std::thread& w : workers) w.join();
        _exit(0);
    }
    // With the parent's copy closed, the read below returns 0 if the child dies early, and the
    // assertion fails instead of hanging.
    close(underWay[1]);
    // It never ends by itself: make sure it goes even if an assertion ends the test early.
    struct KillOnExit {
        // A failed ASSERT returns from the test, which runs this destructor. Zero disarms it, and
        // must never reach kill(), where it would mean the caller's whole process group.
        pid_t pid;
        ~KillOnExit() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } killGuard{killed};
    char byte = 0;
    ASSERT_EQ(read(underWay[0], &byte, 1), 1);
    close(underWay[0]);
    // SIGKILL cannot be caught, so no handler in the child gets a chance to finish the file.
    ASSERT_EQ(kill(killed, SIGKILL), 0);

    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(forker, &status, 0), forker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_t grandchild = -1;
    // The forker has been reaped, so its pid is already in the pipe or never will be; the read
    // cannot wait for it.
    ASSERT_EQ(read(forkedChild[0], &grandchild, sizeof(grandchild)),
              static_cast<ssize_t>(sizeof(grandchild)));
    close(forkedChild[0]);
    ASSERT_EQ(waitpid(crasher, &status, 0), crasher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    killGuard.pid = 0;  // reaped: the pid may be reused
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Exactly one file per process that traced, and nothing else: no temporary left behind,
    // except that the process killed with SIGKILL may have died while its file was being
    // rebuilt, between naming the new file and renaming it into place.
    std::vector<pid_t> all = writers;
    // Eight processes in all: the four writers and these four.
    all.insert(all.end(), {forker, grandchild, crasher, killed});
    std::vector<std::string> files;
    std::vector<std::string> expectedNames;
    for (pid_t pid : all) {
        files.push_back(fileOf(pid));
        // Drops the directory and the slash after it, leaving the bare file name.
        expectedNames.push_back(files.back().substr(dir.path().size() + 1));
    }
    // Vectors compare in order, so the expected names are sorted to line up with the directory
    // listing.
    std::sort(expectedNames.begin(), expectedNames.end());
    std::vector<std::string> names = dir.names();
    const std::string killedTemporary = "." + fileOf(killed).substr(dir.path().size() + 1) + ".";
    // Only names that start with the killed process's temporary prefix are dropped. A temporary
    // left by any other process still fails the comparison.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return n.rfind(killedTemporary, 0) == 0; }),
                names.end());
    EXPECT_EQ(names, expectedNames);

    const auto seen = checkTraces(files);
    ASSERT_EQ(seen.size(), files.size());
    for (pid_t pid : all) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        const camres_test::TraceSummary& s = seen.at(fileOf(pid));
        EXPECT_EQ(s.pids, std::to_string(pid));  // no other process's events in it
        EXPECT_TRUE(s.nested);
        EXPECT_TRUE(s.sorted);
        EXPECT_TRUE(s.named);  // even in a file cut by a kill
    }
    for (pid_t pid : writers) {
        EXPECT_EQ(seen.at(fileOf(pid)).events, kEventsPerWriter);
        EXPECT_TRUE(seen.at(fileOf(pid)).closed);
    }
    // Two sections, one on each side of the fork. Six events here would mean the child had written
    // into its parent's file.
    EXPECT_EQ(seen.at(fileOf(forker)).events, 4);
    EXPECT_EQ(seen.at(fileOf(grandchild)).events, 2);
    EXPECT_EQ(seen.at(fileOf(crasher)).events, 201);
    EXPECT_FALSE(seen.at(fileOf(crasher)).closed);
    EXPECT_GT(seen.at(fileOf(killed)).events, 2000);

    // The run's files merge into one trace holding every event, in time order.
    const std::string merged = dir / "merged.json";
    // Runs only after the directory listing was compared, because merged.json would show up there
    // as an unexpected file.
    const camres_test::RunResult r =
        camres_test::run({CAMRES_TRACE_MERGE, "--run", setting, merged});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int total = 0;
    std::vector<std::string> pids;
    for (pid_t pid : all) {
        total += seen.at(fileOf(pid)).events;
        pids.push_back(std::to_string(pid));
    }
    // Sorted as numbers, since as text "1000" would come before "999". The list is then joined
    // with commas to match the form of the summary's `pids`.
    std::sort(pids.begin(), pids.end(), [](const std::string& a, const std::string& b) {
        return std::stol(a) < std::stol(b);
    });
    std::string pidList;
    for (const std::string& p : pids) pidList += (pidList.empty() ? "" : ",") + p;
    const camres_test::TraceSummary m = checkTraces({merged}).at(merged);
    EXPECT_EQ(m.events, total);
    EXPECT_EQ(m.pids, pidList);
    EXPECT_TRUE(m.sorted);
    EXPECT_TRUE(m.nested);  // each thread's begins and ends kept in their order
}

// Runs `body` in a forked child whose standard error is returned.
template <typename Body>
std::string stderrOfChild(Body body, pid_t* childPid) {
    // Being a function that returns a value, this can use only EXPECT, not ASSERT. The child
    // reports a failed set-up step by leaving with _exit(1), which the status check below picks
    // up. The pid handed back belongs to a child already reaped and serves only to work out its
    // file name.
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = forkOrDie();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        body();
        hwhost::flushLog();  // _exit runs no exit handlers
        _exit(0);
    }
    // While the parent holds a write end, the pipe can never reach end of file.
    close(err[1]);
    // Read before waiting: a child that filled the pipe would block in its write and never exit if
    // the parent sat in waitpid first.
    const std::string text = camres_test::drain(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    *childPid = pid;
    return text;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TraceFileTest, FileThatCannotBeCreatedIsReportedOnceNamingPathAndErrno) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::string setting;
        bool plantDirectory;  // a directory where the process's file would go
        const char* error;
    } cases[] = {
        {"missing directory", dir / "missing/run.json", false,
         "No such file or directory (errno 2)"},
        {"directory in the way", dir / "run.json", true, "Is a directory (errno 21)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useTraceFile(c.setting);
        pid_t pid = -1;
        const std::string err = stderrOfChild(
            [&] {
                // The path depends on the child's own pid, so it can only be worked out, and the
                // directory planted, after the fork.
                const std::string mine = hwhost::traceFileForProcess(c.setting, getpid());
                if (c.plantDirectory && mkdir(mine.c_str(), 0700) != 0) _exit(1);
                // 50 sections make 100 events that cannot be stored, yet one message is expected
                // for all of them.
                for (int i = 0; i < 50; ++i) section("dropped");
            },
            &pid);
        const std::string path = hwhost::traceFileForProcess(c.setting, pid);
        EXPECT_EQ(occurrences(err, "trace file"), 1u) << err;
        EXPECT_NE(err.find("'" + path + "'"), std::string::npos) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        // Removes the planted directory. In the other case there is nothing to remove and the
        // failure is ignored.
        rmdir(path.c_str());
    }
}

TEST(TraceFileTest, FileThatStopsTakingWritesEndsWithItsLastWholeEventAndIsReportedOnce) {
    ScratchDir dir;
    const std::string setting = dir / "full.json";
    useTraceFile(setting);
    constexpr rlim_t kLimit = 8192;  // an odd place in some event, as a full disk would be
    pid_t pid = -1;
    const std::string err = stderrOfChild(
        [&] {
            // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail
            // with EFBIG, the errno 27 expected below.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{kLimit, kLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(1);
            // More than the limit can hold: the 22-character name alone, written 500 times, takes
            // 11000 bytes against 8192. Hence fewer than 1000 events are expected in the file.
            for (int i = 0; i < 500; ++i) section("until the file is full");
        },
        &pid);
    const std::string file = hwhost::traceFileForProcess(setting, pid);
    EXPECT_EQ(occurrences(err, "trace file"), 1u) << err;
    EXPECT_NE(err.find("'" + file + "': cannot write: File too large (errno 27)"),
              std::string::npos)
        << err;
    const camres_test::TraceSummary s = checkTraces({file}).at(file);
    EXPECT_GT(s.events, 10);
    EXPECT_LT(s.events, 1000);
    EXPECT_TRUE(s.nested);
}

TEST(TraceFileTest, SomethingPlantedAtTheNameIsReplacedNeverWrittenThrough) {
    ScratchDir dir;
    const std::string setting = dir / "run.json";
    const std::string victim = dir / "victim";
    const std::string linked = dir / "hardlinked";
    camres_test::writeFile(victim, "keep");
    camres_test::writeFile(linked, "keep too");
    useTraceFile(setting);
    // One round per kind of link. Opening the name in place would follow the symlink to `victim`,
    // or write to the inode shared with `linked`; both contents are compared after the loop.
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symlink" : "hard link");
        pid_t pid = -1;
        const std::string err = stderrOfChild(
            [&] {
                const std::string mine = hwhost::traceFileForProcess(setting, getpid());
                const int planted = symbolic ? symlink(victim.c_str(), mine.c_str())
                                             : link(linked.c_str(), mine.c_str());
                if (planted != 0) _exit(1);
                section("mine");
            },
            &pid);
        EXPECT_EQ(err, "");
        const std::string mine = hwhost::traceFileForProcess(setting, pid);
        struct stat st {};
        // lstat looks at the name itself. stat would follow a symlink that was still there and
        // report the regular file behind it.
        ASSERT_EQ(lstat(mine.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A count of 2 would mean the name still shares its inode with the planted hard link.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(checkTraces({mine}).at(mine).events, 2);
        unlink(mine.c_str());
    }
    EXPECT_EQ(camres_test::readFile(victim), "keep");
    EXPECT_EQ(camres_test::readFile(linked), "keep too");
}

TEST(TraceFileTest, NamesAreEscapedSoTheFileStaysValidJson) {
    ScratchDir dir;
    const std::string setting = dir / "names";
    useTraceFile(setting);
    struct Case {
        const char* name;
        const char* written;  // as it appears in the file
    } cases[] = {
        {"HIDL::I\"quoted\"::copybit::client", "HIDL::I\\\"quoted\\\"::copybit::client"},
        {"back\\slash", "back\\\\slash"},
        {"tab\tnewline\n", "tab\\u0009newline\\u000a"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"bad\xff byte", "bad\\ufffd byte"},
        {"cut \xe2\x82", "cut \\ufffd\\ufffd"},
        {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
        {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
    };
    pid_t pid = -1;
    const std::string err = stderrOfChild(
        [&] {
            for (const Case& c : cases) section(c.name);
        },
        &pid);
    EXPECT_EQ(err, "");
    const std::string file = hwhost::traceFileForProcess(setting, pid);
    EXPECT_EQ(file, dir / ("names." + std::to_string(pid) + ".json"));
    // Eight names give 16 events. The two name records at the head of the file are left out of
    // this count.
    EXPECT_EQ(checkTraces({file}).at(file).events, 2 * static_cast<int>(std::size(cases)));
    // The raw text is checked because a JSON parser would undo the escapes. Searching backwards
    // from position 0 can match only at the very start, so this is a prefix test.
    const std::string text = camres_test::readFile(file);
    // The process's name leads the file, the thread's name comes with its first section.
    EXPECT_EQ(text.rfind("[\n{\"ph\":\"M\",\"ts\":0,\"pid\":" + std::to_string(pid) + ",\"tid\":" +
                             std::to_string(pid) + ",\"name\":\"process_name\",\"args\":{\"name\":\"trace_test\"}},\n"
                             "{\"ph\":\"M\",\"ts\":0,\"pid\":" + std::to_string(pid) + ",\"tid\":" +
                             std::to_string(pid) + ",\"name\":\"thread_name\",\"args\":{\"name\":\"trace_test\"}},\n"
                             "{\"ph\":\"B\",\"ts\":",
                         0),
              0u)
        << text;
    for (const Case& c : cases) {
        // The quotes and the closing brace are part of the search, so the whole name has to match
        // and be the event's last field.
        EXPECT_NE(text.find(",\"name\":\"" + std::string(c.written) + "\"}"), std::string::npos)
            << c.written << "\n"
            << text;
    }
}

TEST(TraceFileTest, FileNameIsTheSettingWithThePidAppended) {
    // An ending already in the setting is kept and .json is added again after the pid, so all the
    // files of a run start with the setting followed by a dot.
    EXPECT_EQ(hwhost::traceFileForProcess("/tmp/run.json", 42), "/tmp/run.json.42.json");
    EXPECT_EQ(hwhost::traceFileForProcess("run", 7), "run.7.json");
}

}  // namespace
