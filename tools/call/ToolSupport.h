// What hwcall's commands share: exit codes, result names, a bound on the whole run, and output
// files that appear only when the call that fills them succeeds.
#pragma once

#include <hidl/Status.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hwcall {

// 0 done; 1 the lookup, the call or the service failed; 2 the command line is wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "EINVAL (Invalid argument)" for 22; the number itself when it has no name.
std::string errnoName(int err);

// The exit code for a call's transport outcome, after a message naming the status.
int reportTransport(const char* method, const ::android::hardware::details::return_status& ret);

// Prints an int32 result; for a method whose negative results are errnos, such a result is
// printed with its name and is a failure.
int reportInt32(const char* method, int32_t value, bool negativeIsErrno);

// Ends the process with a message if it is still running after `ms` (0: never), removing a
// pending output file first, so that a busy service never leaves the tool hanging.
void startWatchdog(int64_t ms);
void stopWatchdog();

// A file being written for the user: made beside `path` under a hidden temporary name and
// renamed to `path` only by commit(), so a failed or interrupted call leaves no partial file.
class PendingOutput {
  public:
    explicit PendingOutput(std::string path);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    int fd() const { return mFd; }  // -1 when it could not be made (a message was printed)
    bool commit();

  private:
    std::string mPath;
    std::string mTemp;
    int mFd = -1;
};

// An existing regular file opened for reading; -1 after a message otherwise (a FIFO or a
// device is refused at once, never waited on).
int openInput(const std::string& path);

// "a FIFO", "a directory", ... for a stat mode.
std::string fileKind(mode_t mode);

// `text` as a JSON string literal.
std::string jsonString(const std::string& text);

// The registry's commands: `hwcall list [--all] [--chain] [--json]`.
int listCommand(int argc, char** argv);
void printListUsage(FILE* to);

// `hwcall prune`: removes what dead processes left in the registry.
int pruneCommand(const std::vector<std::string>& args);
void printPruneUsage(FILE* to);
// The properties: `hwcall prop get <key> [<default>]`, `prop set <key> <value>`, `prop list`.
int propCommand(const std::vector<std::string>& args);

}  // namespace hwcall
