// Stream logging as device code writes it, into the same log as ALOG* (see <log/log.h>):
//     LOG(INFO) << "opened " << n << " clients";
//     PLOG(ERROR) << "open " << path;          // appends ": <strerror(errno)>"
//     CHECK(fd >= 0) << "no descriptor";       // fatal when false
//     CHECK_EQ(got, want);
// The tag is the including file's LOG_TAG, or the program's name when it defines none. One
// statement is one line. LOG(FATAL) and a failed CHECK end the process after the line.
#pragma once

#include <errno.h>

#include <memory>
#include <sstream>
#include <string>

#include <log/log.h>

namespace android {
namespace base {

enum LogSeverity {
    VERBOSE,
    DEBUG,
    INFO,
    WARNING,
    ERROR,
    FATAL_WITHOUT_ABORT,
    FATAL,
};

// Collects one line; its destructor writes it (and aborts for FATAL).
class LogMessage {
public:
    // `error` is an errno to append, or -1 for none.
    LogMessage(LogSeverity severity, const char* tag, const char* file, unsigned line, int error);
    ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    std::ostream& stream() { return mStream; }

private:
    const LogSeverity mSeverity;
    const char* const mTag;
    const char* const mFile;
    const unsigned mLine;
    const int mError;
    std::ostringstream mStream;
};

// Turns the stream expression into void, binding looser than << and tighter than ?:.
struct LogMessageVoidify {
    void operator&(std::ostream&) {}
};

// Null when op(a, b) holds; else what failed, with both values.
template <typename A, typename B, typename Op>
std::unique_ptr<std::string> checkOpFailure(const A& a, const B& b, Op op, const char* text, const char* aText,
                                            const char* bText) {
    if (op(a, b)) return nullptr;
    std::ostringstream os;
    os << "Check failed: " << text << " (" << aText << "=" << a << ", " << bText << "=" << b << ")";
    return std::make_unique<std::string>(os.str());
}

// Whether a line of `severity` would be shown under `tag`.
bool ShouldLog(LogSeverity severity, const char* tag);

}  // namespace base
}  // namespace android

// Expressions, not if-statements, so that `if (x) LOG(INFO) << y; else ...` means what it says.
#define LOG(severity)                                                                              \
    !::android::base::ShouldLog(::android::base::severity, LOG_TAG)                                \
        ? (void)0                                                                                  \
        : ::android::base::LogMessageVoidify() &                                                   \
              ::android::base::LogMessage(::android::base::severity, LOG_TAG, __FILE__, __LINE__, -1).stream()

#define PLOG(severity)                                                                             \
    !::android::base::ShouldLog(::android::base::severity, LOG_TAG)                                \
        ? (void)0                                                                                  \
        : ::android::base::LogMessageVoidify() &                                                   \
              ::android::base::LogMessage(::android::base::severity, LOG_TAG, __FILE__, __LINE__, errno).stream()

// The loop never repeats: the message's destructor ends the process.
#define CHECK(condition)                                                                                   \
    while (!(condition))                                                                                   \
    ::android::base::LogMessage(::android::base::FATAL, LOG_TAG, __FILE__, __LINE__, -1).stream()          \
        << "Check failed: " #condition " "

// The loop never repeats either; its condition holds the message of a failed comparison.
#define CHECK_OP_(a, b, op)                                                                        \
    while (auto _check_failure = ::android::base::checkOpFailure(                                  \
               (a), (b), [](const auto& x, const auto& y) { return x op y; }, #a " " #op " " #b,   \
               #a, #b))                                                                            \
    ::android::base::LogMessage(::android::base::FATAL, LOG_TAG, __FILE__, __LINE__, -1).stream()   \
        << *_check_failure << " "

#define CHECK_EQ(a, b) CHECK_OP_(a, b, ==)
#define CHECK_NE(a, b) CHECK_OP_(a, b, !=)
#define CHECK_LT(a, b) CHECK_OP_(a, b, <)
#define CHECK_LE(a, b) CHECK_OP_(a, b, <=)
#define CHECK_GT(a, b) CHECK_OP_(a, b, >)
#define CHECK_GE(a, b) CHECK_OP_(a, b, >=)

#ifdef NDEBUG
#define DCHECK(condition) \
    while (false && (condition)) CHECK(condition)
#else
#define DCHECK(condition) CHECK(condition)
#endif
