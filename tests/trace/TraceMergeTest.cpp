// The merge tool: strict reading of its inputs, the time-ordered merge, and an output that
// appears whole or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TraceFileUtil.h"
#include "TraceJson.h"

namespace {

using camres_test::run;
using camres_test::ScratchDir;

constexpr char kB[] = R"({"ph":"B","ts":5,"pid":1,"tid":1,"name":"n"})";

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
        {"nested too deeply", "[{\"ph\":\"E\",\"ts\":5,\"pid\":1,\"tid\":1,\"args\":" +
                                  std::string(100000, '[') + std::string(100000, ']') + "}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<hwtrace::Event> events;
        std::string error;
        EXPECT_FALSE(hwtrace::parseTrace(c.text, &events, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(TraceMergeTest, MergeSortsByTimeKeepsTiesInInputOrderAndKeepsOtherMembers) {
    ScratchDir dir;
    camres_test::writeFile(dir / "a.json", R"([
{"ph":"B","ts":10,"pid":1,"tid":1,"name":"a1"},
{"ph":"B","ts":30,"pid":1,"tid":1,"name":"a2 \u00e9\n"},
{"ph":"E","ts":30,"pid":1,"tid":1},
{"ph":"E","ts":40,"pid":1,"tid":1}
])");
    camres_test::writeFile(dir / "b.json", R"([ {"ph":"B","ts":20,"pid":2,"tid":3,"name":"b",
  "args":{"k":[true,null,-1.5e3]}}, {"ph":"E","ts":30,"pid":2,"tid":3} ])");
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

TEST(TraceMergeTest, BadInputLeavesTheOutputAsItWasAndNamesTheFile) {
    ScratchDir dir;
    camres_test::writeFile(dir / "good.json", std::string("[") + kB + "]");
    camres_test::writeFile(dir / "torn.json", std::string("[\n") + kB + ",\n{\"ph\":");
    const std::string out = dir / "out.json";
    camres_test::writeFile(out, "previous");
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

TEST(TraceMergeTest, HelpGoesToStandardOutputAndWritesNothing) {
    ScratchDir dir;
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const auto r = run({CAMRES_TRACE_MERGE, flag});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("usage: hwtrace-merge"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
