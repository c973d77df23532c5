// The idioms whose behaviour matters beyond compiling: thread lifetime, container bounds,
// descriptor ownership, fatal checks and the log guards.
#define LOG_TAG "idioms-behaviour"
// Checks the idioms at their edges: threads that refuse to start or lose their owner, indexes and
// keys that do not exist, descriptors that change owner, and checks that fail. Worker exposes its
// round count and a flag that outlives it, so a test can watch a thread it no longer holds. Fatal
// cases run in the child processes of death tests. The log test catches standard error with
// stderrOf while it changes the process-wide log settings, which it puts back afterwards.
#define LOG_NDEBUG 0  // ALOG_ASSERT in force, as in a device debug build

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/Log.h>
#include <hwhost/Settings.h>
#include <log/log.h>
#include <unistd.h>
#include <utils/KeyedVector.h>
#include <utils/Thread.h>
#include <utils/Vector.h>

#include <atomic>
#include <cstring>
#include <string>

#include "TempRuntimeDir.h"

namespace {

using ::android::sp;
using ::android::wp;

// Counts its rounds; it can be told to stop in readyToRun or to hold every round until let go.
class Worker : public ::android::Thread {
  public:
    explicit Worker(::android::status_t ready = ::android::OK) : mReady(ready) {}
    // The flag is held through a shared_ptr, so a test with its own copy can read it after the
    // object is gone.
    ~Worker() override { destroyed->store(true); }
    std::atomic<int> rounds{0};
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
    ::android::status_t joinFromInside = ::android::OK;

  private:
    ::android::status_t readyToRun() override { return mReady; }
    // The first round tries to join its own thread and keeps the answer for the test. Each round
    // returns true, so the loop ends only from outside: by an exit request or by the last owner
    // letting go.
    bool threadLoop() override {
        if (rounds.fetch_add(1) == 0) joinFromInside = join();
        usleep(200);
        return true;
    }
    // A value other than OK stops the thread in readyToRun, before its first round.
    const ::android::status_t mReady;
};

TEST(ThreadIdiomTest, RunsRoundsUntilAskedToExitAndJoinSaysHowItEnded) {
    sp<Worker> worker = new Worker();
    ASSERT_EQ(worker->run("worker"), ::android::OK);
    EXPECT_EQ(worker->run("again"), ::android::INVALID_OPERATION);  // already running
    while (worker->rounds.load() < 3) usleep(100);
    // Asks for the exit and joins in one call. The plain field joinFromInside may be read after
    // it, because the join orders the worker's write before the read.
    EXPECT_EQ(worker->requestExitAndWait(), ::android::OK);
    EXPECT_FALSE(worker->isRunning());
    EXPECT_EQ(worker->getTid(), -1);
    EXPECT_EQ(worker->joinFromInside, ::android::WOULD_BLOCK);  // a thread cannot join itself
    const int after = worker->rounds.load();
    // Ten times the 200 microseconds a round sleeps, so a loop still running would have moved the
    // count.
    usleep(2000);
    EXPECT_EQ(worker->rounds.load(), after);  // no round after the join returned

    // It can be run again once it has ended.
    ASSERT_EQ(worker->run("worker-again"), ::android::OK);
    EXPECT_EQ(worker->requestExitAndWait(), ::android::OK);

    sp<Worker> refused = new Worker(::android::NO_INIT);
    // run reports only that the thread was started, so it returns OK here; the refusal from
    // readyToRun comes out of join.
    ASSERT_EQ(refused->run("refused"), ::android::OK);
    EXPECT_EQ(refused->join(), ::android::NO_INIT);
    EXPECT_EQ(refused->rounds.load(), 0);
}

TEST(ThreadIdiomTest, DroppingTheLastReferenceEndsTheLoopAndFreesTheObject) {
    sp<Worker> worker = new Worker();
    // Copied now, because the member cannot be reached once worker is cleared.
    const std::shared_ptr<std::atomic<bool>> destroyed = worker->destroyed;
    ASSERT_EQ(worker->run("orphan"), ::android::OK);
    while (worker->rounds.load() < 2) usleep(100);
    // The loop has done at least two rounds and was not asked to stop. Letting go of this
    // reference is the only signal it gets.
    worker.clear();
    for (int i = 0; i < 20000 && !destroyed->load(); ++i) usleep(500);  // 10 s at most
    EXPECT_TRUE(destroyed->load()) << "a thread whose owner let go kept running";
}

TEST(VectorIdiomTest, IndexesShiftAsItemsComeAndGoAndBadIndexesAreRefused) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // the runtime has threads
    ::android::Vector<std::string> v;
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(v.add("b"), 0);
    EXPECT_EQ(v.add("c"), 1);
    // Goes in front of b and c, which move up to 1 and 2.
    EXPECT_EQ(v.insertAt("a", 0), 0);
    // With three items, index 3 would append; 4 would leave a gap and is refused.
    EXPECT_EQ(v.insertAt("x", 4), ::android::BAD_INDEX);
    // Three items from index 1 would reach index 3, one past the last, so the whole request is
    // refused.
    EXPECT_EQ(v.removeItemsAt(1, 3), ::android::BAD_INDEX);  // past the end: nothing removed
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0] + v[1] + v.top(), "abc");
    // Returns the index it removed; c then moves down from 2 to 1.
    EXPECT_EQ(v.removeAt(1), 1);
    EXPECT_EQ(std::string(v.itemAt(1)), "c");
    ::android::Vector<std::string> empty;
    // An empty vector has no last item, so top is fatal rather than returning an error.
    EXPECT_DEATH(empty.top(), "out of range");
    EXPECT_DEATH(v.itemAt(2), "itemAt: index 2 out of range \\(size 2\\)");
}

TEST(VectorIdiomTest, KeyedVectorKeepsKeysSortedAndAnAbsentKeyIsNotFound) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // the runtime has threads
    ::android::KeyedVector<int, std::string> kv;
    // add returns the place in key order: 30 is alone at 0, 10 goes before it at 0, and 20 lands
    // between them at 1.
    EXPECT_EQ(kv.add(30, "c"), 0);
    EXPECT_EQ(kv.add(10, "a"), 0);
    EXPECT_EQ(kv.add(20, "b"), 1);
    EXPECT_EQ(kv.add(10, "A"), 0);  // a key already there keeps its place, takes the value
    ASSERT_EQ(kv.size(), 3u);
    EXPECT_EQ(kv.keyAt(0) + kv.keyAt(1) + kv.keyAt(2), 60);
    // valueFor takes a key, while valueAt and the brackets take an index. The capital A shows that
    // the second add of 10 replaced the value.
    EXPECT_EQ(kv.valueFor(10) + kv.valueAt(1) + kv[2], "Abc");
    EXPECT_EQ(kv.indexOfKey(15), ::android::NAME_NOT_FOUND);
    EXPECT_EQ(kv.removeItem(15), ::android::NAME_NOT_FOUND);
    // 20 sat at index 1, and 30 moves down into its place.
    EXPECT_EQ(kv.removeItem(20), 1);
    EXPECT_EQ(kv.indexOfKey(30), 1);
    // Without a default to return, asking for the value of an absent key is fatal; indexOfKey is
    // the way to ask first.
    EXPECT_DEATH(kv.valueFor(99), "no such key");

    ::android::DefaultKeyedVector<std::string, int> counts(-1);
    // The constructor's -1 is what valueFor gives for an absent key, where a plain KeyedVector
    // would end the process.
    counts.add("seen", 3);
    EXPECT_EQ(counts.valueFor("seen"), 3);
    EXPECT_EQ(counts.valueFor("unseen"), -1);
}

TEST(NativeHandleIdiomTest, StorageHoldsAHandleOfTheCountsItWasDeclaredFor) {
    NATIVE_HANDLE_DECLARE_STORAGE(storage, 3, 2);
    static_assert(sizeof(storage) == sizeof(native_handle_t) + 5 * sizeof(int), "room for 3 fds and 2 ints");
    // Fills the storage with a non-zero pattern, so the zeros found below must have been written
    // by native_handle_init.
    std::memset(storage, 0x5a, sizeof(storage));
    native_handle_t* h = native_handle_init(storage, 3, 2);
    // The handle is built in place: its address is the storage's own, and nothing is allocated.
    ASSERT_EQ(static_cast<void*>(h), static_cast<void*>(storage));
    EXPECT_EQ(h->version, static_cast<int>(sizeof(native_handle_t)));
    EXPECT_EQ(h->numFds, 3);
    EXPECT_EQ(h->numInts, 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h->data[i], 0) << i;  // no stale bytes read as descriptors
    // Counts below zero or above the limit, and null storage, give nullptr.
    EXPECT_EQ(native_handle_init(storage, -1, 0), nullptr);
    EXPECT_EQ(native_handle_init(storage, 0, NATIVE_HANDLE_MAX_INTS + 1), nullptr);
    EXPECT_EQ(native_handle_init(nullptr, 0, 0), nullptr);
    EXPECT_EQ(native_handle_init(storage + 1, 0, 0), nullptr);  // misaligned
}

// F_GETFD changes nothing on an open descriptor and fails on a closed number, so it serves as a
// probe.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFdIdiomTest, ClosesOnceAndMovesOwnership) {
    int raw = -1;
    {
        android::base::unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = fd.get();
        ASSERT_TRUE(fd.ok());
        android::base::unique_fd other;
        // The move empties fd, so only other will close the descriptor.
        other = std::move(fd);
        EXPECT_FALSE(fd.ok());
        EXPECT_EQ(other, raw);
        other.reset(other.get());  // the same descriptor: kept, not closed
        EXPECT_TRUE(isOpen(raw));
        android::base::unique_fd moved(std::move(other));
        // A descriptor opened now may reuse `raw` once it is closed: none is, yet.
        EXPECT_TRUE(isOpen(raw));
        // Both objects were moved from; if either still held the number, its reset would close
        // what moved owns.
        fd.reset();  // empty: closes nothing
        other.reset();
        EXPECT_TRUE(isOpen(raw));
    }
    // moved was the last owner, and leaving the block closed the descriptor.
    EXPECT_FALSE(isOpen(raw));

    android::base::unique_fd kept(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // release gives up the descriptor without closing it. The reset below has nothing to close,
    // and the test must close it itself.
    const int released = kept.release();
    kept.reset();
    EXPECT_TRUE(isOpen(released));
    close(released);

    android::base::unique_fd readEnd, writeEnd;
    ASSERT_TRUE(android::base::Pipe(&readEnd, &writeEnd));
    EXPECT_EQ(write(writeEnd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(readEnd, &c, 1), 1);
    // Nothing here set the flag, so Pipe itself makes its ends close on exec.
    EXPECT_NE(fcntl(readEnd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(BaseHelpersIdiomTest, StringPrintfFormatsAnyLengthAndAppends) {
    EXPECT_EQ(android::base::StringPrintf("%s=%d", "n", -3), "n=-3");
    // The result is 5002 characters long, so formatting into a small fixed buffer would cut it
    // short.
    const std::string big(5000, 'q');
    EXPECT_EQ(android::base::StringPrintf("<%s>", big.c_str()), "<" + big + ">");
    std::string s = "a";
    // Adds "b007" behind the text already there.
    android::base::StringAppendF(&s, "%c%03d", 'b', 7);
    EXPECT_EQ(s, "ab007");
    EXPECT_EQ(android::base::StringPrintf("%s", ""), "");
}

TEST(BaseHelpersIdiomTest, PropertyHelpersReadDefaultsBoundsAndRefusals) {
    camres_test::TempRuntimeDir dir;
    using android::base::GetBoolProperty;
    using android::base::GetIntProperty;
    using android::base::GetProperty;
    using android::base::GetUintProperty;
    using android::base::SetProperty;
    EXPECT_EQ(GetProperty("camres.b.mode", "dflt"), "dflt");
    ASSERT_TRUE(SetProperty("camres.b.mode", "yes"));
    EXPECT_EQ(GetProperty("camres.b.mode", "dflt"), "yes");
    EXPECT_TRUE(GetBoolProperty("camres.b.mode", false));
    EXPECT_FALSE(GetBoolProperty("camres.b.unset", false));
    ASSERT_TRUE(SetProperty("camres.b.n", "0x20"));
    // The 0x prefix is read as hexadecimal, so 0x20 is 32. That fits the uint8_t read below but is
    // one above the limit of 31 in the next line.
    EXPECT_EQ(GetIntProperty<int>("camres.b.n", -1), 32);
    EXPECT_EQ(GetIntProperty<int>("camres.b.n", -1, 0, 31), -1);  // out of the bounds given
    EXPECT_EQ(GetUintProperty<uint8_t>("camres.b.n", 9), 32u);
    ASSERT_TRUE(SetProperty("camres.b.n", "-5"));
    // -5 has no unsigned value, so the default 9 comes back.
    EXPECT_EQ(GetUintProperty<uint32_t>("camres.b.n", 9), 9u);
    // The mode holds "yes", which is not a number, so the default 4 is returned.
    EXPECT_EQ(GetIntProperty<int64_t>("camres.b.mode", 4), 4);
    // Cleared first, so the EINVAL below can only come from the refused call.
    errno = 0;
    EXPECT_FALSE(SetProperty("no/slash", "x"));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(SetProperty("camres.b.mode", ""));  // removes it
    EXPECT_EQ(GetProperty("camres.b.mode", "gone"), "gone");
}

TEST(FatalIdiomTest, FailedChecksAndAssertsEndTheProcessSayingWhat) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // the runtime has threads
    const int three = 3;
    // The pattern asks for severity F, the tag from LOG_TAG, the condition as written and the
    // streamed text after it.
    EXPECT_DEATH(CHECK(three == 4) << "extra " << 1, "F idioms-behaviour: .*Check failed: three == 4 extra 1");
    // CHECK_EQ also prints the value of each side, which a plain CHECK does not know.
    EXPECT_DEATH(CHECK_EQ(three, 4), "Check failed: three == 4 \\(three=3, 4=4\\)");
    EXPECT_DEATH(LOG(FATAL) << "gave up", "IdiomBehaviourTest.cpp:[0-9]+\\] gave up");
    EXPECT_DEATH(ALOG_ASSERT(three == 2, "three is %d", three), "idioms-behaviour: three is 3");
    EXPECT_DEATH(LOG_FATAL_IF(three > 2, "too big: %d", three), "too big: 3");
    // These hold, so they run in the test process itself and must let it carry on.
    CHECK(three == 3);
    CHECK_LT(three, 4) << "never shown";
    ALOG_ASSERT(three == 3, "not taken");
}

// Standard error into a pipe for the statements of `body`.
template <typename Body>
std::string stderrOf(Body body) {
    int fds[2];
    // Nobody reads the pipe while body runs, so a blocking write to a full pipe would hang;
    // O_NONBLOCK makes it fail instead.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "";
    // Pushes out earlier text, so it does not end up in the pipe.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    body();
    // Must come before standard error is put back, or late lines would miss the pipe.
    hwhost::flushLog();  // lines are written by the log's writer thread
    dup2(saved, STDERR_FILENO);
    close(saved);
    // With this and the dup2 above, both write ends held here are gone, so read can report the end
    // of the pipe with 0.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(LogIdiomTest, GuardsAndStreamLinesFollowTheLevelAndErrorsAreNamed) {
    // The settings hold for the whole process, so they are kept here and put back after the two
    // runs.
    const hwhost::Settings saved = hwhost::settings();
    hwhost::Settings s = saved;
    int built = 0;
    const auto logSome = [&] {
        // Each guard adds one to built if its level is on: nothing at INFO, two at VERBOSE.
        IF_ALOGV() { ++built; }
        IF_ALOGD() { ++built; }
        LOG(DEBUG) << "debug " << 1;
        LOG(INFO) << "info " << 2;
        // Set directly before PLOG, which turns the current errno into "Permission denied".
        errno = EACCES;
        PLOG(ERROR) << "open x";
        // built is not negative, so the else branch runs. LOG has to act as a single statement
        // here, or the else could bind to an if inside the macro.
        if (built < 0) LOG(ERROR) << "not taken";
        else LOG(WARNING) << "else taken";
        android_errorWriteLog(0x534e4554, "bug-1");
    };
    s.logLevel = ANDROID_LOG_INFO;
    hwhost::setSettings(s);
    const std::string atInfo = stderrOf(logSome);
    EXPECT_EQ(built, 0);
    s.logLevel = ANDROID_LOG_VERBOSE;
    hwhost::setSettings(s);
    const std::string atVerbose = stderrOf(logSome);
    EXPECT_EQ(built, 2);
    hwhost::setSettings(saved);

    // The debug line is held back at INFO and shown at VERBOSE.
    EXPECT_THAT(atInfo, ::testing::Not(::testing::HasSubstr("debug 1")));
    EXPECT_THAT(atVerbose, ::testing::HasSubstr(" D idioms-behaviour: debug 1\n"));
    // Lines of level INFO and above must appear in both runs.
    for (const std::string& text : {atInfo, atVerbose}) {
        EXPECT_THAT(text, ::testing::HasSubstr(" I idioms-behaviour: info 2\n"));
        EXPECT_THAT(text, ::testing::HasSubstr(" E idioms-behaviour: open x: Permission denied\n"));
        EXPECT_THAT(text, ::testing::HasSubstr(" W idioms-behaviour: else taken\n"));
        EXPECT_THAT(text, ::testing::HasSubstr(" W errorWriteLog: event 0x534e4554: bug-1\n"));
    }
    // A null text is refused with an error code instead of being logged.
    EXPECT_EQ(android_errorWriteLog(1, nullptr), -EINVAL);
}

}  // namespace
