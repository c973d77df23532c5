// Device idioms: the device-style service and client run against each other, and the idioms
// they use checked one by one in this process (which has its own LOG_TAG and ATRACE_TAG).
#define LOG_TAG "idioms-test"
// Defined ahead of the includes so that the trace macros expand with it in this file. The trace
// test depends on this: the same macros count as enabled under the camera tag and as disabled
// under the HAL tag.
#define ATRACE_TAG ATRACE_TAG_CAMERA

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LegacySupport.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Log.h>
#include <hwhost/Settings.h>
#include <hwhost/Trace.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcFiles.h"
#include "TempRuntimeDir.h"

// Program copies this process's environment from here for the programs it starts.
extern char** environ;

namespace {

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Status;
using ::testing::HasSubstr;
using ::testing::Not;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Standard error of this process goes to a file while the capture lives.
class StderrCapture {
  public:
    // The temporary file is unlinked as soon as it is open, so nothing is left on disk even if a
    // test ends early; its content stays reachable through mFd. The old stderr is duplicated
    // before dup2 replaces it, since that copy is the way back.
    StderrCapture() {
        char path[] = "/tmp/idioms-stderr-XXXXXX";
        mFd = mkstemp(path);
        unlink(path);
        mSaved = dup(STDERR_FILENO);
        dup2(mFd, STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }
    // Restores stderr and returns what was written meanwhile.
    std::string text() {
        // The flush has to come before restore(): a line still queued at that point would go to
        // the real stderr and be missing from the returned text.
        hwhost::flushLog();  // lines are written by the log's writer thread
        restore();
        // The end offset gives the size to read, and pread starts at offset 0 whatever the shared
        // file position is, so no seek back is needed.
        std::string out(static_cast<size_t>(lseek(mFd, 0, SEEK_END)), '\0');
        const ssize_t n = pread(mFd, out.data(), out.size(), 0);
        // A short read trims the string to what was read; a failed one gives an empty string.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

  private:
    void restore() {
        // A negative mSaved means stderr is already back, so the destructor does nothing after
        // text() has run.
        if (mSaved < 0) return;
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
        mSaved = -1;
    }
    // Stays open after restore(), because text() reads the file once stderr has been put back.
    int mFd = -1;
    // Duplicate of the original stderr, or -1 once it has been restored.
    int mSaved = -1;
};

// Splits at newlines and drops them. A final newline adds no empty last entry: "a\nb\n" gives two
// lines, and an empty text gives none. The line counts in the log tests rest on this.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "MM-DD HH:MM:SS.mmm <pid> <tid> <level> <tag>: <message>"
const std::regex kLogLine(
    R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +(\d+) ([VDIWEF]) ([^ ]*): (.*)$)");

// Changes a copy of the current settings and writes the whole copy back, so the other settings
// keep their values.
void setLogLevel(int level) {
    hwhost::Settings s = hwhost::settings();
    s.logLevel = level;
    hwhost::setSettings(s);
}

TEST(DeviceLogTest, LineCarriesTimeLevelTagPidAndTidAndLowerLevelsAreDropped) {
    // The level is shared by the whole process, so it is put back right after the capture and
    // before the first ASSERT, which would leave the function early and keep later tests silent.
    const int saved = hwhost::settings().logLevel;
    StderrCapture capture;
    setLogLevel(ANDROID_LOG_DEBUG);
    ALOGV("verbose %d", 1);
    ALOGD("debug %d", 2);
    ALOGI("info %s", "three");
    setLogLevel(ANDROID_LOG_ERROR);
    ALOGW("warn dropped");
    ALOGE("error %d\n", 5);  // a trailing newline is not doubled
    ALOGE_IF(false, "not taken");
    setLogLevel(ANDROID_LOG_SILENT);
    ALOGE("silent");
    // Three lines are left of the seven calls: verbose is below DEBUG, the warning is below ERROR,
    // the conditional one has a false condition, and the last is logged at SILENT.
    const std::vector<std::string> lines = linesOf(capture.text());
    setLogLevel(saved);

    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    const char* expected[][2] = {{"D", "debug 2"}, {"I", "info three"}, {"E", "error 5"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, kLogLine)) << lines[i];
        EXPECT_EQ(m[1], std::to_string(getpid()));
        // Lines are written by another thread, so this checks that the tid is that of the thread
        // which called the macro, here the test's own.
        EXPECT_EQ(m[2], std::to_string(syscall(SYS_gettid)));
        EXPECT_EQ(m[3], expected[i][0]);
        EXPECT_EQ(m[4], "idioms-test");
        EXPECT_EQ(m[5], expected[i][1]);
    }
}

TEST(DeviceLogTest, LinesOfConcurrentThreadsNeverInterleave) {
    const int saved = hwhost::settings().logLevel;
    setLogLevel(ANDROID_LOG_INFO);
    StderrCapture capture;
    // Long lines make a mix-up visible: a line broken into by another would either fail the log
    // pattern or no longer hold one digit followed by exactly 1500 x's. Four threads with 25 lines
    // each give the 100 lines expected below.
    const std::string payload(1500, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&payload, t] {
            for (int i = 0; i < 25; ++i) ALOGI("%d %s", t, payload.c_str());
        });
    }
    // All threads are joined before text() flushes, so every line has been handed to the log by
    // then.
    for (std::thread& t : threads) t.join();
    const std::vector<std::string> lines = linesOf(capture.text());
    setLogLevel(saved);
    ASSERT_EQ(lines.size(), 100u);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLogLine));
        EXPECT_THAT(m[5].str(), ::testing::MatchesRegex("[0-3] x{1500}"));
    }
}

// The section lasts until the function returns, so one call under an enabled tag yields "B
// tracedFunction" and then "E".
void tracedFunction() { ATRACE_CALL(); }

TEST(DeviceTraceTest, MacrosAddSectionsUnderTheFilesTagToTheRuntimesTraces) {
    // Made before the first section, so that the recorder is in place when the traced code runs.
    hwhost::TraceRecorder recorder;
    hwhost::setTraceTags(ATRACE_TAG_CAMERA);
    EXPECT_TRUE(ATRACE_ENABLED());
    tracedFunction();
    {
        // Both named sections stay open until the closing brace. The manual one is opened and
        // ended inside them, which is why the expected list finishes with three ends: manual,
        // inner, outer.
        ATRACE_NAME("outer");
        ATRACE_NAME("inner");  // two in one scope
        ATRACE_BEGIN("manual");
        ATRACE_END();
    }
    hwhost::setTraceTags(ATRACE_TAG_HAL);  // another tag than this file's
    EXPECT_FALSE(ATRACE_ENABLED());
    // Runs with this file's tag off, so it must add nothing; a second "B tracedFunction" would
    // make the list below fail.
    tracedFunction();
    hwhost::setTraceTags(0);

    std::vector<std::string> seen;
    for (const hwhost::TraceEvent& e : recorder.events()) {
        // An end is recorded here without a name; the nesting order tells which section it closes.
        seen.push_back(e.kind == hwhost::TraceEvent::Kind::kBegin ? "B " + e.name : "E");
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("B tracedFunction", "E", "B outer", "B inner",
                                             "B manual", "E", "E", "E"));
}

// Properties: each case gets its own runtime directory, so its own file.
class PropertiesTest : public ::testing::Test {
  protected:
    camres_test::TempRuntimeDir mDir;
};

TEST_F(PropertiesTest, ValueSetIsReadBackAndUnsetOrEmptyGivesTheDefault) {
    char value[PROPERTY_VALUE_MAX];
    // The result is the length of what was put into the buffer, default included: "fallback" has 8
    // characters, and a null default leaves an empty string and gives 0.
    EXPECT_EQ(property_get("camres.test.mode", value, "fallback"), 8);
    EXPECT_STREQ(value, "fallback");
    EXPECT_EQ(property_get("camres.test.mode", value, nullptr), 0);
    EXPECT_STREQ(value, "");

    ASSERT_EQ(property_set("camres.test.mode", "fast"), 0);
    ASSERT_EQ(property_set("camres.test.other", "1"), 0);
    EXPECT_EQ(property_get("camres.test.mode", value, "fallback"), 4);
    EXPECT_STREQ(value, "fast");
    EXPECT_EQ(property_get_bool("camres.test.other", 0), 1);
    // The property is set, but "fast" is not a number, so the integer getter falls back to the
    // default -7.
    EXPECT_EQ(property_get_int32("camres.test.mode", -7), -7);

    ASSERT_EQ(property_set("camres.test.mode", ""), 0);  // removes it
    EXPECT_EQ(property_get("camres.test.mode", value, "fallback"), 8);
    // Removing one key must leave the others in the file: this one still holds "1", of length 1.
    EXPECT_EQ(property_get("camres.test.other", value, "fallback"), 1);

    // A long default is cut to what a value may hold.
    const std::string longDefault(200, 'd');
    // The returned length is that of the cut text, one less than the buffer size because the
    // terminating null takes the last place.
    EXPECT_EQ(property_get("camres.test.mode", value, longDefault.c_str()), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(value), longDefault.substr(0, PROPERTY_VALUE_MAX - 1));
}

TEST_F(PropertiesTest, KeysAndValuesOutsideTheDeviceBoundsAreRefused) {
    // The longest strings that still fit, as the MAX constants count the terminating null. The
    // table pairs each with a version one character longer, so both sides of the limit are
    // checked.
    const std::string longestKey(PROPERTY_KEY_MAX - 1, 'k');
    const std::string longestValue(PROPERTY_VALUE_MAX - 1, 'v');
    struct Case {
        std::string key;
        std::string value;
        int expected;
    };
    const Case cases[] = {
        {longestKey, "ok", 0},
        {longestKey + "k", "ok", -EINVAL},
        {"camres.long", longestValue, 0},
        {"camres.toolong", longestValue + "v", -EINVAL},
        {"", "x", -EINVAL},
        {"../escape", "x", -EINVAL},
        {"a/b", "x", -EINVAL},
        {"key=value", "x", -EINVAL},
        {"camres.newline", "one\ntwo", -EINVAL},
        {"vendor.cam-1:mode@2_x", "ok", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        EXPECT_EQ(property_set(c.key.c_str(), c.value.c_str()), c.expected);
        char value[PROPERTY_VALUE_MAX];
        property_get(c.key.c_str(), value, "unset");
        // A refused set must also leave no trace: reading the same key then gives the default
        // "unset", while an accepted one gives back the exact value.
        EXPECT_EQ(std::string(value), c.expected == 0 ? c.value : "unset");
    }
    EXPECT_EQ(property_set(nullptr, "x"), -EINVAL);
    // Nothing but the properties file and its lock was made, and no staging file is left.
    std::vector<std::string> names;
    DIR* d = opendir(mDir.dir().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    EXPECT_THAT(names,
                ::testing::UnorderedElementsAre(".", "..", "tmp", "properties", "properties.lock"));
    DIR* t = opendir((mDir.dir() + "/tmp").c_str());
    ASSERT_NE(t, nullptr);
    // Counts the entries of the staging directory other than "." and "..". The refused sets above
    // are included in this check, so a failed call may not leave a half-written file either.
    size_t staged = 0;
    while (dirent* e = readdir(t))
        staged += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(t);
    EXPECT_EQ(staged, 0u);
}

// The threads write different keys, but all into the same store. If a setter read the file, added
// its key and wrote it back without excluding the others, keys set in between would vanish; the 80
// reads after the joins would show it.
TEST_F(PropertiesTest, ConcurrentSettersLoseNoKey) {
    constexpr int kThreads = 4;
    constexpr int kKeysEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeysEach; ++k) {
                const std::string key = "camres.t" + std::to_string(t) + "." + std::to_string(k);
                EXPECT_EQ(property_set(key.c_str(), std::to_string(k).c_str()), 0);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k) {
            const std::string key = "camres.t" + std::to_string(t) + "." + std::to_string(k);
            // Values run from 0 to 19, so the default -1 cannot be mistaken for a stored value.
            EXPECT_EQ(property_get_int32(key.c_str(), -1), k) << key;
        }
    }
}

// Only the owner can plant something in the runtime directory, but a FIFO there must still
// not hang every reader of a property.
TEST_F(PropertiesTest, FifoInPlaceOfTheFileGivesTheDefaultWithoutBlocking) {
    ASSERT_EQ(property_set("camres.test.mode", "fast"), 0);  // makes the directory and the file
    const std::string path = mDir.dir() + "/properties";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

    // The calls run in a thread of their own and answer through promises, so the test can put a
    // time limit on them instead of hanging with them.
    std::promise<std::pair<int, std::string>> got;
    std::future<std::pair<int, std::string>> answer = got.get_future();
    std::promise<int> set;
    std::future<int> setAnswer = set.get_future();
    std::thread caller([&] {
        char value[PROPERTY_VALUE_MAX];
        const int len = property_get("camres.test.mode", value, "fallback");
        got.set_value({len, value});
        set.set_value(property_set("camres.test.mode", "slow"));
    });
    // The second wait takes place only if the first succeeded. The result is kept rather than
    // asserted at once, because the thread has to be released and joined first.
    const bool returned = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                          setAnswer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A blocked reader is let go by a writer that comes and goes, so a failure does not hang.
    while (setAnswer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // With O_NONBLOCK this open fails when nobody is reading the FIFO and succeeds when a
        // reader is waiting. Closing it again gives that reader end of file, which lets its call
        // go on.
        const int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
        setAnswer.wait_for(std::chrono::milliseconds(10));
    }
    // Must precede the assertion: returning with a thread that is still joinable would terminate
    // the process.
    caller.join();
    ASSERT_TRUE(returned) << "a property call blocked on the FIFO";
    EXPECT_EQ(answer.get(), std::make_pair(8, std::string("fallback")));
    // A setter does not replace what it cannot read as the properties file.
    EXPECT_EQ(setAnswer.get(), -EIO);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The entry is still the FIFO, so the refused set neither replaced nor removed it.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Just a number to print: the test opens no descriptor for it and uses it for no I/O.
int nativeHandleFd() { return 3; }

TEST(DeviceToStringTest, ValueTypesRecordsAndStatusPrintReadably) {
    // Room for two descriptors and one integer: data[0] and data[1] are the descriptors and
    // data[2] is the integer, which gives "{fds: [3, 9], ints: [42]}" below.
    native_handle_t* nh = native_handle_create(2, 1);
    nh->data[0] = nativeHandleFd();
    nh->data[1] = 9;
    nh->data[2] = 42;
    hidl_handle handle(nh);  // refers, does not own
    // The empty braces zero the arrays and leave the handles null, so the fields not set here
    // print as 0 and null.
    HwCopybitParam param{};
    param.data[0] = 1;
    param.data[23] = 255;
    param.handle1 = nh;
    param.data2[1] = 2;
    HwJpegEncoderConfig config{};
    config.handle2 = nh;

    const std::string bytes24 =
        "[1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]";
    const std::string zeros24 =
        "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
    // Each pair holds the text produced and the text expected. The byte vector {65, 0} checks that
    // bytes print as numbers and not as characters, and the nested vector checks that an empty
    // inner one prints as "[]".
    const std::pair<std::string, std::string> cases[] = {
        {toString(hidl_string("cam")), "\"cam\""},
        {toString(hidl_handle()), "null"},
        {toString(handle), "{fds: [3, 9], ints: [42]}"},
        {toString(hidl_vec<int32_t>{-1, 2}), "[-1, 2]"},
        {toString(hidl_vec<uint8_t>{65, 0}), "[65, 0]"},
        {toString(hidl_vec<bool>{true, false}), "[true, false]"},
        {toString(hidl_vec<hidl_string>{"a", "b"}), "[\"a\", \"b\"]"},
        {toString(hidl_vec<hidl_vec<int8_t>>{{-3}, {}}), "[[-3], []]"},
        {toString(Status::ok()), "No error"},
        {toString(param), "{.data = " + bytes24 +
                              ", .handle1 = {fds: [3, 9], ints: [42]}, .data2 = [0, 2, 0, 0, 0, "
                              "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], .handle2 = null}"},
        {toString(config),
         "{.data = " + zeros24 + ", .handle1 = null, .handle2 = {fds: [3, 9], ints: [42]}}"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);

    const Status failed = Status::fromExceptionCode(Status::EX_NULL_POINTER, "no buffer");
    std::ostringstream os;
    os << failed;
    EXPECT_EQ(os.str(), failed.description());
    EXPECT_EQ(toString(failed), failed.description());
    EXPECT_THAT(os.str(), HasSubstr("no buffer"));
    // Frees the structure but does not close the descriptor numbers in it, which matters because 3
    // and 9 may belong to something else in this process. The hidl_handle objects above only refer
    // to it, so this is the one release.
    native_handle_delete(nh);
}

TEST(DeviceStringTest, String16AndString8ConvertUtf8AndReplaceMalformedInput) {
    // Malformed input turns into U+FFFD, so the way back is not the original: "a" followed by a
    // lone lead byte becomes "a" and one U+FFFD, which String8 writes as EF BF BD. The overlong
    // and surrogate forms give one replacement per byte, two and three. The camera sign is well
    // formed and takes two UTF-16 units.
    const struct {
        std::string utf8;
        std::u16string utf16;
        std::string back;  // what String8 of the String16 gives
    } cases[] = {
        {"plain", u"plain", "plain"},
        {"caf\xc3\xa9", u"caf\u00e9", "caf\xc3\xa9"},
        {"\xf0\x9f\x93\xb7", u"\U0001F4F7", "\xf0\x9f\x93\xb7"},    // a surrogate pair
        {"a\xc3", u"a\uFFFD", "a\xef\xbf\xbd"},                     // cut short
        {"\xc0\xaf", u"\uFFFD\uFFFD", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong '/'
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
    };
    for (const auto& c : cases) {
        // Uses the converted-back text as the label because it is valid UTF-8 even where the input
        // is not.
        SCOPED_TRACE(c.back);
        const android::String16 wide(c.utf8.c_str(), c.utf8.size());
        EXPECT_EQ(std::u16string(wide.c_str(), wide.size()), c.utf16);
        EXPECT_EQ(std::string(android::String8(wide).c_str()), c.back);
    }
    // A high surrogate with nothing after it has no UTF-8 form, so it too becomes U+FFFD. The
    // final 0 ends the string for the constructor that takes no length.
    const char16_t lone[] = {u'x', 0xD800, 0};
    EXPECT_STREQ(android::String8(lone).c_str(), "x\xef\xbf\xbd");

    android::String8 s = android::String8::format("%s=%d", "n", 5);
    s.appendFormat(" %s", std::string(300, 'y').c_str());
    // "n=5" has 3 characters and the appended text is a space and 300 y's, which makes 304. The
    // long append checks that formatting is not cut at some small buffer.
    EXPECT_EQ(s.size(), 4u + 300u);
    EXPECT_EQ(s.find("=5"), 1);
    EXPECT_EQ(s.find("zz"), -1);
    // A start position beyond the end is answered with "not found" rather than reading outside the
    // string.
    EXPECT_EQ(s.find("n", 500), -1);
}

TEST(DeviceConditionTest, WaitRelativeTimesOutAndSignalWakesTheWaiter) {
    android::Mutex lock;
    android::Condition cond;
    {
        android::Mutex::Autolock hold(lock);
        // The time is in nanoseconds, so this waits one millisecond; nothing signals the condition
        // yet.
        EXPECT_EQ(cond.waitRelative(lock, 1000000), android::TIMED_OUT);
        EXPECT_EQ(lock.tryLock(), -EBUSY);  // held again after the wait
    }
    bool ready = false;
    std::thread signaller([&] {
        android::Mutex::Autolock hold(lock);
        ready = true;
        cond.signal();
    });
    {
        // The flag, not the signal, decides. If the signaller ran first, ready is already true and
        // the wait is skipped, where a bare wait would miss the signal and block; a wake-up
        // without cause just checks the flag again.
        android::Mutex::Autolock hold(lock);
        while (!ready) ASSERT_EQ(cond.wait(lock), android::OK);
    }
    signaller.join();
}

class ServiceManagerIdiomsTest : public ::testing::Test {
  protected:
    camres_test::TempRuntimeDir mDir{0};
};

TEST_F(ServiceManagerIdiomsTest, GetServiceIsTheDefaultManagerAndOnlyByItsName) {
    using ::android::hidl::manager::V1_0::IServiceManager;
    const sp<IServiceManager> manager = IServiceManager::getService();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, ::android::hardware::defaultServiceManager());
    // Asking by the name "default" has to give the same object as asking with no name.
    EXPECT_EQ(IServiceManager::getService("default", true), manager);
    EXPECT_EQ(IServiceManager::getService("other"), nullptr);
}

TEST_F(ServiceManagerIdiomsTest, InterfacesEqualComparesLocalObjectsByIdentity) {
    using ::android::hardware::interfacesEqual;
    using ::android::hidl::base::V1_0::IBase;
    // The service manager serves merely as a convenient local object here; the comparison does not
    // depend on its interface. Two null pointers count as equal, a null and an object do not.
    const sp<IBase> a = ::android::hidl::manager::V1_0::IServiceManager::getService();
    ASSERT_NE(a, nullptr);
    const sp<IBase> same = a;
    EXPECT_TRUE(interfacesEqual(a, same));
    EXPECT_TRUE(interfacesEqual(nullptr, nullptr));
    EXPECT_FALSE(interfacesEqual(a, nullptr));
    EXPECT_FALSE(interfacesEqual(nullptr, a));
}

TEST_F(ServiceManagerIdiomsTest, RegisterPassthroughFailsWithoutAnImplementationAndRegistersOne) {
    using ::android::hardware::registerPassthroughServiceImplementation;
    StderrCapture capture;
    // Runs before the search path is pointed at the built implementation, so nothing can be loaded
    // for "absent" and the helper reports failure.
    EXPECT_EQ(registerPassthroughServiceImplementation<IHwCameraResourceService>("absent"),
              EXIT_FAILURE);
    hwhost::Settings s = hwhost::settings();
    s.passthroughPath = {IDIOMS_IMPL_DIR};
    hwhost::setSettings(s);
    EXPECT_EQ(registerPassthroughServiceImplementation<IHwCameraResourceService>("local"),
              android::OK);
    // Read after both attempts, so one capture holds the error line of the first and the success
    // line of the second.
    const std::string text = capture.text();
    EXPECT_THAT(
        text,
        HasSubstr(
            "E LegacySupport: Could not get passthrough implementation for "
            "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService/absent."));
    EXPECT_THAT(
        text,
        HasSubstr("I LegacySupport: Registration complete for "
                  "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService/local."));
    // The lookup comes from the process that registered the service, so it must give the object
    // itself and not a proxy.
    const sp<IHwCameraResourceService> found = IHwCameraResourceService::tryGetService("local");
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->isRemote());
    // The fallback 0 differs from the expected 17, so a failed call cannot pass for the right
    // answer.
    EXPECT_EQ(found->getCopybitDefaultOutFormat().withDefault(0), 17);
}

// A program started with extra environment; its stdout and stderr go to files.
class Program {
  public:
    // Starts the program at once. A failure to start is reported as a test failure and leaves an
    // object without a process, on which wait() gives -1 and the destructor has nothing to kill.
    Program(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath) {
        std::vector<std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            // Variables starting with "HWBINDER_" (9 characters) are left out, so settings from
            // the shell that started the tests do not reach the program; it sees just those passed
            // in env.
            if (std::strncmp(*e, "HWBINDER_", 9) != 0) all.emplace_back(*e);
        }
        all.insert(all.end(), env.begin(), env.end());
        // These pointers refer to the strings in `all`, so that vector must be complete before the
        // loop and unchanged until the spawn. The same holds for argStrings and argv; both arrays
        // end with a null pointer.
        std::vector<char*> envp;
        for (std::string& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = {path};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens its output files directly as descriptors 1 and 2. They are emptied on
        // opening, so a later run with the same paths does not show the text of an earlier one.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself, which is why err and not errno goes into
        // the message.
        const int err =
            posix_spawn(&mPid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(err);
            mPid = -1;
        }
    }
    ~Program() {
        // The check matters: kill with pid -1 would signal every process this one may signal. The
        // wait() that follows collects the killed child so that no zombie remains.
        if (mPid > 0) kill(mPid, SIGKILL);
        wait();
    }
    // A copy would kill and wait for the same process a second time.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Whether it ended within `bound`; then *status is its exit status (-1: not a normal exit).
    bool exitedWithin(std::chrono::milliseconds bound, int* status) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (mPid > 0) {
            int raw = 0;
            // WNOHANG makes this return 0 at once while the program still runs, so the loop can
            // watch the deadline.
            const pid_t got = waitpid(mPid, &raw, WNOHANG);
            if (got == mPid) {
                // Once collected, the pid may be given to another process, so it is forgotten here
                // to keep the destructor from killing a stranger.
                mPid = -1;
                *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return true;
            }
            if (got < 0 && errno != EINTR) return false;
            // Checked after waitpid, so even a bound of 0 looks at the process once; running()
            // relies on that.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool running() {
        int status = 0;
        // Finding that the program has ended also collects it, and its exit status is dropped: a
        // later wait() then gives -1.
        return mPid > 0 && !exitedWithin(std::chrono::milliseconds(0), &status);
    }

    // The exit status; -1 when it did not exit normally.
    int wait() {
        if (mPid <= 0) return -1;
        int status = 0;
        // Repeats the wait when a signal interrupted it.
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // Positive as long as there is a child to collect; -1 after a failed start or once the child
    // has been collected.
    pid_t mPid = -1;
};

using camres_test::readFile;

// Reads lines of the form "name answer", split at the first space, so the answer may contain
// spaces itself: "thread-rounds 1 5" gives "1 5". Lines without a space are skipped, and of two
// lines with the same name the later one counts.
std::map<std::string, std::string> answersOf(const std::string& text) {
    std::map<std::string, std::string> answers;
    for (const std::string& line : linesOf(text)) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) answers[line.substr(0, space)] = line.substr(space + 1);
    }
    return answers;
}

// The levels of this tag's lines in `text`, in order.
std::string levelsOf(const std::string& text, const std::string& tag) {
    std::string levels;
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        // Lines that are not in the log format are passed over, as are those of other tags. One
        // info, one warning and one error line give "IWE".
        if (std::regex_match(line, m, kLogLine) && m[4] == tag) levels += m[3].str();
    }
    return levels;
}

class DeviceStyleProgramsTest : public ::testing::Test {
  protected:
    // Runs the client once with `logLevel` (empty: unset); its answers and its stderr.
    int runClient(const std::string& logLevel, std::map<std::string, std::string>* answers,
                  std::string* err) {
        // Numbers the output files, so each run in a test keeps its own: the first writes
        // client0.out and client0.err.
        const std::string n = std::to_string(mRuns++);
        std::vector<std::string> env = {"HWBINDER_RUNTIME_DIR=" + mDir.dir(),
                                        "HWBINDER_GETSERVICE_TIMEOUT_MS=30000"};
        // Left out altogether for an empty level, so that the program's default applies.
        if (!logLevel.empty()) env.push_back("HWBINDER_LOG_LEVEL=" + logLevel);
        Program client(IDIOMS_CLIENT, {"cam0"}, env, mDir.base() + "/client" + n + ".out",
                       mDir.base() + "/client" + n + ".err");
        // The files are read after the program has ended, so its output is complete.
        const int status = client.wait();
        *answers = answersOf(readFile(mDir.base() + "/client" + n + ".out"));
        *err = readFile(mDir.base() + "/client" + n + ".err");
        return status;
    }

    camres_test::TempRuntimeDir mDir;
    int mRuns = 0;
};

TEST_F(DeviceStyleProgramsTest, ClientTalksToThePassthroughServiceWithEveryIdiom) {
    // Runs beside the clients for the whole test and is killed by its destructor. Nothing waits
    // for it to register here; the first client is started straight away and has to wait for the
    // service itself.
    Program service(
        IDIOMS_SERVICE, {"cam0"},
        {"HWBINDER_RUNTIME_DIR=" + mDir.dir(),
         std::string("HWBINDER_PASSTHROUGH_PATH=") + IDIOMS_IMPL_DIR, "HWBINDER_LOG_LEVEL=D"},
        mDir.base() + "/service.out", mDir.base() + "/service.err");

    std::map<std::string, std::string> answers;
    std::string err;
    ASSERT_EQ(runClient("", &answers, &err), 0) << err;
    // A name the client did not print is looked up as an empty string, so a missing answer shows
    // up as an ordinary mismatch.
    EXPECT_EQ(answers["remote"], "1");
    EXPECT_EQ(answers["same-service"], "1");
    EXPECT_EQ(answers["default-format"], "17");
    EXPECT_EQ(answers["opened"], "1");
    EXPECT_EQ(answers["closed"], "0");
    EXPECT_EQ(answers["listed"], "1");
    EXPECT_EQ(answers["runs"], "1");
    EXPECT_THAT(answers["param"], HasSubstr("{.data = [7, 0, "));
    EXPECT_THAT(answers["param"], HasSubstr(", 0, 255], .handle2 = null}"));
    EXPECT_EQ(answers["status"],
              toString(Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format")));
    EXPECT_EQ(answers["ok-status"], "No error");
    // The leading 6 counts UTF-16 units: the accented letter is one unit there, though it takes
    // two bytes in UTF-8.
    EXPECT_EQ(answers["string16"], "6 caf\xc3\xa9-7");
    EXPECT_EQ(answers["handover"], "42");
    EXPECT_EQ(levelsOf(err, "camres.devicestyle.client"), "IWE");  // the default level is I

    // The property the first run set is there for the second run, and for this process.
    ASSERT_EQ(runClient("W", &answers, &err), 0) << err;
    EXPECT_EQ(answers["runs"], "2");
    EXPECT_EQ(property_get_int32("camres.client.runs", -1), 2);
    EXPECT_EQ(levelsOf(err, "camres.devicestyle.client"), "WE");

    // A level may also be given as a lower-case word; this one lets all five lines through.
    ASSERT_EQ(runClient("verbose", &answers, &err), 0) << err;
    EXPECT_EQ(levelsOf(err, "camres.devicestyle.client"), "VDIWE");

    // An unknown level must not stop the client: it still exits with 0 and logs as with the
    // default level, after saying so once on stderr.
    ASSERT_EQ(runClient("loud", &answers, &err), 0) << err;
    EXPECT_EQ(levelsOf(err, "camres.devicestyle.client"), "IWE");
    EXPECT_THAT(
        err,
        HasSubstr(
            "hwbinder: HWBINDER_LOG_LEVEL=\"loud\" is not a log level (V, D, I, W, E, F or S); "
            "using I\n"));

    // The service's own lines: the legacy helper registered the implementation it loaded.
    const std::string serviceErr = readFile(mDir.base() + "/service.err");
    EXPECT_THAT(serviceErr, HasSubstr(" I camres.devicestyle.service: starting instance cam0\n"));
    EXPECT_THAT(serviceErr,
                HasSubstr(" I camres.devicestyle.impl: passthrough implementation for cam0\n"));
    EXPECT_THAT(
        serviceErr,
        HasSubstr(" I LegacySupport: Registration complete for "
                  "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService/cam0."));
    EXPECT_THAT(serviceErr,
                HasSubstr(" I camres.devicestyle.impl: client opened (1, 2), 1 open\n"));
    EXPECT_THAT(serviceErr, Not(HasSubstr("close without an open client")));
}

// The probe: every idiom as device code writes it, run once at each of two log levels.
TEST(DeviceStyleProbeTest, EveryIdiomAnswersAsOnTheDevice) {
    // Declared outside the loop, as are answers and err, because the checks after the loop read
    // the output of the last run, the one at level I.
    camres_test::TempRuntimeDir dir;
    std::map<std::string, std::string> answers;
    std::string err;
    for (const std::string level : {"V", "I"}) {
        SCOPED_TRACE(level);
        // Each level gets a runtime directory of its own, so a property set in the first run
        // cannot be there in the second, where "property-absent" expects the fallback. The output
        // files are shared and overwritten.
        Program probe(IDIOMS_PROBE, {"probe"},
                      {"HWBINDER_RUNTIME_DIR=" + dir.dir() + "-" + level,
                       std::string("HWBINDER_PASSTHROUGH_PATH=") + IDIOMS_IMPL_DIR, "HWBINDER_LOG_LEVEL=" + level},
                      dir.base() + "/probe.out", dir.base() + "/probe.err");
        ASSERT_EQ(probe.wait(), 0) << readFile(dir.base() + "/probe.err");
        answers = answersOf(readFile(dir.base() + "/probe.out"));
        err = readFile(dir.base() + "/probe.err");
        EXPECT_EQ(answers["if-alogv"], level == "V" ? "1" : "0");
        // The two verbose lines appear at V and are dropped at I; the info and warning lines are
        // there both times.
        EXPECT_EQ(levelsOf(err, "camres.devicestyle.probe"), level == "V" ? "IWVV" : "IW");
    }
    // The last word of the "debugdump" answer is a process id that is not known in advance, so the
    // expected text is built from the answer itself and checks only what comes before it. The id
    // is compared further down. The thread name is cut to 15 characters.
    const std::pair<const char*, std::string> expected[] = {
        {"thread-rounds", "1 5"},
        {"thread-name", "probe.counter.t"},  // cut to what a thread name holds
        {"thread-exit", "1 0 0"},
        {"vector", "0 1 size 3 items 5 11 20"},
        {"keyed", "3 alpha=100 beta=2 gamma=3 for-alpha 100 absent 1"},
        {"keyed-removed", "2 1"},
        {"clocks", "1"},
        {"native-handle", "2 1 0 99"},
        {"unique-fd", "0 1 1"},
        {"unique-fd-closed", "1"},
        {"stringprintf", "cam-7-1.50 305"},
        {"property-absent", "fallback"},
        {"property-set", "1"},
        {"property-bool", "1"},
        {"property-get", "on"},
        {"property-int", "42 -1"},
        {"property-refused", "0 1"},
        {"error-write-log", "0"},
        {"mmap-size", "1048576 1"},
        {"passthrough-get", "17"},
        {"registered", "1"},
        {"debugdump", "probe pid -1 clients " + answers["debugdump"].substr(answers["debugdump"].rfind(' ') + 1)},
    };
    for (const auto& [what, answer] : expected) EXPECT_EQ(answers[what], answer) << what;
    // Both instances, the registered one with its pid, the passthrough one with its client.
    const std::string out = readFile(dir.base() + "/probe.out");
    const std::smatch none;
    std::smatch m;
    // The registered instance prints its own process id and no clients. The id is captured here
    // and must then appear as the one client of the passthrough instance, whose own pid prints as
    // -1.
    ASSERT_TRUE(std::regex_search(out, m, std::regex("debugdump probe-registered pid ([0-9]+) clients\n")))
        << out;
    EXPECT_THAT(out, HasSubstr("debugdump probe pid -1 clients " + m[1].str() + "\n"));
    EXPECT_THAT(err, HasSubstr(" I camres.devicestyle.probe: stream line 42\n"));
    EXPECT_THAT(err, HasSubstr(" W camres.devicestyle.probe: open /nonexistent: No such file or directory\n"));
    EXPECT_THAT(err, HasSubstr(" W errorWriteLog: event 0x534e4554: probe-subtag\n"));
}

class LazyServiceTest : public ::testing::Test {
  protected:
    // The log line expected in the first test spells this out as "300 ms", so the two have to
    // change together.
    static constexpr int kIdleMs = 300;
    // Generous: sanitizer builds start and stop slowly. The promise is idle plus a poll period.
    static constexpr std::chrono::milliseconds kExitBound{30000};

    // The caller owns the process: dropping the pointer kills a service that is still running. The
    // exit pause defaults to 0; the race test sets it to widen the moment between the decision to
    // exit and the removal of the entries.
    std::unique_ptr<Program> startLazy(int idleMs = kIdleMs, int exitPauseMs = 0) {
        return std::make_unique<Program>(
            IDIOMS_LAZY_SERVICE, std::vector<std::string>{"lazy0"},
            std::vector<std::string>{"HWBINDER_RUNTIME_DIR=" + mDir.dir(),
                                     std::string("HWBINDER_PASSTHROUGH_PATH=") + IDIOMS_IMPL_DIR,
                                     "HWBINDER_LAZY_IDLE_MS=" + std::to_string(idleMs),
                                     "HWBINDER_LAZY_EXIT_PAUSE_MS=" + std::to_string(exitPauseMs)},
            mDir.base() + "/lazy.out", mDir.base() + "/lazy.err");
    }
    std::string entryPath() const {
        // Registry entries lie under the runtime directory, in a directory named after the
        // interface, one per instance.
        return mDir.dir() + "/" + IHwCameraResourceService::descriptor + "/lazy0";
    }
    size_t endpointCount() const {
        size_t n = 0;
        // A directory that does not exist counts as no endpoints. Names starting with a dot are
        // not counted, which leaves out "." and "..".
        if (DIR* d = opendir((mDir.dir() + "/ep").c_str())) {
            while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

    camres_test::TempRuntimeDir mDir{30000};
};

TEST_F(LazyServiceTest, StaysWhileAClientIsConnectedThenRemovesItsEntriesAndExits) {
    std::unique_ptr<Program> lazy = startLazy();
    // The service has just been started and may not have registered yet, so this is the waiting
    // lookup; the later ones use tryGetService, which must find it at once.
    sp<IHwCameraResourceService> client = IHwCameraResourceService::getService("lazy0");
    ASSERT_NE(client, nullptr) << readFile(mDir.base() + "/lazy.err");
    EXPECT_EQ(client->getCopybitDefaultOutFormat().withDefault(-1), 17);
    client.clear();
    // Brief clients, each within the bound of the last, keep it: one that came and went
    // between two of the service's looks counts too.
    for (int i = 0; i < 8; ++i) {
        // Half the idle bound, 150 ms, between clients. Eight rounds take at least 1200 ms, four
        // times the bound, so a service that did not restart its count for brief clients would be
        // gone before the loop ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs / 2));
        const sp<IHwCameraResourceService> brief = IHwCameraResourceService::tryGetService("lazy0");
        ASSERT_NE(brief, nullptr) << "gone after " << i << " brief clients";
        EXPECT_EQ(brief->getCopybitDefaultOutFormat().withDefault(-1), 17);
    }
    client = IHwCameraResourceService::tryGetService("lazy0");
    ASSERT_NE(client, nullptr);
    // Several idle bounds with a client connected: still serving.
    int status = -1;
    // Watches for 1200 ms, and false means the service did not end in that time. The call after it
    // checks that it still answers as well.
    EXPECT_FALSE(lazy->exitedWithin(std::chrono::milliseconds(4 * kIdleMs), &status));
    EXPECT_EQ(client->getCopybitDefaultOutFormat().withDefault(-1), 17);

    client.clear();  // our last binder of it: the connection goes with it
    ASSERT_TRUE(lazy->exitedWithin(kExitBound, &status)) << "the lazy service did not exit";
    EXPECT_EQ(status, 0);
    struct stat st {};
    EXPECT_NE(lstat(entryPath().c_str(), &st), 0) << "its entry outlived it";
    EXPECT_EQ(endpointCount(), 0u) << "its endpoint socket outlived it";
    const std::string err = readFile(mDir.base() + "/lazy.err");
    EXPECT_THAT(err, HasSubstr(" I LazyServiceRegistrar: no client for 300 ms: removed 1 registry entries; exiting\n"));
    // After the exit the name is simply unknown again; the lookup must not hand out a proxy for
    // the old process.
    EXPECT_EQ(IHwCameraResourceService::tryGetService("lazy0"), nullptr);
}

// Lookups keep coming at about the idle bound after the last one, so that they meet the
// service as it decides to exit: each one that finds it gets a service that answers.
TEST_F(LazyServiceTest, LookupsRacingTheExitNeverGetAProxyOfAProcessThatIsGone) {
    constexpr int kRaceIdleMs = 50;
    constexpr int kExitPauseMs = 20;
    constexpr int kRounds = 3;
    int answered = 0, absent = 0, exits = 0;
    StderrCapture quiet;  // the lookups that meet a closing endpoint say so
    // One deadline covers all rounds, so the test stays bounded even if a service does not exit.
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        // The service pauses between deciding to exit and removing its entries, so that some
        // lookups connect in between.
        std::unique_ptr<Program> lazy = startLazy(kRaceIdleMs, kExitPauseMs);
        // The returned reference is dropped at the end of this statement, so the service is
        // without a client from here on.
        ASSERT_NE(IHwCameraResourceService::getService("lazy0"), nullptr) << readFile(mDir.base() + "/lazy.err");
        int status = -1;
        bool ended = false;
        for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
            // Each gap a millisecond longer than the last, from the idle bound on: the last
            // lookups land while the service decides (or pauses) to exit.
            const int gapMs = kRaceIdleMs + step;
            // Serves as the pause between lookups as well, and returns early when the service
            // ends. The first gap is 50 ms, the eleventh 60 ms.
            ended = lazy->exitedWithin(std::chrono::milliseconds(gapMs), &status);
            if (ended) break;
            const sp<IHwCameraResourceService> s = IHwCameraResourceService::tryGetService("lazy0");
            // Finding nothing is a correct answer: the entries may be removed before the process
            // has ended. The loop goes on until the exit itself is seen.
            if (s == nullptr) {
                ++absent;
                continue;
            }
            const auto r = s->getCopybitDefaultOutFormat();
            // This is the point of the test: a lookup that returned a service must be able to call
            // it, even if the service was just deciding to exit.
            ASSERT_TRUE(r.isOk()) << "a lookup gave a dead proxy: " << r.description();
            EXPECT_EQ(static_cast<int32_t>(r), 17);
            // Held past the pause: a service that exited under a connected client fails here.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kExitPauseMs));
            const auto again = s->getCopybitDefaultOutFormat();
            ASSERT_TRUE(again.isOk()) << "the service exited under a connected client: " << again.description();
            ++answered;
        }
        // False only if the deadline passed with the service still running.
        ASSERT_TRUE(ended) << "round " << round << " did not end";
        EXPECT_EQ(status, 0);
        ++exits;
    }
    // Ends the capture; the collected text is not needed.
    quiet.text();
    std::printf("%d exits, lookups: %d answered, %d absent\n", exits, answered, absent);
    // A round that did not start because time ran out shows here as a missing exit.
    EXPECT_EQ(exits, kRounds);
    // Without an answered lookup the race was not exercised at all. The number of absent ones is
    // printed but not checked, since it depends on timing.
    EXPECT_GT(answered, 0);
}

}  // namespace
