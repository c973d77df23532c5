// The test kit as a team runs it: it passes on the reference implementation in all three ways,
// catches each broken implementation with the check that names the broken rule, refuses bad
// case files before anything runs, and stops calling a service that hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Runs the kit's binaries as child processes and judges them by exit code and printed text. runKit
// does the spawning, collects the output and enforces the time bound; startCommand and summaryHas
// build the service command and search the summary. The tests expect 0 for a passing run, 1 for
// failed checks or an absent service, and 2 for arguments or case files that are refused. Tests
// that need files or a private runtime directory make a temporary one and remove it at their end.
extern char** environ;

namespace {

// Far above what a run takes; a hang of the kit itself fails here instead of stalling ctest.
constexpr int kRunBoundMs = 120 * 1000;

struct KitRun {
    // Stays -1 when the pipe or the spawn fails, so a kit that never started matches none of the
    // expected codes.
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Runs argv with `extraEnv` added (and HWBINDER_RUNTIME_DIR given its own directory), reading
// its output through a pipe until it exits.
KitRun runKit(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    KitRun run;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 actions below make copies
    // without that flag, so the child holds the pipe only as its output and error.
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 15 characters are the whole prefix. Kit settings inherited from the caller are
        // dropped, so a run sees only those its test passes.
        bool replaced = std::strncmp(*e, "CAMRES_TESTKIT_", 15) == 0;
        for (const std::string& x : extraEnv) {
            // Compares the name together with its '=', 21 characters for HWBINDER_RUNTIME_DIR=, so
            // a longer name with the same start survives. Each extra entry must contain '=':
            // without one, find() + 1 wraps to 0 and every inherited variable would match.
            replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        }
        if (!replaced) env.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> envp;
    // These pointers reach into the strings of env, which must not change from here until the
    // spawn.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (std::string& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument has to be the path of the binary.
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end still open, read() would never report the end of the output and
    // each run would last until the deadline.
    close(out[1]);
    if (err != 0) {
        close(out[0]);
        run.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(err);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunBoundMs);
    char buf[4096];
    for (;;) {
        // Recomputed on each pass, so a kit that keeps printing cannot stretch the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The child is only killed here; the waitpid below still collects it.
            kill(pid, SIGKILL);
            run.output += "\n[the kit did not end within the test's bound]";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check. A closed pipe counts
        // as an event, so it reaches read().
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        // Zero means that every copy of the write end is closed, including those held by processes
        // the kit started that inherited its output.
        if (n <= 0) break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way shells do it: SIGKILL, 9, gives 137, which no test
    // takes for an ordinary result.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The broken service expects exactly two arguments, the kind and the instance name.
std::string startCommand(const char* kind) {
    return std::string(CAMRES_TESTKIT_BROKEN_SERVICE) + " " + kind + " default";
}

// Looks for a summary row: the outcome padded to 8 columns, one space, then the check. "FAILED" is
// thus followed by three spaces and "not run" by two. The size test keeps the unsigned subtraction
// from wrapping for an outcome longer than 8. The first search, for the two-space indent, is
// independent and may match another row.
bool summaryHas(const KitRun& r, const std::string& outcome, const std::string& check) {
    return r.output.find("  " + outcome) != std::string::npos &&
           r.output.find(outcome + std::string(outcome.size() < 8 ? 8 - outcome.size() : 0, ' ') + " " + check) !=
               std::string::npos;
}

TEST(TestkitTest, PassesOnTheReferenceImplementationInEveryWay) {
    const std::string startReference = std::string(CAMRES_REFERENCE_SERVICE) + " default";
    const std::vector<std::pair<std::string, std::vector<std::string>>> ways = {
        {"started", {CAMRES_TESTKIT_RUNNER, "--start", startReference, "--cases", CAMRES_REFERENCE_CASES}},
        {"passthrough", {CAMRES_TESTKIT_RUNNER, "--passthrough", CAMRES_REFERENCE_IMPL_DIR, "--cases",
                         CAMRES_REFERENCE_CASES}},
        {"in process", {CAMRES_TESTKIT_INPROCESS}},
    };
    for (const auto& [way, args] : ways) {
        SCOPED_TRACE(way);
        const KitRun r = runKit(args);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The leading space keeps "10 failed" from matching.
        EXPECT_NE(r.output.find(" 0 failed"), std::string::npos) << r.output;
    }
}

TEST(TestkitTest, FindsARunningServiceByInstanceName) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/camres-testkit-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A runtime directory of its own lets the service and the kit runs meet without seeing
    // instances from elsewhere.
    const std::string rt = std::string(dir) + "/rt";
    ASSERT_EQ(mkdir(rt.c_str(), 0700), 0);
    // The kit's own --start runs the service; here a plain child serves the instance instead.
    pid_t pid = -1;
    std::string svc = CAMRES_REFERENCE_SERVICE, inst = "probe";
    char* argv[] = {svc.data(), inst.data(), nullptr};
    std::string envRt = "HWBINDER_RUNTIME_DIR=" + rt;
    // The service gets this one variable and nothing of the test's own environment.
    char* envp[] = {envRt.data(), nullptr};
    // Nothing here waits for the service to register, so the kit's lookup has to cover the time it
    // takes to start.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp), 0);
    const KitRun r = runKit({CAMRES_TESTKIT_RUNNER, "--instance", "probe", "--gtest_filter=CamresKitBase.*:CamresKitDeath.*"},
                         {"HWBINDER_RUNTIME_DIR=" + rt});
    // The service runs until it is killed, and waitpid then collects it so that no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The kit did not start this service and so cannot restart it. The check is listed as not run,
    // and the exit code is still 0.
    EXPECT_TRUE(summaryHas(r, "not run", "CamresKitDeath.ARestartedServiceIsFoundAgain")) << r.output;
    // The short lookup timeout keeps the search for a missing instance from holding up the test.
    const KitRun absent = runKit({CAMRES_TESTKIT_RUNNER, "--instance", "nobody"},
                              {"HWBINDER_RUNTIME_DIR=" + rt, "HWBINDER_GETSERVICE_TIMEOUT_MS=100"});
    EXPECT_EQ(absent.exitCode, 1) << absent.output;
    EXPECT_NE(absent.output.find("no instance \"nobody\""), std::string::npos) << absent.output;
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

// Each broken implementation, in a way that can see the broken rule, fails the check that names it.
TEST(TestkitTest, CatchesEachBrokenImplementationWithTheCheckThatNamesIt) {
    // `kind` is a key of makeImplementation; `check` serves both as the test filter and as the row
    // expected in the summary.
    struct Row {
        const char* kind;
        bool inProcess;
        const char* check;
    };
    // A kind appears only in the ways that can show its fault. "closes" has no row across
    // processes, because there the service would close its own copy of the descriptor and the
    // caller's number would stay open.
    const Row rows[] = {
        {"twice", true, "CamresKitMethods.JpegencodeCallsItsCallbackExactlyOnceBeforeItReturns"},
        {"twice", false, "CamresKitMethods.JpegencodeCallsItsCallbackExactlyOnceBeforeItReturns"},
        {"never", true, "CamresKitMethods.JpegencodeCallsItsCallbackExactlyOnceBeforeItReturns"},
        {"never", false, "CamresKitMethods.JpegencodeCallsItsCallbackExactlyOnceBeforeItReturns"},
        {"keeps", false, "CamresKitMethods.RecordDescriptorsStayTheCallersAndAreNotKept"},
        {"closes", true, "CamresKitMethods.RecordDescriptorsStayTheCallersAndAreNotKept"},
        {"leaks", true, "CamresKitMethods.RecordDescriptorsStayTheCallersAndAreNotKept"},
        {"leaks", false, "CamresKitMethods.RecordDescriptorsStayTheCallersAndAreNotKept"},
        {"deadlock", true, "CamresKitConcurrency.SeveralThreadsCallingEveryMethodStayWithinTheCallBound"},
        {"chain", true, "CamresKitBase.InterfaceChainIsTheInterfaceThenTheBase"},
        {"chain", false, "CamresKitBase.InterfaceChainIsTheInterfaceThenTheBase"},
        {"dump", true, "CamresKitBase.DebugIntoAFileReturnsLeavesItOpenAndWritesNothingToStandardOutput"},
        {"dump", false, "CamresKitBase.DebugIntoAFileReturnsLeavesItOpenAndWritesNothingToStandardOutput"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + (row.inProcess ? " in process" : " across processes"));
        const std::string filter = std::string("--gtest_filter=") + row.check;
        // In process, the kind and the timeout travel as environment variables, the first read by
        // the factory; across processes they are the service's argument and the runner's flag.
        const KitRun r = row.inProcess
                          ? runKit({CAMRES_TESTKIT_INPROCESS, filter},
                                   {std::string("CAMRES_TESTKIT_BROKEN=") + row.kind, "CAMRES_TESTKIT_CALL_TIMEOUT_MS=1000",
                                    // The thread sanitizer would end the deliberate deadlock first.
                                    "TSAN_OPTIONS=detect_deadlocks=0"})
                          : runKit({CAMRES_TESTKIT_RUNNER, "--start", startCommand(row.kind), "--call-timeout-ms", "1000",
                                    filter});
        // Exactly 1: a kit that crashed would give 128 or more, and one that refused its arguments
        // 2.
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_TRUE(summaryHas(r, "FAILED", row.check)) << r.output;
    }
}

// The reference implementation itself passes the check each broken one fails: the failures above
// are the breakage, not the check.
TEST(TestkitTest, TheBrokenServiceBinaryServingTheReferencePassesEveryCheck) {
    // The same binary and start path as the broken kinds, with no filter; main turns "reference"
    // into the empty kind.
    const KitRun r = runKit({CAMRES_TESTKIT_RUNNER, "--start", startCommand("reference")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(TestkitTest, AHangingServiceEndsTheRunWithTheRestNotRun) {
    for (bool inProcess : {true, false}) {
        SCOPED_TRACE(inProcess ? "in process" : "across processes");
        // The measured time includes starting the kit and, across processes, the service.
        const auto start = std::chrono::steady_clock::now();
        const KitRun r = inProcess ? runKit({CAMRES_TESTKIT_INPROCESS},
                                         {"CAMRES_TESTKIT_BROKEN=hangs", "CAMRES_TESTKIT_CALL_TIMEOUT_MS=300"})
                                : runKit({CAMRES_TESTKIT_RUNNER, "--start", startCommand("hangs"), "--call-timeout-ms", "300"});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_TRUE(summaryHas(r, "FAILED", "CamresKitMethods.EveryMethodAnswersWithAnOkTransportStatus")) << r.output;
        // Besides the failure, a check that would call the hung service again must be listed as
        // not run.
        EXPECT_TRUE(summaryHas(r, "not run", "CamresKitConcurrency.SeveralThreadsCallingEveryMethodStayWithinTheCallBound"))
            << r.output;
        // One deadline, not one per remaining check.
        EXPECT_LT(took, std::chrono::seconds(30)) << r.output;
    }
}

// A case whose expectation the implementation does not meet fails with what differed.
TEST(TestkitTest, ACaseWhoseExpectationIsNotMetFailsNamingTheDifference) {
    char dir[] = "/tmp/camres-testkit-cases-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/cases.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the kit opens it.
    std::ofstream(file) << R"({"version": 1, "cases": [
  {"name": "wrong default", "method": "getCopybitDefaultOutFormat", "result": 35},
  {"name": "wrong pixels", "method": "copybit",
   "plain": "01000000080002000000000000000000000000000000000011000000080002000000000000000000",
   "handle1": {"size": 64}, "handle2": {"size": 24}, "result": 0,
   "expect": [{"handle": 2, "sha256": "0000000000000000000000000000000000000000000000000000000000000000"}]}]})";
    // The filter leaves only the checks made from the case file, so both failures come from the
    // two cases above.
    const KitRun r = runKit({CAMRES_TESTKIT_RUNNER, "--passthrough", CAMRES_REFERENCE_IMPL_DIR, "--cases", file,
                          "--gtest_filter=CamresKitCases.*"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("wrong default (getCopybitDefaultOutFormat): answered 17, expected 35"), std::string::npos)
        << r.output;
    // Stops before the digest itself, so the test does not depend on the pixels the implementation
    // produces.
    EXPECT_NE(r.output.find("wrong pixels (copybit), handle2: the contents' sha256 is"), std::string::npos) << r.output;
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(TestkitTest, BadCaseFilesAreRefusedWithFileLineAndReasonBeforeAnythingRuns) {
    char dir[] = "/tmp/camres-testkit-bad-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Row {
        const char* what;
        const char* text;
        const char* message;
    };
    const Row rows[] = {
        {"does not parse", "{\"version\": 1,\n \"cases\": [,]}", "cases.json:2: invalid value"},
        {"unknown method", "{\"version\": 1, \"cases\": [\n{\"name\": \"x\",\n \"method\": \"blit\", \"result\": 0}]}",
         "cases.json:3: unknown method \"blit\""},
        {"missing file",
         "{\"version\": 1, \"cases\": [{\"name\": \"x\", \"method\": \"copybit\", \"plain\": \"" 
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000\",\n"
         " \"handle1\": {\"file\": \"nosuch.rgba\"}, \"result\": 0}]}",
         "cases.json:2: cannot open "},
        {"wrong length", "{\"version\": 1, \"cases\": [{\"name\": \"x\", \"method\": \"jpegencode\",\n \"plain\": \"00ff\", \"result\": 0}]}",
         "cases.json:2: \"plain\" has 2 bytes; this method's record has 24"},
        {"wrong version", "{\"version\": 2, \"cases\": []}", "cases.json:1: \"version\" must be 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = std::string(dir) + "/cases.json";
        // Each row overwrites the same file, so the messages can all begin with cases.json.
        std::ofstream(file, std::ios::trunc) << row.text;
        // A service that is not running: refusing the file must come before any lookup.
        const KitRun r = runKit({CAMRES_TESTKIT_RUNNER, "--instance", "nobody", "--cases", file});
        // The absent instance alone would end the run with 1, as the lookup test shows, so 2 means
        // the file was refused first.
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
        // "[ RUN" is what GoogleTest prints as each test starts.
        EXPECT_EQ(r.output.find("[ RUN"), std::string::npos) << r.output;
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(cleanup.c_str()), 0);
}

TEST(TestkitTest, BadArgumentsExitWithTwo) {
    // In order: an unknown flag, a timeout of zero, two ways of reaching a service at once, and an
    // instance name with a slash.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {CAMRES_TESTKIT_RUNNER, "--bogus"},
             {CAMRES_TESTKIT_RUNNER, "--call-timeout-ms", "0"},
             {CAMRES_TESTKIT_RUNNER, "--start", "true", "--passthrough", "/tmp"},
             {CAMRES_TESTKIT_RUNNER, "--instance", "a/b"},
         }) {
        // Needs at least two entries in each row, the binary and the flag that names the case.
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(runKit(args).exitCode, 2);
    }
}

}  // namespace
