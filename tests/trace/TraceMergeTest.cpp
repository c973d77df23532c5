// The merge tool: strict reading of its inputs, the time-ordered merge, and an output that
// appears whole or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TraceFileUtil.h"
#include "TraceJson.h"

namespace {

using camres_test::run;
using camres_test::ScratchDir;

// One well-formed event that the damaged inputs are built around, so the fault a case names is the
// one it adds. It is spelled exactly as the merge writes an event back, which lets a later test
// compare the output with these same bytes.
constexpr char kB[] = R"({"ph":"B","ts":5,"pid":1,"tid":1,"name":"n"})";

// Calls the parser in this process instead of running the tool, so both halves of its contract are
// checked: false is returned and a reason is set.
TEST(TraceMergeTest, ReaderRefusesAnythingButAnArrayOfTraceEvents) {
    const std::string b = kB;
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"torn event", "[\n" + b + ",\n{\"ph\":\"E\",\"ts\":7,\"pi"},
        {"no closing bracket", "[\n" + b},
        {"trailing comma", "[" + b + ",]"},
        {"data after the array", "[" + b + "]\n]"},
        {"not an array", b},
        {"not an object", "[1]"},
        {"unknown phase", R"([{"ph":"X","ts":5,"pid":1,"tid":1,"name":"n"}])"},
        {"begin without name", R"([{"ph":"B","ts":5,"pid":1,"tid":1}])"},
        {"negative ts", R"([{"ph":"E","ts":-1,"pid":1,"tid":1}])"},
        {"ts out of range", R"([{"ph":"E","ts":1e999,"pid":1,"tid":1}])"},
        {"ts as string", R"([{"ph":"E","ts":"5","pid":1,"tid":1}])"},
        {"fractional pid", R"([{"ph":"E","ts":5,"pid":1.5,"tid":1}])"},
        {"missing tid", R"([{"ph":"E","ts":5,"pid":1}])"},
        {"duplicate member", R"([{"ph":"E","ph":"B","ts":5,"pid":1,"tid":1}])"},
        {"NaN", R"([{"ph":"E","ts":NaN,"pid":1,"tid":1}])"},
        {"leading zero", R"([{"ph":"E","ts":05,"pid":1,"tid":1}])"},
        {"raw control character",
         "[{\"ph\":\"B\",\"ts\":5,\"pid\":1,\"tid\":1,\"name\":\"a\tb\"}]"},
        {"invalid UTF-8", "[{\"ph\":\"B\",\"ts\":5,\"pid\":1,\"tid\":1,\"name\":\"\xff\"}]"},
        {"unpaired surrogate", R"([{"ph":"B","ts":5,"pid":1,"tid":1,"name":"\ud800"}])"},
        {"comment", "[/* */" + b + "]"},
        {"counter without args", R"([{"ph":"C","ts":5,"pid":1,"tid":1,"name":"n"}])"},
        {"name record without args", R"([{"ph":"M","ts":0,"pid":1,"tid":1,"name":"thread_name"}])"},
        {"flow without id", R"([{"ph":"s","ts":5,"pid":1,"tid":1,"name":"n","cat":"c"}])"},
        {"flow end with an object id", R"([{"ph":"f","ts":5,"pid":1,"tid":1,"name":"n","id":{}}])"},
        {"async without id", R"([{"ph":"b","ts":5,"pid":1,"tid":1,"name":"n","cat":"c"}])"},
        {"nested too deeply", "[{\"ph\":\"E\",\"ts\":5,\"pid\":1,\"tid\":1,\"args\":" +
                                  std::string(100000, '[') + std::string(100000, ']') + "}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so an error left by an earlier one cannot satisfy the check below.
        std::vector<hwtrace::Event> events;
        std::string error;
        EXPECT_FALSE(hwtrace::parseTrace(c.text, &events, &error));
        EXPECT_FALSE(error.empty());
    }
}

// The timestamps interleave as 10, 20, 30, 30, 30, 40. At 30 both events of a.json come before the
// one of b.json, because a.json is named first and a tie keeps the order of the inputs, then the
// order within a file.
TEST(TraceMergeTest, MergeSortsByTimeKeepsTiesInInputOrderAndKeepsOtherMembers) {
    ScratchDir dir;
    camres_test::writeFile(dir / "a.json", R"([
{"ph":"B","ts":10,"pid":1,"tid":1,"name":"a1"},
{"ph":"B","ts":30,"pid":1,"tid":1,"name":"a2 \u00e9\n"},
{"ph":"E","ts":30,"pid":1,"tid":1},
{"ph":"E","ts":40,"pid":1,"tid":1}
])");
    // Laid out differently from a.json, with spaces and an event broken over two lines: the output
    // has to show one event per line whatever the input looked like.
    camres_test::writeFile(dir / "b.json", R"([ {"ph":"B","ts":20,"pid":2,"tid":3,"name":"b",
  "args":{"k":[true,null,-1.5e3]}}, {"ph":"E","ts":30,"pid":2,"tid":3} ])");
    // An empty array is a valid trace that adds no events, unlike the empty file the reader
    // refuses.
    camres_test::writeFile(dir / "empty.json", "[]");
    const std::string out = dir / "out.json";
    const auto r =
        run({CAMRES_TRACE_MERGE, out, dir / "a.json", dir / "b.json", dir / "empty.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(camres_test::readFile(out),
              "[\n"
              R"({"ph":"B","ts":10,"pid":1,"tid":1,"name":"a1"},)"
              "\n"
              R"({"ph":"B","ts":20,"pid":2,"tid":3,"name":"b",)"
              R"("args":{"k":[true,null,-1.5e3]}},)"
              "\n"
              "{\"ph\":\"B\",\"ts\":30,\"pid\":1,\"tid\":1,"
              "\"name\":\"a2 \xc3\xa9\\u000a\"},\n"
              R"({"ph":"E","ts":30,"pid":1,"tid":1},)"
              "\n"
              R"({"ph":"E","ts":30,"pid":2,"tid":3},)"
              "\n"
              R"({"ph":"E","ts":40,"pid":1,"tid":1})"
              "\n]\n");
}

// What the runtime writes besides sections: name records, counters, async sections and the
// two ends of a call's flow, each from its own process's file.
TEST(TraceMergeTest, MergeKeepsNamesCountersAsyncSectionsAndFlows) {
    ScratchDir dir;
    // The flow id 15032385537 needs more than 32 bits, so a merge that narrowed it would fail the
    // comparison at the end.
    const std::string client[] = {
        R"({"ph":"M","ts":0,"pid":7,"tid":7,"name":"process_name","args":{"name":"client"}})",
        R"({"ph":"B","ts":10,"pid":7,"tid":7,"name":"call::client"})",
        R"({"ph":"s","ts":11,"pid":7,"tid":7,"name":"binder transaction","cat":"hwbinder","id":15032385537})",
        R"({"ph":"C","ts":12,"pid":7,"tid":7,"name":"queued","args":{"value":3}})",
        R"({"ph":"b","ts":13,"pid":7,"tid":7,"name":"frame","cat":"async","id2":{"local":"0x2a"}})",
        R"({"ph":"e","ts":14,"pid":7,"tid":7,"name":"frame","cat":"async","id2":{"local":"0x2a"}})",
        R"({"ph":"E","ts":30,"pid":7,"tid":7})",
    };
    const std::string server[] = {
        R"({"ph":"M","ts":0,"pid":9,"tid":10,"name":"thread_name","args":{"name":"HwBinder:9_1"}})",
        R"({"ph":"B","ts":20,"pid":9,"tid":10,"name":"call::server"})",
        R"({"ph":"f","bp":"e","ts":20,"pid":9,"tid":10,"name":"binder transaction","cat":"hwbinder","id":15032385537})",
        R"({"ph":"E","ts":25,"pid":9,"tid":10})",
    };
    // Builds the layout the merge itself writes, so it serves for the inputs and for the expected
    // output. The text holds only "[" before the first event, so its size is 1 and no comma is put
    // there; each later event gets one.
    const auto array = [](const auto& events) {
        std::string text = "[";
        for (const std::string& e : events) text += (text.size() > 1 ? ",\n" : "\n") + e;
        return text + "\n]\n";
    };
    camres_test::writeFile(dir / "client.json", array(client));
    camres_test::writeFile(dir / "server.json", array(server));
    const std::string out = dir / "out.json";
    const auto r = run({CAMRES_TRACE_MERGE, out, dir / "client.json", dir / "server.json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // By time: 0 and 0 with the client's first as its file is named first, then the client's 10 to
    // 14, the server's 20, 20 and 25, and the client's 30. The server's begin and flow end share
    // 20 and must keep their order, so that the flow still ends inside the section.
    const std::vector<std::string> merged = {client[0], server[0], client[1], client[2], client[3], client[4],
                                             client[5], server[1], server[2], server[3], client[6]};
    EXPECT_EQ(camres_test::readFile(out), array(merged));
}

TEST(TraceMergeTest, BadInputLeavesTheOutputAsItWasAndNamesTheFile) {
    ScratchDir dir;
    camres_test::writeFile(dir / "good.json", std::string("[") + kB + "]");
    // A whole event comes before the cut, so a merge that wrote events out while still reading
    // would already have touched the output.
    camres_test::writeFile(dir / "torn.json", std::string("[\n") + kB + ",\n{\"ph\":");
    const std::string out = dir / "out.json";
    // Not a trace at all, so any write to the output shows. The cases share it, and each must
    // leave it as it is.
    camres_test::writeFile(out, "previous");
    // Exit code 2 stands for a command line the tool cannot use, 1 for a file it could not read or
    // write. The message is looked for anywhere in standard error.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {"torn input", {out, dir / "good.json", dir / "torn.json"}, 1, dir / "torn.json"},
        {"missing input", {out, dir / "good.json", dir / "absent.json"}, 1, dir / "absent.json"},
        {"no inputs", {out}, 2, "usage"},
        {"run without files", {"--run", dir / "nothing.json", out}, 1, dir / "nothing.json"},
        {"output directory missing", {dir / "no/out.json", dir / "good.json"}, 1, "no/out.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {CAMRES_TRACE_MERGE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(camres_test::readFile(out), "previous");
    }
    // Nothing but the inputs and the untouched output: no temporary file left behind.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"good.json", "out.json", "torn.json"}));
}

// Far above the milliseconds these runs take: only a run that waits on its input reaches it.
constexpr int kRunBoundMs = 60 * 1000;

// A file of `bytes` that holds no data blocks.
void makeSparse(const std::string& path, off_t bytes) {
    // The ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop their own test as well.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way sets its length without writing data; it would read as that
    // many zero bytes.
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
}

TEST(TraceMergeTest, NamedInputThatIsNotARegularFileOrIsOverTheBoundEndsTheRun) {
    ScratchDir dir;
    const std::string good = std::string("[") + kB + "]";
    camres_test::writeFile(dir / "good.json", good);
    // No process opens the other end, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // 1 << 20 is 1048576 bytes, against the 64K bound of 65536 used below.
    ASSERT_NO_FATAL_FAILURE(makeSparse(dir / "big.json", 1 << 20));
    const std::string out = dir / "out.json";
    camres_test::writeFile(out, "previous");
    // The event has 44 bytes and the brackets add 2, so the bound is tried at 46, which must be
    // accepted, and at 45, which must not.
    const std::string atBound = std::to_string(good.size());
    const std::string belowIt = std::to_string(good.size() - 1);
    // A file that is refused gives 1, a bound that cannot be used gives 2. Zero belongs to the
    // second kind: it does not mean "no bound".
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {"a device",
         {out, dir / "good.json", "/dev/zero"},
         1,
         "/dev/zero: a character device, not a regular file"},
        {"a FIFO", {out, dir / "pipe.json"}, 1, dir / "pipe.json" + ": a FIFO, not a regular file"},
        {"a directory", {out, dir.path()}, 1, dir.path() + ": a directory, not a regular file"},
        {"a sparse file over the bound",
         {"--max-file-size", "64K", out, dir / "big.json"},
         1,
         dir / "big.json" +
             ": 1048576 bytes, over the bound of 65536 bytes (--max-file-size raises it)"},
        {"one byte over the bound",
         {"--max-file-size", belowIt, out, dir / "good.json"},
         1,
         "over the bound of " + belowIt + " bytes"},
        {"a zero bound", {"--max-file-size", "0", out, dir / "good.json"}, 2, "--max-file-size"},
        {"a bound that is no number",
         {"--max-file-size", "1X", out, dir / "good.json"},
         2,
         "--max-file-size"},
        {"a bound without a value", {"--max-file-size"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {CAMRES_TRACE_MERGE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A run that hangs is killed and reports -1, which matches no expected code, so the case
        // fails instead of blocking the suite.
        const auto r = run(argv, kRunBoundMs);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(camres_test::readFile(out), "previous");
    }
    // A file of exactly the bound is read.
    const auto r =
        run({CAMRES_TRACE_MERGE, "--max-file-size", atBound, out, dir / "good.json"}, kRunBoundMs);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Here "previous" must be gone: the accepted file replaces it, rewritten with one event per
    // line.
    EXPECT_EQ(camres_test::readFile(out), "[\n" + std::string(kB) + "\n]\n");
}

// Files found through --run are treated more mildly than files named one by one: an unsuitable one
// is reported and passed over, and the rest still merge with exit code 0.
TEST(TraceMergeTest, RunSkipsWhatIsNotTheCallersOwnRegularFileWithinTheBound) {
    ScratchDir dir;
    const std::string setting = dir / "run.json";
    camres_test::writeFile(setting + ".100.json",
                           R"([{"ph":"B","ts":1,"pid":100,"tid":1,"name":"mine"}])");
    ASSERT_EQ(mkfifo((setting + ".200.json").c_str(), 0600), 0);
    // Its name does not start with the run's, so its event could reach the output only through the
    // link made next.
    camres_test::writeFile(dir / "elsewhere.json",
                           R"([{"ph":"B","ts":2,"pid":300,"tid":1,"name":"linked"}])");
    ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (setting + ".300.json").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(makeSparse(setting + ".400.json", 1 << 20));
    // Giving a file to another user needs root, so the ownership case is set up and checked only
    // then.
    const bool root = geteuid() == 0;
    if (root) {
        // Planted by another user in a shared folder: never merged.
        camres_test::writeFile(setting + ".500.json",
                               R"([{"ph":"B","ts":3,"pid":500,"tid":1,"name":"theirs"}])");
        ASSERT_EQ(chown((setting + ".500.json").c_str(), 65534, 65534), 0);
    }
    const std::string out = dir / "out.json";
    const auto r =
        run({CAMRES_TRACE_MERGE, "--max-file-size", "64K", "--run", setting, out}, kRunBoundMs);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An exact match, so an event named "linked" or "theirs" would fail it.
    EXPECT_EQ(
        camres_test::readFile(out),
        "[\n" + std::string(R"({"ph":"B","ts":1,"pid":100,"tid":1,"name":"mine"})") + "\n]\n");
    // Each reason is matched as the start of the text after the path, so the tool may add more
    // behind it.
    const std::vector<std::pair<std::string, std::string>> skipped = {
        {".200.json", "a FIFO, not a regular file"},
        {".300.json", "a symbolic link"},
        {".400.json", "1048576 bytes, over the bound of 65536 bytes"},
    };
    for (const auto& [suffix, why] : skipped) {
        SCOPED_TRACE(suffix);
        EXPECT_NE(r.err.find("skipping " + setting + suffix + ": " + why), std::string::npos)
            << r.err;
    }
    if (root) {
        EXPECT_NE(r.err.find("skipping " + setting + ".500.json: owned by uid 65534, not by uid 0"),
                  std::string::npos)
            << r.err;
    }

    // Nothing left to merge once every file is skipped.
    const std::string only = dir / "only.json";
    // A separate run name, so the good file above does not count and the FIFO is all this run
    // finds.
    ASSERT_EQ(mkfifo((only + ".1.json").c_str(), 0600), 0);
    const auto none = run({CAMRES_TRACE_MERGE, "--run", only, out}, kRunBoundMs);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("skipping " + only + ".1.json"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("no trace files"), std::string::npos) << none.err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory needs more address space than a cap
#else
constexpr bool kSanitized = false;
#endif

TEST(TraceMergeTest, FileThatExhaustsMemoryWithinTheBoundEndsTheRunWithAMessage) {
    // Skipping at run time keeps the test compiled and listed in sanitized builds.
    if (kSanitized) GTEST_SKIP() << "a sanitized build cannot run under an address-space cap";
    ScratchDir dir;
    // 16 MiB of one string takes several times that to parse and merge: more than a 40 MiB
    // address space, which the tool itself fits in many times over.
    camres_test::writeFile(dir / "long.json",
                           std::string(R"([{"ph":"B","ts":1,"pid":1,"tid":1,"name":")") +
                               std::string(16 << 20, 'a') + "\"}]");
    const std::string out = dir / "out.json";
    camres_test::writeFile(out, "previous");
    // The shell lowers the limit for itself and what it executes, not for this test process. 40960
    // is in KiB, hence 40 MiB. The first argument after the script becomes $0, here the tool, and
    // the others become "$@". exec puts the tool in the shell's place, so the exit code, and the
    // kill at the time bound, are the tool's own.
    const auto r = run({"/bin/sh", "-c", "ulimit -v 40960 && exec \"$0\" \"$@\"",
                        CAMRES_TRACE_MERGE, out, dir / "long.json"},
                       kRunBoundMs);
    // A tool ended by a signal would give -1, so 1 shows that it handled the failure and exited by
    // itself.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not enough memory"), std::string::npos) << r.err;
    EXPECT_EQ(camres_test::readFile(out), "previous");
    // No temporary file may stay behind, even when memory runs out midway.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"long.json", "out.json"}));
}

TEST(TraceMergeTest, HelpGoesToStandardOutputAndWritesNothing) {
    ScratchDir dir;
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const auto r = run({CAMRES_TRACE_MERGE, flag});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("usage: hwtrace-merge"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--max-file-size"), std::string::npos) << r.out;
        // Help that was asked for is a result, not an error: exit code 0 and nothing on standard
        // error, unlike the usage message for a bad command line.
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
