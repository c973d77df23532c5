// The hwcall tool against a real service process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hwhost/RegistryEntry.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "HwcallRun.h"
#include "ProcFiles.h"
#include "TestServiceProtocol.h"

namespace {

using ::android::sp;
using camres_test::E2eTest;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

using camres_test::readFile;
using camres_test::runHwcall;
using camres_test::ToolRun;

// Runs hwcall as `uid` (the test runs as root) with only `env` as its environment.
ToolRun runHwcallAs(uid_t uid, const std::vector<std::string>& env, const std::string& scratch,
                    const std::vector<std::string>& args) {
    // The child opens both files while it is still root, so the other user needs no right to
    // create anything in `scratch`. Open descriptors stay usable after the change of user.
    const std::string outFile = scratch + "/.hwcall-as-stdout";
    const std::string errFile = scratch + "/.hwcall-as-stderr";
    ToolRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        // Close-on-exec applies to these two descriptors only. The copies dup2 makes on the
        // standard streams do not inherit the flag, so they stay open in the tool.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The order matters: groups go first, then the group id, then the user id, because after
        // setuid the process no longer has the privilege to change its groups. If any step fails,
        // the child leaves with 126 and never runs the tool with the wrong rights.
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
            setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(126);
        // execve wants arrays of non-const pointers ended by a null pointer, but does not write to
        // the strings. The pointers refer to the caller's `args`, which live until the exec.
        std::vector<char*> argv{const_cast<char*>(CAMRES_HWCALL)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Built from `env` alone, so nothing set for the test process, such as its own runtime
        // directory, reaches the tool.
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(CAMRES_HWCALL, argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers
        // inherited from the test process, which belong to the parent.
        _exit(127);
    }
    int status = 0;
    // Wait again when a signal interrupts the call. After a failed fork `pid` is negative and the
    // loop is skipped.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for a failed fork or a tool ended by a signal, so it cannot be mistaken for an
    // exit status, which is 0 to 255.
    run.exitStatus = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after the child has ended, when its output is complete.
    run.out = readFile(outFile);
    run.err = readFile(errFile);
    unlink(outFile.c_str());
    unlink(errFile.c_str());
    return run;
}

// Checks the listing first, then one call per row, covering the three exit statuses: 0 for a call
// that worked, 1 for a failed call or an absent instance, 2 for words the tool refuses.
TEST_F(E2eTest, HwcallListsInstancesAndCallsOneMethod) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const ToolRun list = runHwcall(mRuntime.dir(), "list");
    EXPECT_EQ(list.exitStatus, 0);
    EXPECT_THAT(list.out, ::testing::HasSubstr(std::string(IHwCameraResourceService::descriptor) + "  " + mInstance))
        << list.out;

    // The rows share one service, so their order counts: jpegCloseClient comes first because the
    // later jpegOpenClient 640 480 leaves a client open, and a close would then no longer find
    // none.
    const struct {
        std::string args;
        int exitStatus;
        std::string out;
    } cases[] = {
        // A fresh service has no client to close: an errno result, by name, is a failure.
        {mInstance + " jpegCloseClient", 1, "-2 ENOENT\n"},
        // A usage is a set of bits: in hex, as the README and the demo show it.
        {mInstance + " getCopybitOutUsage 17", 0, "0x33\n"},
        {mInstance + " isCopybitSupportedOutFormat 0x1", 0, "true\n"},
        {mInstance + " jpegOpenClient 640 480", 0, "0\n"},
        {mInstance + " getCopybitOutUsage -1", 2, ""},
        {mInstance + " getCopybitOutUsage 17x", 2, ""},
        {mInstance + " jpegOpenClient 640", 2, ""},
        {mInstance + " noSuchMethod", 2, ""},
        {"absent-instance ping", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = runHwcall(mRuntime.dir(), c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_EQ(run.out, c.out);
    }
}

// The tool calls services only: an implementation on the search path, even one the manifest
// declares, never answers from inside the tool for an instance no process serves.
TEST_F(E2eTest, HwcallNeverAnswersFromAnInProcessCopy) {
    // The manifest declares only "declared", so the two rows take different ways to fail: one
    // instance is unknown, the other is known but declared passthrough.
    const std::string manifest = mRuntime.base() + "/manifest";
    std::ofstream(manifest) << IHwCameraResourceService::descriptor << "/declared passthrough\n";
    // These words make loading an implementation in the process as easy as possible: a search path
    // that holds one, the fallback switched on, and the manifest. If the tool still refuses, that
    // is its own decision and not a lack of settings.
    const std::string env = std::string("HWBINDER_PASSTHROUGH_PATH=") + CAMRES_IMPL_DIR +
                            " HWBINDER_PASSTHROUGH_FALLBACK=1 HWBINDER_MANIFEST=" + manifest;
    const struct {
        const char* instance;
        const char* message;
    } cases[] = {
        {"nosuch", "instance \"nosuch\" of vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService is "
                   "not registered"},
        {"declared", "instance \"declared\" of vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService "
                     "is declared passthrough in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instance);
        const ToolRun run = runHwcall(mRuntime.dir(), std::string(c.instance) + " getCopybitDefaultOutFormat", env);
        EXPECT_EQ(run.exitStatus, 1);
        // An answer from a copy inside the tool would print a format here.
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, ::testing::HasSubstr(c.message));
    }
}

// An instance named like a command is reached with --instance; the command word stays a command.
TEST_F(E2eTest, HwcallReachesAnInstanceNamedLikeACommandWithInstanceOption) {
    // The name has to be one of the tool's command words for the test to mean anything; the last
    // but one call shows that "prune" is.
    const std::string instance = "prune";
    camres_test::ServiceProcess service(mRuntime.dir(), instance, 2);
    ASSERT_NE(IHwCameraResourceService::getService(instance, false), nullptr);
    const ToolRun ping = runHwcall(mRuntime.dir(), "--instance prune ping");
    EXPECT_EQ(ping.exitStatus, 0) << ping.err;
    EXPECT_EQ(ping.out, "alive\n");
    // Options may be combined, here with the timeout ahead of the instance.
    const ToolRun timed = runHwcall(mRuntime.dir(), "--timeout 20000 --instance prune getCopybitOutUsage 17");
    EXPECT_EQ(timed.exitStatus, 0) << timed.err;
    EXPECT_EQ(timed.out, "0x33\n");
    const ToolRun prune = runHwcall(mRuntime.dir(), "prune ping");
    // Without the option the first word is the command, so "ping" is an argument too many even
    // while an instance called prune is running.
    EXPECT_EQ(prune.exitStatus, 2);
    EXPECT_THAT(prune.err, ::testing::HasSubstr("prune takes no arguments"));
    const ToolRun missing = runHwcall(mRuntime.dir(), "--instance prune");
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_THAT(missing.err, ::testing::HasSubstr("--instance needs an instance name and a method"));
}

// One row for each mistake, checking both the status and the words that tell the user what to
// correct. The first rows ask for help and succeed; after them come command lines refused with 2,
// then inputs and instances that fail with 1.
TEST_F(E2eTest, HwcallSaysWhatIsWrongWithEachBadInput) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string scratch = mRuntime.base();
    // Rows that reach for a real destination share this path, so the check at the end of the loop
    // covers them all, and a file left by one row would also fail the rows after it.
    const std::string out = scratch + "/out.bin";
    // A FIFO given as a picture must be refused at once, not waited on until the run's bound.
    const std::string fifo = scratch + "/picture.fifo";
    // Nothing opens the writing end, so a plain blocking open for reading would hang. The tool has
    // to look at the file's type before it reads.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The absent instance appears twice because one message has two parts to check: the instance's
    // name, and the registry directory with the variable that set it. /dev/zero stands for an
    // input without an end, which cannot be read whole.
    const struct {
        std::string args;
        int exitStatus;
        std::string message;  // in stdout for exit 0, else in stderr
    } cases[] = {
        {"--help", 0, "usage: hwcall"},
        {"help copybit", 0, "copybit <source-file> <destination-file>"},
        {mInstance + " jpegOpenClient --help", 0, "jpegOpenClient <value1:uint32> <value2:uint32>"},
        {"help list", 0, "--all"},
        {"", 2, "usage: hwcall"},
        {"help noSuchMethod", 2, "no method \"noSuchMethod\""},
        {"help list copybit", 2, "help takes one method name (or list), not 2 words"},
        {"list --bogus", 2, "unknown option \"--bogus\""},
        {"--timeout", 2, "--timeout needs a number"},
        {"--timeout soon " + mInstance + " ping", 2, "--timeout \"soon\" is not a number"},
        {"--verbose " + mInstance + " ping", 2, "unknown option \"--verbose\""},
        {mInstance, 2, "no method given"},
        {mInstance + " noSuchMethod", 2, "unknown method \"noSuchMethod\""},
        {mInstance + " copybit only-one", 2, "copybit takes 2 arguments, not 1"},
        {mInstance + " copybit a b --from=bgr:4x2 --to=rgba:4x2", 2, "the format is rgba, nv21 or i420"},
        {mInstance + " copybit a b --from=rgba:4y2 --to=rgba:4x2", 2, "is not <format>:<width>x<height>"},
        {mInstance + " copybit a b --from=rgba:4x2 --to=rgba:4x2 --rotate=45", 2, "--rotate is 0, 90, 180 or 270"},
        {mInstance + " copybit a b --from=rgba:4x2", 2, "copybit needs both --from and --to"},
        {mInstance + " jpegencode a b --to=rgba:4x2", 2, "unknown option \"--to=rgba:4x2\""},
        {mInstance + " jpegencode a b --from=rgba:4x2 --quality=0", 2, "--quality \"0\" is not a number in [1, 100]"},
        {mInstance + " getCopybitOutUsage abc", 2, "value \"abc\" is not a number"},
        {mInstance + " jpegOpenClient 1 99999999999", 2, "value2 \"99999999999\" is not a number"},
        {"'..' ping", 2, "not an instance name"},
        {mInstance + " copybit /nonexistent " + out, 1, "cannot read /nonexistent: ENOENT"},
        {mInstance + " copybit " + scratch + " " + out, 1, "not a regular file"},
        {mInstance + " jpegencode /nonexistent " + out, 1, "cannot read /nonexistent: ENOENT"},
        {mInstance + " copybit /etc/hostname " + scratch, 1, "not a regular file"},
        {"--timeout 20000 " + mInstance + " copybit " + fifo + " " + out +
             " --from=rgba:4x2 --to=rgba:4x2",
         1, "cannot read " + fifo + ": it is a FIFO, not a regular file"},
        {"--timeout 20000 " + mInstance + " jpegencode " + fifo + " " + out + " --from=rgba:4x2",
         1, "cannot read " + fifo + ": it is a FIFO, not a regular file"},
        {mInstance + " jpegencode /dev/zero " + out, 1,
         "cannot read /dev/zero: it is a character device, not a regular file"},
        {"absent-instance ping", 1, "instance \"absent-instance\" of vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService is not registered"},
        {"absent-instance ping", 1, mRuntime.dir() + " (set by HWBINDER_RUNTIME_DIR)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun run = runHwcall(mRuntime.dir(), c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        // Help that was asked for goes to standard output; usage shown because of a mistake goes
        // to standard error.
        EXPECT_THAT(c.exitStatus == 0 ? run.out : run.err, ::testing::HasSubstr(c.message));
        // A failed call never leaves a file that looks like its result.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// Three calls in one directory: a copy that works, a copy the service refuses, and an encode whose
// output is shorter than its buffer. The listing at the end then shows exactly which files they
// left.
TEST_F(E2eTest, HwcallWritesAnOutputFileOnlyWhenTheCallSucceeds) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string src = mRuntime.base() + "/src.bin";
    const std::string dst = mRuntime.base() + "/dst.bin";
    // A 4x2 RGBA picture, copied as it is: the destination holds the same pixels.
    const std::string pixels = "0123456789abcdefghijklmnopqrstuv";
    // The 32 characters are 4 * 2 pixels of 4 bytes, so the file has just the size the geometry
    // asks for.
    std::ofstream(src, std::ios::binary) << pixels;
    const ToolRun run = runHwcall(mRuntime.dir(), mInstance + " copybit " + src + " " + dst +
                                                      " --from=rgba:4x2 --to=rgba:4x2");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(readFile(dst), pixels);
    // Without geometry the reference service refuses the record, and no file appears.
    const ToolRun bare = runHwcall(mRuntime.dir(), mInstance + " copybit " + src + " " +
                                                       mRuntime.base() + "/refused.bin");
    EXPECT_EQ(bare.exitStatus, 1);
    EXPECT_THAT(bare.err, ::testing::HasSubstr("EOPNOTSUPP"));
    // An encoded picture is cut to its stream: a whole JPEG, start to end marker.
    std::string rgba;
    // Red rises, green falls and blue rises at half the speed, with full alpha: pixel 200 is 200,
    // 55, 100, 255. The 256 pixels make a 16x16 picture, and `i` stays within one byte.
    for (int i = 0; i < 16 * 16; ++i) rgba += {char(i), char(255 - i), char(i / 2), '\xff'};
    const std::string raw = mRuntime.base() + "/raw.rgba";
    const std::string jpeg = mRuntime.base() + "/out.jpg";
    std::ofstream(raw, std::ios::binary) << rgba;
    const ToolRun enc = runHwcall(mRuntime.dir(), mInstance + " jpegencode " + raw + " " + jpeg +
                                                      " --from=rgba:16x16 --quality=80");
    EXPECT_EQ(enc.exitStatus, 0) << enc.err;
    const std::string stream = readFile(jpeg);
    // More than four bytes, so the two-byte markers read below cannot overlap and the second
    // substr stays in range.
    ASSERT_GT(stream.size(), 4u);
    // The printed size has to be the file's length, which shows that the unused rest of the buffer
    // was cut off.
    EXPECT_EQ(enc.out, "size " + std::to_string(stream.size()) + " result 0\n");
    // ff d8 starts a JPEG stream and ff d9 ends it.
    EXPECT_EQ(stream.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(stream.substr(stream.size() - 2), "\xff\xd9");
    ::unlink(raw.c_str());
    ::unlink(jpeg.c_str());
    // Nothing staged is left beside it.
    std::vector<std::string> names;
    // If the directory cannot be opened, `names` stays empty and the comparison below fails, so
    // the check is not skipped silently.
    if (DIR* d = opendir(mRuntime.base().c_str())) {
        while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
        closedir(d);
    }
    // The match is exact in both directions. refused.bin is missing from the list on purpose, and
    // runHwcall has already removed the file it uses for standard error.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(".", "..", "rt", "src.bin", "dst.bin"));
}

TEST_F(E2eTest, HwcallJpegencodeStopsWhenTheOpenAnswersNoResultCode) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string raw = mRuntime.base() + "/raw.rgba";
    const std::string jpeg = mRuntime.base() + "/out.jpg";
    // One row of pixels at 4 bytes each, exactly the size that the geometry below gives, so the
    // tool has no reason to refuse the input before it opens a client.
    std::ofstream(raw, std::ios::binary) << std::string(camres_test::kPositiveOpenWidth * 4, 'x');
    // The open answers 7: neither 0 nor a negative errno, so no client is known to be open and
    // the encode is never sent. That is a failure, never a success without the call.
    const ToolRun run = runHwcall(mRuntime.dir(), mInstance + " jpegencode " + raw + " " + jpeg +
                                                      " --from=rgba:" +
                                                      std::to_string(camres_test::kPositiveOpenWidth) +
                                                      "x1");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::HasSubstr("jpegOpenClient answered 7"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("jpegencode was not sent"));
    // As nothing was encoded, no output file may appear, not even an empty one.
    EXPECT_NE(access(jpeg.c_str(), F_OK), 0);
}

TEST_F(E2eTest, HwcallListNamesADirectoryItCannotReadAndExitsWithFailure) {
    // Changing the user and group ids in runHwcallAs needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run hwcall as another user";
    constexpr uid_t kOther = 65534;
    // A registry shared with kOther: it may reach entries by name, but not read the directory.
    ASSERT_EQ(chmod(mRuntime.base().c_str(), 0711), 0);
    // Both sides name whom they accept: the service lets kOther in, and the tool's environment
    // below lists uid 0, under which this test and its service run.
    ASSERT_NO_FATAL_FAILURE(startService(4, {"HWBINDER_ALLOW_UIDS=" + std::to_string(kOther)}));
    const std::vector<std::string> env = {"HWBINDER_RUNTIME_DIR=" + mRuntime.dir(),
                                          "HWBINDER_ALLOW_UIDS=0"};
    // A call that works comes first. It proves that the other user can reach the service by name,
    // so the failure of the listing below is about reading the directory and nothing else.
    const ToolRun ping = runHwcallAs(kOther, env, mRuntime.base(), {mInstance, "ping"});
    ASSERT_EQ(ping.exitStatus, 0) << ping.err;
    EXPECT_EQ(ping.out, "alive\n");

    for (const char* flag : {"--all", "--json"}) {
        SCOPED_TRACE(flag);
        const ToolRun list = runHwcallAs(kOther, env, mRuntime.base(), {"list", flag});
        // A directory that cannot be read must not look like an empty registry, so the tool fails,
        // in the JSON form too.
        EXPECT_EQ(list.exitStatus, 1) << list.out;
        EXPECT_THAT(list.err, ::testing::HasSubstr("cannot list " + mRuntime.dir() + ": EACCES"));
        // The message also points to what still works for this user: asking for an instance by its
        // name.
        EXPECT_THAT(list.err, ::testing::HasSubstr("hwcall <instance> ping"));
    }
    // The owner reads it as before.
    const ToolRun owner = runHwcall(mRuntime.dir(), "list");
    EXPECT_EQ(owner.exitStatus, 0) << owner.err;
    EXPECT_THAT(owner.out, ::testing::HasSubstr(mInstance));
    // Nothing was opened up for the other user to make the listing work.
    struct stat st {};
    ASSERT_EQ(stat(mRuntime.dir().c_str(), &st), 0);
    // The mask keeps the bits for group and others. 0011 leaves them search permission only, which
    // allows opening a known name but not listing or changing the directory.
    EXPECT_EQ(st.st_mode & 0077, 0011u);
}

// Follows one entry from live to dead through the plain, --all and JSON listings.
TEST_F(E2eTest, HwcallListShowsPidsStatesAndDeadEntriesOnRequest) {
    ASSERT_NO_FATAL_FAILURE(startService());
    // Kept now, because the dead entry is still expected to show this pid after the process is
    // gone.
    const std::string pid = std::to_string(mService->pid());
    ToolRun run = runHwcall(mRuntime.dir(), "list");
    EXPECT_EQ(run.exitStatus, 0);
    // The " +" allows for any padding between the columns.
    EXPECT_THAT(run.out, ::testing::ContainsRegex(mInstance + " +" + pid + "  live\n"));
    run = runHwcall(mRuntime.dir(), "list --chain --json");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_THAT(run.out, ::testing::HasSubstr("\"pid\": " + pid + ", \"state\": \"live\""));
    EXPECT_THAT(run.out, ::testing::HasSubstr("{\"name\": \"android.hidl.base@1.0::IBase\", \"hash\": \""));

    // The process is gone but its entry stays in the registry. From here the plain list leaves it
    // out and still succeeds, while --all shows it as dead.
    mService->kill9();
    run = runHwcall(mRuntime.dir(), "list");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.find(mInstance), std::string::npos) << run.out;
    run = runHwcall(mRuntime.dir(), "list --all");
    EXPECT_THAT(run.out, ::testing::ContainsRegex(mInstance + " +" + pid + "  dead\n"));
    run = runHwcall(mRuntime.dir(), "list --all --json");
    EXPECT_THAT(run.out, ::testing::HasSubstr("\"pid\": " + pid + ", \"state\": \"dead\""));
    run = runHwcall(mRuntime.dir(), mInstance + " ping");
    EXPECT_EQ(run.exitStatus, 1);
    // A dead instance gets its own message with the pid, distinct from the "not registered" of an
    // instance that has no entry.
    EXPECT_THAT(run.err, ::testing::HasSubstr("is dead: pid " + pid));
}

// Builds a registry entry by hand for a socket that nobody serves, so that only the tool's own
// time limit can end the call.
TEST_F(E2eTest, HwcallGivesUpOnAServiceThatNeverAnswers) {
    ASSERT_NO_FATAL_FAILURE(startService());
    // An endpoint that takes connections into its backlog and never answers them.
    const std::string path = mRuntime.dir() + "/ep/4000000-00000000000000cc";
    // The kernel completes a connection to a listening socket without an accept, so the tool
    // connects and then waits for a reply.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    hwhost::RegistryEntry entry;
    // The entry repeats what the socket's file name says: pid 4000000, and 0xcc, which the name
    // spells with sixteen hex digits.
    entry.endpoint = {path, 0xcc};
    entry.objectId = 1;
    entry.pid = 4000000;
    ASSERT_EQ(hwhost::writeEntry(mRuntime.dir(), IHwCameraResourceService::descriptor, "stuck", entry, false),
              ::android::OK);
    // A limit of 300 ms keeps the test short, and the message has to repeat that figure.
    const ToolRun run = runHwcall(mRuntime.dir(), "--timeout 300 stuck ping");
    // Closed only after the run: without the listening socket the connection would be refused at
    // once, and the time limit would not be tested.
    close(fd);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("no answer within 300 ms"));
}

}  // namespace
