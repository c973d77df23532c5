// Per-client encoder state and its limits, the debug info, and the state dump against hostile
// descriptors.
#include <fcntl.h>
#include <hwbinder/IPCThreadState.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "Fixture.h"

namespace {

using namespace camres_test;
using namespace camres_example;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IPCThreadState;

// Makes the open look as if process `pid` had sent it: the implementation runs on this thread and
// sees the identity set here. The uid stays the test's own, so only the pid tells callers apart.
int32_t openAs(const ::android::sp<ExampleCameraResource>& impl, pid_t pid, uint32_t w,
               uint32_t h) {
    const auto previous = IPCThreadState::self()->setCallingIdentity({pid, getuid()});
    const int32_t rc = impl->jpegOpenClient(w, h);
    // Without the restore, every later call on this thread would still count as coming from `pid`.
    IPCThreadState::self()->restoreCallingIdentity(previous);
    return rc;
}

// The cases share one implementation and their order matters: the three refused opens must leave
// no client behind, so that the first 640x480 succeeds and the second finds it held.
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
    // The first close has given the client up, so a second one finds nothing to close.
    EXPECT_EQ(static_cast<int32_t>(impl->jpegCloseClient()), kNoClient);
}

// Children that live until their pipe closes, so their pids are real callers.
class Children {
  public:
    // Every child blocks reading a pipe nobody writes to. When pipe2 or a fork fails, pids() is
    // shorter than `n`, which is why the tests assert its size before they index it.
    explicit Children(int n) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                char byte;
                // A child that kept its copy of the write end would never see end of file, and the
                // destructor would wait for it without end.
                close(fds[1]);
                while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
                }
                // Leaves without running the test program's exit handlers or flushing output
                // buffers copied from the parent.
                _exit(0);
            }
            if (pid > 0) mPids.push_back(pid);
        }
        close(fds[0]);
        mHold = fds[1];
    }
    // The close must come first: it gives the children end of file, and only then can waitpid
    // return.
    ~Children() {
        close(mHold);
        for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
    }
    const std::vector<pid_t>& pids() const { return mPids; }
    // Kills and reaps child `i`: its pid then names no process.
    void end(size_t i) {
        kill(mPids[i], SIGKILL);
        // Until it is reaped, a killed child is a zombie and its pid still exists.
        waitpid(mPids[i], nullptr, 0);
        // Later children move down one place, so after end(0) the former child 1 is pids()[0].
        // Callers copy the pids they still need beforehand.
        mPids.erase(mPids.begin() + static_cast<long>(i));
    }

  private:
    std::vector<pid_t> mPids;
    int mHold = -1;
};

// One child more than there are slots: the last is refused while all holders live, then admitted
// once child 0 is gone, with no close from that child.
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

// The service with a clock the test moves, and pids the test can say now name a later process.
class ControlledResource : public ExampleCameraResource {
  public:
    // From now on `pid` names another process than the one that had it.
    void recycle(pid_t pid) {
        std::lock_guard<std::mutex> guard(mLock);
        mRecycled.insert(pid);
    }
    void advance(int64_t ms) { mNow += ms; }
    int64_t now() const { return mNow; }

  protected:
    // Takes the real state of the process and, for a recycled pid, reports a start time one
    // higher. The shift stays in force, so a client opened after recycle() keeps matching its
    // process on later calls.
    ProcessLife lifeOf(pid_t pid) const override {
        ProcessLife life = ExampleCameraResource::lifeOf(pid);
        std::lock_guard<std::mutex> guard(mLock);
        if (life.state == ProcessLife::kAlive && mRecycled.count(pid) != 0) ++life.startTime;
        return life;
    }
    // Time stands still between calls to advance(), so idle times in the tests are exact to the
    // millisecond.
    int64_t clockMs() const override { return mNow; }

  private:
    mutable std::mutex mLock;
    std::set<pid_t> mRecycled;  // guarded by mLock
    std::atomic<int64_t> mNow{1'000'000};
};

// Encodes a 2x2 RGBA picture (2 * 2 * 4 = 16 bytes, rows packed) as process `pid`. That is well
// inside the 64x64 the tests open with, so the result turns on whether `pid` holds a client.
int32_t encodeAs(const ::android::sp<ExampleCameraResource>& impl, pid_t pid) {
    JpegRequest r;
    r.input = {kFormatRgba8888, 2, 2, 0, 0};
    r.inputSize = 16;
    r.outputCapacity = 1 << 16;
    r.quality = 80;
    const FdHandle in = memfdOf(std::vector<uint8_t>(16, 0x80));
    const FdHandle out = memfdOf({});
    const auto previous = IPCThreadState::self()->setCallingIdentity({pid, getuid()});
    const EncodeResult e = jpegencode(impl, r, in, out);
    IPCThreadState::self()->restoreCallingIdentity(previous);
    return e.result;
}

std::string dumpOf(const ::android::sp<ExampleCameraResource>& impl) {
    const FdHandle out = memfdOf({});
    EXPECT_TRUE(impl->debug(hidl_handle(out.handle()), {}).isOk());
    const std::vector<uint8_t> bytes = out.contents();
    return std::string(bytes.begin(), bytes.end());
}

// The pid is the same throughout; only its start time changes. The old client must neither serve
// the later process (kNoClient) nor block its open (no kClientBusy).
TEST(ClientStateTest, ARecycledPidNeitherInheritsNorIsRefusedByTheDeadClient) {
    const ::android::sp<ControlledResource> impl = new ControlledResource();
    Children children(1);
    ASSERT_EQ(children.pids().size(), 1u);
    const pid_t pid = children.pids()[0];
    ASSERT_EQ(openAs(impl, pid, 64, 64), kOk);
    ASSERT_EQ(encodeAs(impl, pid), kOk);

    impl->recycle(pid);
    EXPECT_EQ(encodeAs(impl, pid), kNoClient);
    EXPECT_EQ(openAs(impl, pid, 64, 64), kOk);
    EXPECT_EQ(encodeAs(impl, pid), kOk);
    const std::string dump = dumpOf(impl);
    // A count of one shows that the new client replaced the stale one and was not added beside it.
    EXPECT_NE(dump.find("1 open jpeg clients"), std::string::npos) << dump;
}

TEST(ClientStateTest, ClientsOfEndedProcessesAreDroppedAtEveryOpen) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    Children children(3);
    ASSERT_EQ(children.pids().size(), 3u);
    const pid_t gone = children.pids()[0];
    const pid_t second = children.pids()[1];
    const pid_t third = children.pids()[2];
    ASSERT_EQ(openAs(impl, gone, 64, 64), kOk);
    ASSERT_EQ(openAs(impl, second, 64, 64), kOk);
    // The pids were copied above because this call shifts the list.
    children.end(0);
    ASSERT_EQ(openAs(impl, third, 64, 64), kOk);  // far below capacity
    const std::string dump = dumpOf(impl);
    EXPECT_NE(dump.find("2 open jpeg clients"), std::string::npos) << dump;
    // The colon ends the number, so looking for pid 12 does not match an entry for pid 123.
    EXPECT_EQ(dump.find("pid " + std::to_string(gone) + ":"), std::string::npos) << dump;
}

// A process names itself: a name that looks like the fields after it must not make the
// service read it as ended (or as started at another time).
TEST(ClientStateTest, AProcessNameThatMimicsItsStatFieldsDoesNotEndItsClient) {
    // PR_GET_NAME writes at most 16 bytes, terminator included.
    char saved[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
    // The stat line puts the name in parentheses before the state letter. A reader that stopped at
    // the first ")" would take the Z for the state, which means zombie. The 14 characters fit the
    // limit of 15.
    ASSERT_EQ(prctl(PR_SET_NAME, "x) Z 1 1 1 1 1"), 0);
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    // Forked after the renaming, the child inherits the name, so both callers below carry it.
    Children children(1);
    ASSERT_EQ(children.pids().size(), 1u);
    EXPECT_EQ(openAs(impl, getpid(), 64, 64), kOk);
    EXPECT_EQ(openAs(impl, children.pids()[0], 64, 64), kOk);  // an open sweeps the ended
    EXPECT_EQ(encodeAs(impl, getpid()), kOk);
    EXPECT_EQ(openAs(impl, getpid(), 64, 64), kClientBusy);
    // The other tests run in this same process, so the name is put back.
    prctl(PR_SET_NAME, saved);
}

// Holder i opens at start + i. The encode by holder 0 renews its client at start + 8, which leaves
// holder 1, last active at start + 1, as the longest idle.
TEST(ClientStateTest, AClientIdlePastTheBoundYieldsItsSlotWhenAnotherCallerNeedsOne) {
    const ::android::sp<ControlledResource> impl = new ControlledResource();
    Children children(kMaxJpegClients + 1);
    ASSERT_EQ(children.pids().size(), kMaxJpegClients + 1);
    const std::vector<pid_t>& pids = children.pids();
    const int64_t start = impl->now();
    // Eight idle holders, opened 1 ms apart; the first keeps using its client.
    for (size_t i = 0; i < kMaxJpegClients; ++i) {
        ASSERT_EQ(openAs(impl, pids[i], 64, 64), kOk);
        impl->advance(1);
    }
    const pid_t late = pids.back();
    EXPECT_EQ(openAs(impl, late, 64, 64), kTooManyClients);
    ASSERT_EQ(encodeAs(impl, pids[0]), kOk);

    // The second holder, idle the longest, reaches the bound one millisecond from here.
    impl->advance(start + 1 + ExampleCameraResource::kJpegClientIdleReclaimMs - 1 - impl->now());
    // Holder 1 has now been idle for one millisecond less than the bound, so nobody has to yield
    // yet.
    EXPECT_EQ(openAs(impl, late, 64, 64), kTooManyClients);
    impl->advance(1);
    // At exactly the bound holder 1 yields. Holder 2, opened one millisecond later, is still just
    // short of it.
    EXPECT_EQ(openAs(impl, late, 64, 64), kOk);
    EXPECT_EQ(encodeAs(impl, late), kOk);
    EXPECT_EQ(encodeAs(impl, pids[1]), kNoClient);
    EXPECT_EQ(encodeAs(impl, pids[0]), kOk);
    for (size_t i = 2; i < kMaxJpegClients; ++i) {
        // The answer kClientBusy shows that these holders kept their clients: only one slot
        // changed hands.
        EXPECT_EQ(openAs(impl, pids[i], 64, 64), kClientBusy) << "holder " << i;
    }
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

TEST(ClientStateTest, DebugInfoNamesTheServingProcess) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    int calls = 0;
    ::android::hidl::base::V1_0::DebugInfo info;
    ASSERT_TRUE(impl->getDebugInfo([&](const auto& i) {
                        ++calls;
                        info = i;
                    })
                    .isOk());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(info.pid, getpid());
    // The address is reported as zero, so a caller learns nothing of the process's memory layout.
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_64BIT);
}

TEST(ClientStateTest, DumpToAFullOrClosedPipeNeitherBlocksNorSignals) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    int fds[2];
    // Non-blocking at first, so that the filling loop ends with an error once the pipe is full.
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
    // A SIGPIPE that was blocked during the write and left behind would not end the process, but
    // it would show as pending here.
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
