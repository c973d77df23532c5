// Strict parsing of the settings: every bad value falls back to a named default and says so.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/Log.h>
#include <hwhost/Settings.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Feeds chosen variables to the settings parser and checks both the resulting fields and the
// messages given for bad values. Most of the work goes through parseOf, which replaces the process
// environment with a map, so a case neither sees nor disturbs real variables. The last test
// instead goes through the real environment and standard error, and has to put both back. A
// message is expected for each rejected value or list entry, and none for a good value.
struct Parsed {
    hwhost::Settings settings;
    std::vector<std::string> problems;
};

// Parses env as if it were the whole environment. A name absent from the map reads as null, as
// getenv would give, while a name mapped to an empty string reads as "", so the two cases can be
// told apart. The returned pointers point into env, which outlives the parse call.
Parsed parseOf(const std::map<std::string, std::string>& env) {
    Parsed out;
    out.settings = hwhost::Settings::parse(
        [&env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        &out.problems);
    return out;
}

TEST(SettingsParseTest, DefaultsWhenNothingIsSet) {
    const Parsed p = parseOf({});
    EXPECT_TRUE(p.problems.empty());
    EXPECT_EQ(p.settings.getServiceTimeoutMs, 5000);
    // No value means calls have no time bound, which differs from a bound of zero; zero is
    // rejected for this setting.
    EXPECT_FALSE(p.settings.callTimeoutMs.has_value());
    EXPECT_EQ(p.settings.maxConnections, 256u);
    EXPECT_EQ(p.settings.logLevel, ANDROID_LOG_INFO);
    EXPECT_EQ(p.settings.traceTags, 0u);
    EXPECT_FALSE(p.settings.lowLatency);
    EXPECT_FALSE(p.settings.passthroughFallback);
    EXPECT_TRUE(p.settings.manifestPath.empty());
}

// Each row: one setting, its value, what it reads as, and the message a bad value gives.
TEST(SettingsParseTest, NumbersAreDecimalInRangeWithNothingAfterThem) {
    // Holds every expected result as int64_t, so one table can cover fields of different types;
    // the loop below converts each field to match.
    struct Case {
        const char* name;
        const char* value;
        int64_t expected;       // the field after parsing
        const char* complaint;  // empty for a good value; else a part of the one message
    };
    // The rows sit on the edges of each range: 2147483647 is accepted and 2147483648 is not. A
    // leading zero does not mean octal, so "010" is 10 and "04000" is 4000. An empty value gives
    // the default without a complaint, unlike "abc". Defaults written as shifts equal the numbers
    // in the messages: 64 << 20 is 67108864 and 1 << 30 is 1073741824.
    const Case cases[] = {
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "250", 250, ""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "0", 0, ""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "010", 10, ""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "2147483647", 2147483647, ""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "", 5000, ""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "abc", 5000,
         "HWBINDER_GETSERVICE_TIMEOUT_MS=\"abc\" is not a decimal number of milliseconds (0 to "
         "2147483647); using 5000"},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "200ms", 5000, "=\"200ms\" is not"},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "12345678901234567890", 5000,
         "=\"12345678901234567890\""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "2147483648", 5000, "using 5000"},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "-5", 5000, "=\"-5\" is not"},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "0x10", 5000, "=\"0x10\" is not"},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", " 100", 5000, "=\" 100\""},
        {"HWBINDER_GETSERVICE_TIMEOUT_MS", "+100", 5000, "=\"+100\""},
        {"HWBINDER_CALL_TIMEOUT_MS", "1500", 1500, ""},
        {"HWBINDER_CALL_TIMEOUT_MS", "0", -1,
         "HWBINDER_CALL_TIMEOUT_MS=\"0\" is not a decimal number of milliseconds (1 to "
         "2147483647); using no bound"},
        {"HWBINDER_CALL_TIMEOUT_MS", "1s", -1, "using no bound"},
        {"HWBINDER_MAX_CONNECTIONS", "08", 8, ""},
        {"HWBINDER_MAX_CONNECTIONS", "0", 256,
         "HWBINDER_MAX_CONNECTIONS=\"0\" is not a decimal number (1 to 1048576); using 256"},
        {"HWBINDER_MAX_CONNECTIONS", "1048577", 256, "using 256"},
        {"HWBINDER_TRACE_TAGS", "0x800", 0x800, ""},
        {"HWBINDER_TRACE_TAGS", "0XFFFFFFFFFFFFFFFF", -1, ""},  // all 64 bits, as int64 -1
        {"HWBINDER_TRACE_TAGS", "2048", 2048, ""},
        {"HWBINDER_TRACE_TAGS", "04000", 4000, ""},
        {"HWBINDER_TRACE_TAGS", "0x", 0,
         "HWBINDER_TRACE_TAGS=\"0x\" is not a decimal or 0x-hex 64-bit number; using 0"},
        {"HWBINDER_TRACE_TAGS", "0x800g", 0, "=\"0x800g\""},
        {"HWBINDER_TRACE_TAGS", "0x10000000000000000", 0, "using 0"},
        {"HWBINDER_TRACE_TAGS", "hal", 0, "using 0"},
        {"HWBINDER_LOW_LATENCY", "1", 1, ""},
        {"HWBINDER_LOW_LATENCY", "yes", 0, "HWBINDER_LOW_LATENCY=\"yes\" is not 0 or 1; using 0"},
        {"HWBINDER_PASSTHROUGH_FALLBACK", "1", 1, ""},
        {"HWBINDER_PASSTHROUGH_FALLBACK", "true", 0,
         "HWBINDER_PASSTHROUGH_FALLBACK=\"true\" is not 0 or 1; using 0"},
        {"HWBINDER_RECORD_MAX_FD_BYTES", "0", 0, ""},
        {"HWBINDER_RECORD_MAX_FD_BYTES", "64k", 64 << 20,
         "HWBINDER_RECORD_MAX_FD_BYTES=\"64k\" is not a decimal number of bytes (0 to "
         "1099511627776); using 67108864"},
        {"HWBINDER_RECORD_MAX_BYTES", "4096", 4096, ""},
        {"HWBINDER_RECORD_MAX_BYTES", "1099511627777", 1 << 30, "using 1073741824"},
        {"HWBINDER_LOG_LEVEL", "w", ANDROID_LOG_WARN, ""},
        {"HWBINDER_LOG_LEVEL", "Debug", ANDROID_LOG_DEBUG, ""},
        {"HWBINDER_LOG_LEVEL", "S", ANDROID_LOG_SILENT, ""},
        {"HWBINDER_LOG_LEVEL", "3", ANDROID_LOG_INFO,
         "HWBINDER_LOG_LEVEL=\"3\" is not a log level (V, D, I, W, E, F or S); using I"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Only the row's own variable is set, so a message can come from no other setting.
        const Parsed p = parseOf({{c.name, c.value}});
        const hwhost::Settings& s = p.settings;
        const std::string name = c.name;
        // A name missing from the chain below leaves 0 here, so a row for a new setting needs its
        // own line there too.
        int64_t got = 0;
        if (name == "HWBINDER_GETSERVICE_TIMEOUT_MS") got = s.getServiceTimeoutMs;
        // -1 stands for no bound; it cannot collide with a real value, as the smallest accepted
        // one is 1.
        if (name == "HWBINDER_CALL_TIMEOUT_MS") got = s.callTimeoutMs.value_or(-1);
        if (name == "HWBINDER_MAX_CONNECTIONS") got = s.maxConnections;
        // Tags are unsigned 64-bit, so all bits set becomes -1 after the cast, as the table
        // expects.
        if (name == "HWBINDER_TRACE_TAGS") got = static_cast<int64_t>(s.traceTags);
        if (name == "HWBINDER_LOW_LATENCY") got = s.lowLatency ? 1 : 0;
        if (name == "HWBINDER_PASSTHROUGH_FALLBACK") got = s.passthroughFallback ? 1 : 0;
        if (name == "HWBINDER_LOG_LEVEL") got = s.logLevel;
        if (name == "HWBINDER_RECORD_MAX_FD_BYTES") got = static_cast<int64_t>(s.recordMaxFdBytes);
        if (name == "HWBINDER_RECORD_MAX_BYTES") got = static_cast<int64_t>(s.recordMaxBytes);
        EXPECT_EQ(got, c.expected);
        if (*c.complaint == '\0') {
            // The streamed operand is evaluated only on failure, when the list is not empty, so
            // front() has an element to return.
            EXPECT_TRUE(p.problems.empty()) << p.problems.front();
        } else {
            // Must stop the test on a mismatch, since the next line indexes the first message.
            ASSERT_EQ(p.problems.size(), 1u);
            EXPECT_THAT(p.problems[0], HasSubstr(c.complaint));
        }
    }
}

TEST(SettingsParseTest, ListEntriesThatDoNotParseAreDroppedOneMessageEach) {
    // The path splits into "/opt/a", "", "lib", "/opt/b" and "". Empty path entries are skipped
    // silently and only "lib" is reported. An empty user id is reported, however, so the second
    // list gives three messages: for "abc", 4294967295 and "".
    const Parsed p = parseOf({{"HWBINDER_PASSTHROUGH_PATH", "/opt/a::lib:/opt/b:"},
                              {"HWBINDER_ALLOW_UIDS", "1000,abc,010,4294967295,,1001"}});
    EXPECT_THAT(p.settings.passthroughPath, ElementsAre("/opt/a", "/opt/b"));
    // "010" reads as decimal 10, and the accepted ids keep their order around the dropped ones.
    EXPECT_THAT(p.settings.allowUids, ElementsAre(1000u, 10u, 1001u));
    EXPECT_THAT(p.problems,
                ElementsAre("hwbinder: HWBINDER_PASSTHROUGH_PATH entry \"lib\" is not an absolute "
                            "directory; ignoring it",
                            HasSubstr("HWBINDER_ALLOW_UIDS entry \"abc\" is not a decimal user id"),
                            HasSubstr("entry \"4294967295\""), HasSubstr("entry \"\"")));
}

TEST(SettingsParseTest, ValueInMessageIsEscapedAndCut) {
    // The value is 1, a newline, an escape character, "[2J" and a hundred nines. It is bad from
    // its second character on, and long enough to be shortened in the message.
    const Parsed p = parseOf({{"HWBINDER_MAX_CONNECTIONS", "1\n\x1b[2J" + std::string(100, '9')}});
    ASSERT_EQ(p.problems.size(), 1u);
    // Raw control characters must not reach the output, where a newline would split the message
    // and an escape sequence could act on a terminal.
    EXPECT_EQ(p.problems[0].find('\n'), std::string::npos);
    EXPECT_EQ(p.problems[0].find('\x1b'), std::string::npos);
    EXPECT_THAT(p.problems[0], HasSubstr("\"1\\x0a\\x1b[2J999"));
    // The dots follow the closing quote, so they mark the cut without looking like part of the
    // value.
    EXPECT_THAT(p.problems[0], HasSubstr("999\"... is not a decimal number"));
}

// fromEnvironment may run more than once in a process (tools and tests call it):
// the complaint is printed the first time only.
TEST(SettingsParseTest, BadValueIsReportedOnceOnStandardError) {
    ASSERT_EQ(setenv("HWBINDER_GETSERVICE_TIMEOUT_MS", "7seconds", 1), 0);
    char path[] = "/tmp/settings-stderr-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // The open descriptor keeps the file usable, and the file disappears when that is closed, even
    // if an assertion ends the test early.
    unlink(path);
    // Keeps the real standard error reachable, so it can be put back after descriptor 2 is pointed
    // at the file.
    const int savedStderr = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    const hwhost::Settings first = hwhost::Settings::fromEnvironment();
    const hwhost::Settings second = hwhost::Settings::fromEnvironment();
    // Has to come before descriptor 2 is restored; a line written after that would miss the file.
    ASSERT_TRUE(hwhost::flushLog());
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    // The variable belongs to the whole process, so left set it would reach later tests that read
    // the environment.
    unsetenv("HWBINDER_GETSERVICE_TIMEOUT_MS");

    std::string text(4096, '\0');
    // Reads from offset 0 explicitly: the duplicated descriptor shares its file position with
    // capture, so a plain read would start after the text just written.
    const ssize_t n = pread(capture, text.data(), text.size(), 0);
    close(capture);
    ASSERT_GT(n, 0);
    // Cut to the bytes read, because MatchesRegex must match the entire string. That is also what
    // proves the single report: a second line would break the match.
    text.resize(static_cast<size_t>(n));
    EXPECT_EQ(first.getServiceTimeoutMs, 5000);
    EXPECT_EQ(second.getServiceTimeoutMs, 5000);
    // One line of the log, with its time, pid, tid and level, shown whatever the level.
    EXPECT_THAT(text, MatchesRegex("[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} +" +
                                   std::to_string(getpid()) +
                                   " +[0-9]+ W hwbinder: HWBINDER_GETSERVICE_TIMEOUT_MS=\"7seconds\" is not a decimal "
                                   "number of milliseconds \\(0 to 2147483647\\); using 5000\n"));
}

}  // namespace
