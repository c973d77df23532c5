// What device code and the runtime write besides sections: counters, async sections, the two
// ends of a call's flow, and the names of the process and its threads.
#define ATRACE_TAG ATRACE_TAG_CAMERA
#include <cutils/trace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Trace.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TraceFileUtil.h"

namespace {

using ::testing::ElementsAre;

struct Tags {
    explicit Tags(uint64_t tags) { hwhost::setTraceTags(tags); }
    ~Tags() { hwhost::setTraceTags(0); }
};

TEST(TraceEventsTest, CountersAndAsyncSectionsGoToTheRecorderUnderTheFilesTagOnly) {
    hwhost::TraceRecorder recorder;
    {
        Tags on(ATRACE_TAG_CAMERA);
        ATRACE_INT("queued", -3);
        ATRACE_INT64("bytes", int64_t{1} << 40);
        ATRACE_ASYNC_BEGIN("frame", 42);
        ATRACE_ASYNC_END("frame", 42);
    }
    {
        Tags other(ATRACE_TAG_HAL);
        ATRACE_INT("queued", 9);
        ATRACE_ASYNC_BEGIN("frame", 43);
    }
    std::vector<std::string> seen;
    for (const hwhost::TraceEvent& e : recorder.events()) {
        const char* kind = e.kind == hwhost::TraceEvent::Kind::kCounter      ? "C"
                           : e.kind == hwhost::TraceEvent::Kind::kAsyncBegin ? "b"
                           : e.kind == hwhost::TraceEvent::Kind::kAsyncEnd   ? "e"
                                                                              : "?";
        seen.push_back(std::string(kind) + " " + e.name + " " + std::to_string(e.value));
    }
    EXPECT_THAT(seen, ElementsAre("C queued -3", "C bytes 1099511627776", "b frame 42", "e frame 42"));
}

// The events of a JSON trace file as sorted-key JSON without their time, one a line.
std::vector<std::string> eventsWithoutTime(const std::string& file) {
    static const char kScript[] = R"(
import json, sys
for e in json.load(open(sys.argv[1])):
    assert isinstance(e['ts'], int)
    del e['ts']
    print(json.dumps(e, sort_keys=True, separators=(',', ':')))
)";
    const camres_test::RunResult r = camres_test::run({CAMRES_PYTHON3, "-c", kScript, file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

TEST(TraceEventsTest, JsonFileNamesProcessAndThreadsAndHoldsCountersAsyncSectionsAndFlows) {
    camres_test::ScratchDir dir;
    hwhost::Settings saved = hwhost::settings();
    hwhost::Settings s = saved;
    s.traceFile = dir / "events.json";
    hwhost::setSettings(s);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        hwhost::setTraceTags(ATRACE_TAG_CAMERA);
        bool ok = true;
        {
            ATRACE_NAME("main section");
            ATRACE_INT("queued", 3);
            // A call sent from inside a section carries a flow; the runtime numbers them.
            const int32_t first = hwhost::trace_detail::startCallFlow();
            const int32_t second = hwhost::trace_detail::startCallFlow();
            ok = ok && first == 1 && second == 2;
        }
        ok = ok && hwhost::trace_detail::startCallFlow() == 0;  // no section open: no flow
        std::thread worker([] {
            pthread_setname_np(pthread_self(), "camres-worker");
            ATRACE_ASYNC_BEGIN("frame", 42);
            ATRACE_ASYNC_END("frame", 42);
        });
        worker.join();
        std::thread binder([] {
            hwhost::setTraceThreadName("HwBinder:1234567_12");  // longer than a kernel name
            // A served call's flow ends in the first section the thread opens, and only there.
            const hwhost::IncomingFlowScope flow(77, 5);
            ATRACE_NAME("served");
            ATRACE_NAME("nested");
        });
        binder.join();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    hwhost::setSettings(saved);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string pid = std::to_string(child);
    const std::vector<std::string> events = eventsWithoutTime(hwhost::traceFileForProcess(dir / "events.json", child));
    ASSERT_EQ(events.size(), 16u) << ::testing::PrintToString(events);
    const std::string main = "\"pid\":" + pid + ",\"tid\":" + pid;
    const auto flowStart = [&](int n) {
        return "{\"cat\":\"hwbinder\",\"id\":" + std::to_string(hwhost::trace_detail::flowId(child, n)) +
               ",\"name\":\"binder transaction\",\"ph\":\"s\"," + main + "}";
    };
    EXPECT_EQ(events[0], "{\"args\":{\"name\":\"trace_test\"},\"name\":\"process_name\",\"ph\":\"M\"," + main + "}");
    EXPECT_EQ(events[1], "{\"args\":{\"name\":\"trace_test\"},\"name\":\"thread_name\",\"ph\":\"M\"," + main + "}");
    EXPECT_EQ(events[2], "{\"name\":\"main section\",\"ph\":\"B\"," + main + "}");
    EXPECT_EQ(events[3], "{\"args\":{\"value\":3},\"name\":\"queued\",\"ph\":\"C\"," + main + "}");
    EXPECT_EQ(events[4], flowStart(1));
    EXPECT_EQ(events[5], flowStart(2));
    EXPECT_EQ(events[6], "{\"ph\":\"E\"," + main + "}");
    // The worker, under the name its program gave it.
    EXPECT_THAT(events[7], ::testing::MatchesRegex(
                               "\\{\"args\":\\{\"name\":\"camres-worker\"\\},\"name\":\"thread_name\",\"ph\":\"M\","
                               "\"pid\":" + pid + ",\"tid\":[0-9]+\\}"));
    EXPECT_THAT(events[8], ::testing::StartsWith("{\"cat\":\"async\",\"id2\":{\"local\":\"0x2a\"},\"name\":\"frame\",\"ph\":\"b\""));
    EXPECT_THAT(events[9], ::testing::StartsWith("{\"cat\":\"async\",\"id2\":{\"local\":\"0x2a\"},\"name\":\"frame\",\"ph\":\"e\""));
    // The binder thread, by its whole runtime name; the flow's end is bound to its first section.
    EXPECT_THAT(events[10], ::testing::StartsWith("{\"args\":{\"name\":\"HwBinder:1234567_12\"},\"name\":\"thread_name\""));
    EXPECT_THAT(events[11], ::testing::StartsWith("{\"name\":\"served\",\"ph\":\"B\""));
    EXPECT_THAT(events[12], ::testing::StartsWith("{\"bp\":\"e\",\"cat\":\"hwbinder\",\"id\":" +
                                                  std::to_string(hwhost::trace_detail::flowId(77, 5)) +
                                                  ",\"name\":\"binder transaction\",\"ph\":\"f\""));
    EXPECT_THAT(events[13], ::testing::StartsWith("{\"name\":\"nested\",\"ph\":\"B\""));
    EXPECT_THAT(events[14], ::testing::StartsWith("{\"ph\":\"E\""));
    EXPECT_THAT(events[15], ::testing::StartsWith("{\"ph\":\"E\""));
}

// A flow number from the wire only links trace events; one that is not a positive number is
// no flow at all.
TEST(TraceEventsTest, FlowIdsAreTheClientPidAndItsNumberAndStayExactAsJsonNumbers) {
    EXPECT_EQ(hwhost::trace_detail::flowId(1, 1), (uint64_t{1} << 31) + 1);
    // The largest pid the kernel gives (below its limit of 2^22) and the largest number.
    EXPECT_LT(hwhost::trace_detail::flowId(4194303, hwhost::trace_detail::kMaxFlowNumber), uint64_t{1} << 53);
    EXPECT_NE(hwhost::trace_detail::flowId(2, 1), hwhost::trace_detail::flowId(1, 2));
}

}  // namespace
