// Trace markers, the sysprop change notice and the fatal log.
#include <cutils/trace.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <log/log.h>
#include <utils/misc.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Checks process-wide facilities: trace tags and recording, system property callbacks, the fatal
// log, and reading settings in a forked child. Much of the state is global and outlives a test, so
// the tests reset tags, counters and callbacks themselves. Work on other threads is joined before
// its results are compared, which makes the expected order exact.
TEST(TraceTest, TagsChangeAtRunTimeAndRecorderSeesSectionsWithThreads) {
    hwhost::setTraceTags(0);
    EXPECT_EQ(atrace_get_enabled_tags() & ATRACE_TAG_HAL, 0u);
    hwhost::setTraceTags(ATRACE_TAG_HAL);
    EXPECT_NE(atrace_get_enabled_tags() & ATRACE_TAG_HAL, 0u);

    hwhost::TraceRecorder recorder;
    atrace_begin_body("outer");
    // Joining inside the outer section fixes the order of events: begin outer, begin other, end
    // other, end outer. The end events are therefore matched by thread id.
    std::thread([] {
        atrace_begin_body("other thread");
        atrace_end_body();
    }).join();
    atrace_end_body();

    auto events = recorder.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, hwhost::TraceEvent::Kind::kBegin);
    EXPECT_EQ(events[0].name, "outer");
    EXPECT_EQ(events[1].name, "other thread");
    EXPECT_NE(events[0].tid, events[1].tid);
    EXPECT_EQ(events[2].tid, events[1].tid);
    EXPECT_EQ(events[3].kind, hwhost::TraceEvent::Kind::kEnd);
    EXPECT_EQ(events[3].tid, events[0].tid);
    hwhost::setTraceTags(0);
}

TEST(TraceTest, NothingIsRecordedAfterRecorderGoes) {
    {
        hwhost::TraceRecorder recorder;
        atrace_begin_body("seen");
        atrace_end_body();
        EXPECT_EQ(recorder.events().size(), 2u);
    }
    // A new recorder starts empty, so the two events seen by the earlier one do not carry over.
    hwhost::TraceRecorder later;
    EXPECT_TRUE(later.events().empty());
}

int gCalls = 0;
std::string gOrder;
void first() {
    ++gCalls;
    gOrder += "first ";
}
void second() {
    ++gCalls;
    gOrder += "second ";
}

TEST(SyspropTest, ReportRunsEachRegisteredCallbackOnceByPriority) {
    gCalls = 0;
    gOrder.clear();
    android::add_sysprop_change_callback(second, 1);
    android::add_sysprop_change_callback(first, 5);
    android::add_sysprop_change_callback(first, 5);  // duplicate ignored
    android::report_sysprop_change();
    // Three registrations give two calls, and the callback with priority 5 runs before the one
    // with 1, although it was added later.
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(gOrder, "first second ");
    android::remove_sysprop_change_callback(first);
    android::remove_sysprop_change_callback(second);
    android::report_sysprop_change();
    EXPECT_EQ(gCalls, 2);
}

TEST(LogDeathTest, AssertPrintsTagAndMessageThenAborts) {
    EXPECT_DEATH(__android_log_assert(nullptr, "SomeTag", "value %d is bad", 42), "SomeTag: value 42 is bad");
}

// A child forked while another thread holds the settings lock can still read its settings.
TEST(SettingsTest, ForkedChildReadsSettingsWhileAnotherThreadWritesThem) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork of a threaded process is not supported under the thread sanitizer";
#endif
    const hwhost::Settings original = hwhost::settings();
    std::atomic<bool> stop{false};
    // Writes back the same values again and again, keeping the lock busy without changing what
    // later tests see.
    std::thread writer([&] {
        while (!stop.load()) hwhost::setSettings(original);
    });
    int hung = 0;
    for (int i = 0; i < 200; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);  // a child stuck on an inherited lock dies instead of hanging the test
            (void)hwhost::settings();
            // Leaves without running exit handlers or the rest of the test in the child.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by the alarm did not exit normally, so it counts as hung.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++hung;
            // Each hung child costs five seconds, so one is enough.
            break;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(hung, 0) << "children deadlocked on the settings lock";
}

}  // namespace
