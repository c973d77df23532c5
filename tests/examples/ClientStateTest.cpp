// Per-client encoder state and its limits, and the state dump against hostile descriptors.
#include <fcntl.h>
#include <hwbinder/IPCThreadState.h>
#include <signal.h>
#include <sys/wait.h>

#include "Fixture.h"

namespace {

using namespace camres_test;
using namespace camres_example;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IPCThreadState;

int32_t openAs(const ::android::sp<ExampleCameraResource>& impl, pid_t pid, uint32_t w,
               uint32_t h) {
    const auto previous = IPCThreadState::self()->setCallingIdentity({pid, getuid()});
    const int32_t rc = impl->jpegOpenClient(w, h);
    IPCThreadState::self()->restoreCallingIdentity(previous);
    return rc;
}

TEST(ClientStateTest, OneClientPerProcessWithBoundedSides) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    const struct {
        uint32_t w, h;
        int32_t expected;
    } cases[] = {
        {0, 480, kBadGeometry}, {640, 0, kBadGeometry},  {kMaxSide + 1, 480, kBadGeometry},
        {640, 480, kOk},        {640, 480, kClientBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(static_cast<int32_t>(impl->jpegOpenClient(c.w, c.h)), c.expected);
    }
    EXPECT_EQ(static_cast<int32_t>(impl->jpegCloseClient()), kOk);
    EXPECT_EQ(static_cast<int32_t>(impl->jpegCloseClient()), kNoClient);
}

// Children that live until their pipe closes, so their pids are real callers.
class Children {
  public:
    explicit Children(int n) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                char byte;
                close(fds[1]);
                while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            if (pid > 0) mPids.push_back(pid);
        }
        close(fds[0]);
        mHold = fds[1];
    }
    ~Children() {
        close(mHold);
        for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
    }
    const std::vector<pid_t>& pids() const { return mPids; }
    // Kills and reaps child `i`: its pid then names no process.
    void end(size_t i) {
        kill(mPids[i], SIGKILL);
        waitpid(mPids[i], nullptr, 0);
        mPids.erase(mPids.begin() + static_cast<long>(i));
    }

  private:
    std::vector<pid_t> mPids;
    int mHold = -1;
};

TEST(ClientStateTest, ClientSlotsAreBoundedAndADeadClientsSlotIsReused) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    Children children(kMaxJpegClients + 1);
    ASSERT_EQ(children.pids().size(), kMaxJpegClients + 1);
    for (size_t i = 0; i < kMaxJpegClients; ++i) {
        EXPECT_EQ(openAs(impl, children.pids()[i], 64, 64), kOk);
    }
    const pid_t late = children.pids().back();
    EXPECT_EQ(openAs(impl, late, 64, 64), kTooManyClients);
    children.end(0);
    EXPECT_EQ(openAs(impl, late, 64, 64), kOk);
}

TEST(ClientStateTest, DumpDescribesTheOpenClients) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    ASSERT_EQ(static_cast<int32_t>(impl->jpegOpenClient(320, 240)), kOk);
    const FdHandle out = memfdOf({});
    hidl_vec<hidl_string> options(1);
    options[0] = "fds";
    ASSERT_TRUE(impl->debug(hidl_handle(out.handle()), options).isOk());
    const std::vector<uint8_t> bytes = out.contents();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("1 open jpeg clients"), std::string::npos) << text;
    EXPECT_NE(text.find("pid " + std::to_string(getpid()) + ": up to 320x240"), std::string::npos)
        << text;
    EXPECT_NE(text.find("fds "), std::string::npos) << text;
}

TEST(ClientStateTest, DumpToAFullOrClosedPipeNeitherBlocksNorSignals) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    FdHandle readEnd(fds[0]);
    const FdHandle writeEnd(fds[1]);
    const std::vector<char> fill(65536, 'x');
    while (write(writeEnd.fd(), fill.data(), fill.size()) > 0) {
    }
    // Blocking again, as a client's descriptor would be: a plain write would wait for ever.
    ASSERT_EQ(fcntl(writeEnd.fd(), F_SETFL, 0), 0);
    EXPECT_TRUE(impl->debug(hidl_handle(writeEnd.handle()), {}).isOk());

    // With the reader gone a write raises SIGPIPE, which would end this process.
    readEnd = FdHandle();
    EXPECT_TRUE(impl->debug(hidl_handle(writeEnd.handle()), {}).isOk());
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
