// The kit's checks: what every implementation and every carrier of IHwCameraResourceService must
// keep, whatever meaning it gives the records' plain bytes. Compiled into the binary that runs
// them, on its copy of GoogleTest.
#include <android/hidl/base/1.0/IBase.h>
#include <camres/testkit/Testkit.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KitChecks.h"

namespace camres_testkit {

// Runs the body of one check on a detached thread while the caller polls every 5 ms. The time
// limit applies to the call the watch marks as active, not to the body as a whole, so a check of a
// thousand short calls may run far longer than callTimeout. After a hang the caller returns and
// the body's thread stays behind, which is why watch, done and body are captured by value.
void runCheck(const std::function<void()>& body) {
    auto watch = std::make_shared<CallWatch>();
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    // Shared ownership keeps the lock and the condition variable alive for a body that finishes
    // after this function has given up and returned.
    auto done = std::make_shared<Done>();
    std::thread([watch, done, body] {
        watchThisThread(watch);
        body();
        std::lock_guard<std::mutex> l(done->lock);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> l(done->lock);
    for (;;) {
        // The predicate also covers a body that ended before the wait began, and spurious
        // wake-ups. While it waits, the lock is released, so the body's thread can set done.
        if (done->changed.wait_for(l, std::chrono::milliseconds(5), [&] { return done->done; })) return;
        // Taken while done->lock is held, so the order is done first, then watch. Code that holds
        // the watch lock must not go on to take done->lock.
        std::lock_guard<std::mutex> w(watch->lock);
        if (watch->active && std::chrono::steady_clock::now() - watch->start > options().callTimeout) {
            // Set under the same lock as the test above, so the call cannot be marked finished
            // between the decision and the mark. markHung then makes later checks skip instead of
            // calling a service that is stuck.
            watch->abandoned = true;
            markHung(watch->what);
            ADD_FAILURE() << watch->what << ": the contract asks for an answer; none came within "
                          << options().callTimeout.count() << " ms";
            return;
        }
    }
}

namespace {

using android::sp;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;

// Descriptors the runtime itself may open between two counts (a pooled connection, a watch):
// far below the 1000 that one leaked descriptor per call would add.
constexpr int kDescriptorSlack = 4;
// Calls made before the first count, so that descriptors a service opens once and keeps are
// already in the baseline and are not taken for a leak.
constexpr int kWarmUpCalls = 100;
// With a slack of 4, a leak on every 200th call adds 5 descriptors and fails the check, while one
// on every 250th adds 4 and still passes. Lowering this number makes the check blind to more
// frequent leaks.
constexpr int kCountedCalls = 1000;
constexpr size_t kPictureBytes = 64 * 1024;
// How long a service must outlive an answer that its stub might end it for: the stub's check
// runs microseconds after the reply leaves.
constexpr std::chrono::milliseconds kDeathWindow{250};

// Every check starts here: no call on a subject that has hung, and a clear failure when there
// is nothing to call.
#define CAMRES_KIT_SERVICE(s)                                                                    \
    if (subjectHung())                                                                          \
        GTEST_SKIP() << "not run: an earlier call (" << hungCall() << ") passed the call deadline of " \
                     << options().callTimeout.count() << " ms, so the kit calls this service no more"; \
    const sp<IHwCameraResourceService> s = subject().service();                                  \
    if (s == nullptr) FAIL() << "no implementation to test: " << subject().problem()

// Runs one call within the deadline, failing the check (and stopping it) when it hangs.
#define CAMRES_KIT_CALL(what, ...)                                                               \
    do {                                                                                        \
        if (!callBounded(what, [&] { __VA_ARGS__; })) {                                        \
            FAIL() << what << ": the contract asks for an answer; none came within "           \
                   << options().callTimeout.count() << " ms";                                   \
        }                                                                                       \
    } while (false)

std::string statusText(const android::hardware::details::return_status& r) { return r.description(); }

// Whether the service still answers, for checks that try to make it fall over.
::testing::AssertionResult stillAnswers(const sp<IHwCameraResourceService>& s, const std::string& after) {
    // Stays false unless the ping really came back OK. Both locals are read only after callBounded
    // has returned true, when the lambda has run to its end.
    bool ok = false;
    std::string why;
    if (!callBounded("ping after " + after, [&] {
            Return<void> r = s->ping();
            ok = r.isOk();
            if (!ok) why = r.description();
        })) {
        return ::testing::AssertionFailure() << "after " << after << ", ping got no answer within the call deadline";
    }
    if (!ok)
        return ::testing::AssertionFailure() << "after " << after << ", the service no longer answers: ping failed with "
                                             << why;
    return ::testing::AssertionSuccess();
}

// Counts death notices. serviceDied arrives on a binder thread while the check waits on its own,
// so the count is touched only under mLock.
class CountingRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t, const android::wp<IBase>&) override {
        std::lock_guard<std::mutex> l(mLock);
        ++mCount;
        mChanged.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(mLock);
        // Returns as soon as n notices are in, and true at once if they came earlier. More than n
        // also satisfies it, so a check that wants exactly n has to read count() afterwards.
        return mChanged.wait_for(l, bound, [&] { return mCount >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> l(mLock);
        return mCount;
    }

  private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mCount = 0;
};

// Two pictures' worth of memory files for a record's handles.
struct RecordFiles {
    // The records built from these files only point at the handles and do not own them, so a
    // RecordFiles must outlive the call that uses it. Each of the two files holds 65536 bytes.
    MemoryFile in{std::vector<uint8_t>(kPictureBytes, 0x40)};
    MemoryFile out{std::vector<uint8_t>(kPictureBytes, 0)};
};

// Leaves each field other than the two handles at its zero value. Null is accepted for either
// handle and gives a record with a null handle, which the odd-handle check relies on.
HwCopybitParam copybitRecord(const native_handle_t* h1, const native_handle_t* h2) {
    HwCopybitParam p{};
    p.handle1 = h1;
    p.handle2 = h2;
    return p;
}

HwJpegEncoderConfig jpegRecord(const native_handle_t* h1, const native_handle_t* h2) {
    HwJpegEncoderConfig c{};
    c.handle1 = h1;
    c.handle2 = h2;
    return c;
}

// One call of a method with harmless arguments; *status the transport status, *callbacks how
// often jpegencode called back before it returned.
void callMethod(const sp<IHwCameraResourceService>& s, int code, RecordFiles& f, std::string* status,
                int* callbacks) {
    // Writes *status only on failure, so the caller must pass an empty string and can read an
    // empty one afterwards as OK. Calling isOk() also marks the result as checked; libhidl aborts
    // the process when a failed result is destroyed unchecked.
    auto take = [&](const android::hardware::details::return_status& r) {
        if (!r.isOk()) *status = r.description();
    };
    switch (code) {
        case 1: take(s->isCopybitSupportedOutFormat(1)); break;
        case 2: take(s->getCopybitDefaultOutFormat()); break;
        case 3: take(s->getCopybitOutUsage(0)); break;
        case 4: {
            // Counted in a local and copied out after the call returns. *callbacks is set even
            // when the transport failed, and is left untouched for each of the other codes.
            int n = 0;
            take(s->jpegencode(jpegRecord(f.in.handle(), f.out.handle()), [&](uint64_t, int32_t) { ++n; }));
            if (callbacks != nullptr) *callbacks = n;
            break;
        }
        case 5: take(s->copybit(copybitRecord(f.in.handle(), f.out.handle()))); break;
        case 6: take(s->jpegOpenClient(0, 0)); break;
        case 7: take(s->jpegCloseClient()); break;
        // A code outside 1 to 7 makes no call and leaves *status empty, which a caller would read
        // as success.
        default: break;
    }
}

// Indexed by transaction code, so the empty entry at 0 keeps the codes and names aligned:
// kMethodNames[4] is jpegencode. The order must match the switch in callMethod.
const char* const kMethodNames[] = {"", "isCopybitSupportedOutFormat", "getCopybitDefaultOutFormat",
                                    "getCopybitOutUsage", "jpegencode", "copybit", "jpegOpenClient",
                                    "jpegCloseClient"};

// ---------------------------------------------------------------------------------------------
// The base interface.

CAMRES_KIT_CHECK(CamresKitBase, InterfaceDescriptorIsTheInterfacesOwn) {
    CAMRES_KIT_SERVICE(s);
    std::string got;
    int calls = 0;
    Return<void> r;
    // The string handed to the callback is valid only while the callback runs, so it is copied
    // into a std::string before being compared.
    CAMRES_KIT_CALL("interfaceDescriptor", r = s->interfaceDescriptor([&](const hidl_string& d) {
        ++calls;
        got = d;
    }));
    ASSERT_TRUE(r.isOk()) << "interfaceDescriptor: the transport status is " << statusText(r);
    EXPECT_EQ(calls, 1) << "interfaceDescriptor: the contract asks for one answer";
    EXPECT_EQ(got, IHwCameraResourceService::descriptor)
        << "interfaceDescriptor: the contract asks for the interface's descriptor";
}

CAMRES_KIT_CHECK(CamresKitBase, InterfaceChainIsTheInterfaceThenTheBase) {
    CAMRES_KIT_SERVICE(s);
    std::vector<std::string> chain;
    Return<void> r;
    CAMRES_KIT_CALL("interfaceChain", r = s->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        for (const auto& d : c) chain.push_back(d);
    }));
    ASSERT_TRUE(r.isOk()) << "interfaceChain: the transport status is " << statusText(r);
    // The order counts, because vectors compare element by element: the most derived interface
    // comes first and IBase last. A missing or an additional entry fails too.
    const std::vector<std::string> expected = {IHwCameraResourceService::descriptor, IBase::descriptor};
    EXPECT_EQ(chain, expected) << "interfaceChain: the contract asks for this interface, then the base interface";
}

CAMRES_KIT_CHECK(CamresKitBase, HashChainHasOneHashPerChainEntryInChainOrder) {
    CAMRES_KIT_SERVICE(s);
    size_t chainSize = 0;
    std::vector<hidl_array<uint8_t, 32>> hashes;
    Return<void> r1, r2;
    CAMRES_KIT_CALL("interfaceChain", r1 = s->interfaceChain([&](const hidl_vec<hidl_string>& c) { chainSize = c.size(); }));
    CAMRES_KIT_CALL("getHashChain", r2 = s->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
        for (const auto& e : h) hashes.push_back(e);
    }));
    ASSERT_TRUE(r1.isOk()) << "interfaceChain: the transport status is " << statusText(r1);
    ASSERT_TRUE(r2.isOk()) << "getHashChain: the transport status is " << statusText(r2);
    // An ASSERT, since the comparison of the last hash makes sense only when hashes and chain
    // entries pair up one to one.
    ASSERT_EQ(hashes.size(), chainSize) << "getHashChain: the contract asks for one 32-byte hash per chain entry";
    // Two empty lists would pass the size comparison above, and back() on an empty vector is
    // undefined, so an empty list must stop the check here.
    ASSERT_FALSE(hashes.empty());
    // Compares all 32 bytes of the last entry with the hash that libhidl itself carries for IBase.
    // The value of the entry before it is not compared, only its presence through the size.
    EXPECT_EQ(std::memcmp(hashes.back().data(), IBase::hashDigest().data(), 32), 0)
        << "getHashChain: the last entry must be the base interface's published hash, in chain order";
}

CAMRES_KIT_CHECK(CamresKitBase, PingAnswers) {
    CAMRES_KIT_SERVICE(s);
    Return<void> r;
    CAMRES_KIT_CALL("ping", r = s->ping());
    EXPECT_TRUE(r.isOk()) << "ping: the transport status is " << statusText(r);
}

CAMRES_KIT_CHECK(CamresKitBase, GetDebugInfoAnswersOnceAndNoAddressLeavesTheService) {
    CAMRES_KIT_SERVICE(s);
    int calls = 0;
    DebugInfo info{};
    Return<void> r;
    CAMRES_KIT_CALL("getDebugInfo", r = s->getDebugInfo([&](const DebugInfo& i) {
        ++calls;
        info = i;
    }));
    ASSERT_TRUE(r.isOk()) << "getDebugInfo: the transport status is " << statusText(r);
    EXPECT_EQ(calls, 1) << "getDebugInfo: the contract asks for one answer";
    // Only for a service in another process. An implementation running in this process may report
    // its own address, which the check accepts.
    if (subject().remote()) {
        EXPECT_EQ(info.ptr, 0u) << "getDebugInfo: across processes the pointer must be 0 (no address leaves the process)";
    }
}

CAMRES_KIT_CHECK(CamresKitBase, DebugIntoAPipeReturnsWhileTheReaderDrainsIt) {
    CAMRES_KIT_SERVICE(s);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    std::atomic<bool> stop{false};
    std::atomic<size_t> drained{0};
    // Drained while the call runs, as a dumping tool reads it: a full pipe must not stall the dump.
    std::thread reader([&] {
        char buf[4096];
        // Without O_NONBLOCK the reader would block in read() on an empty pipe, since the write
        // end stays open here, and would never see stop; the join below would then hang.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (!stop.load()) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                drained += static_cast<size_t>(n);
            } else {
                // Reached when the pipe is empty, as read() then returns -1. The short sleep keeps
                // the reader from spinning while the dump is being produced.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // Room for one descriptor and no integers. The handle only carries the descriptor's number and
    // does not take ownership of it.
    native_handle_t* h = native_handle_create(1, 0);
    h->data[0] = fds[1];
    Return<void> r;
    const bool answered = callBounded("debug into a pipe", [&] { r = s->debug(hidl_handle(h), {}); });
    // The reader is stopped and joined before any descriptor is closed, so it cannot read from a
    // number that has been closed and given to another file. No assertion stands between its start
    // and the join, because returning with a joinable std::thread ends the process.
    stop = true;
    reader.join();
    // Frees the handle structure only; native_handle_delete does not close descriptors. The state
    // of the write end seen on the next line is therefore the call's doing.
    native_handle_delete(h);
    // Has to be read before the cleanup. F_GETFD fails on a closed descriptor, so a negative
    // result means that the call closed the caller's write end.
    const bool writeEndOpen = fcntl(fds[1], F_GETFD) >= 0;
    close(fds[0]);
    if (writeEndOpen) close(fds[1]);
    ASSERT_TRUE(answered) << "debug: no answer within " << options().callTimeout.count() << " ms while its pipe was drained";
    EXPECT_TRUE(r.isOk()) << "debug: the transport status is " << statusText(r);
    EXPECT_TRUE(writeEndOpen) << "debug: the contract asks to leave the caller's descriptor open";
}

CAMRES_KIT_CHECK(CamresKitBase, DebugIntoAFileReturnsLeavesItOpenAndWritesNothingToStandardOutput) {
    CAMRES_KIT_SERVICE(s);
    char path[] = "/tmp/camres-testkit-debug-XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The file stays usable through fd and disappears with the last descriptor, so an early return
    // from the check leaves nothing in /tmp.
    unlink(path);
    // An open descriptor afterwards is not enough: if the call closed this one, its number could
    // have been reused for another file. The identity taken here is compared with the one taken
    // after the call.
    const FdIdentity before = identify(fd);
    native_handle_t* h = native_handle_create(1, 0);
    h->data[0] = fd;
    Return<void> r;
    bool answered = false;
    // -1 means not measured, which is kept apart from 0, meaning measured and silent. Only a
    // measured value is held against the service.
    int64_t stdoutGrew = -1;
    if (subject().remote()) {
        const int64_t a = subject().serviceStdoutBytes();
        answered = callBounded("debug into a file", [&] { r = s->debug(hidl_handle(h), {}); });
        const int64_t b = subject().serviceStdoutBytes();
        if (a >= 0 && b >= 0) stdoutGrew = b - a;
    } else {
        // The implementation runs here: this process's standard output goes to a scratch file
        // for the length of the call.
        std::fflush(stdout);
        // Keeps the real standard output under a second number so it can be put back after the
        // call. Until then, anything this process prints lands in the scratch file.
        const int saved = dup(STDOUT_FILENO);
        char capPath[] = "/tmp/camres-testkit-stdout-XXXXXX";
        const int cap = mkostemp(capPath, O_CLOEXEC);
        if (saved >= 0 && cap >= 0) {
            unlink(capPath);
            dup2(cap, STDOUT_FILENO);
            answered = callBounded("debug into a file", [&] { r = s->debug(hidl_handle(h), {}); });
            // Text still in the stdio buffer must reach the scratch file before the real output is
            // restored; otherwise it would go to the terminal and be missing from the size. The
            // scratch file started empty, so its size is the number of bytes written.
            std::fflush(stdout);
            dup2(saved, STDOUT_FILENO);
            struct stat st {};
            if (fstat(cap, &st) == 0) stdoutGrew = st.st_size;
        }
        if (saved >= 0) close(saved);
        if (cap >= 0) close(cap);
    }
    native_handle_delete(h);
    const FdIdentity after = identify(fd);
    if (after.open) close(fd);
    ASSERT_TRUE(answered) << "debug: no answer within " << options().callTimeout.count() << " ms";
    EXPECT_TRUE(r.isOk()) << "debug: the transport status is " << statusText(r);
    EXPECT_TRUE(sameFile(before, after)) << "debug: the contract asks to leave the caller's descriptor open";
    if (stdoutGrew < 0) {
        ::testing::Test::RecordProperty("stdout", "not seen: the kit cannot read this service's standard output");
    } else {
        EXPECT_EQ(stdoutGrew, 0) << "debug: the dump goes to the descriptor given, yet " << stdoutGrew
                                 << " bytes went to standard output during the call";
    }
}

CAMRES_KIT_CHECK(CamresKitBase, NotifySyspropsChangedAnswers) {
    CAMRES_KIT_SERVICE(s);
    Return<void> r;
    CAMRES_KIT_CALL("notifySyspropsChanged", r = s->notifySyspropsChanged());
    EXPECT_TRUE(r.isOk()) << "notifySyspropsChanged: the transport status is " << statusText(r);
    EXPECT_TRUE(stillAnswers(s, "notifySyspropsChanged"));
}

// ---------------------------------------------------------------------------------------------
// The seven methods.

CAMRES_KIT_CHECK(CamresKitMethods, EveryMethodAnswersWithAnOkTransportStatus) {
    CAMRES_KIT_SERVICE(s);
    for (int code = 1; code <= 7; ++code) {
        SCOPED_TRACE(kMethodNames[code]);
        // Fresh files for each code, so what one method does to its pictures cannot influence the
        // next.
        RecordFiles f;
        std::string status;
        CAMRES_KIT_CALL(kMethodNames[code], callMethod(s, code, f, &status, nullptr));
        EXPECT_EQ(status, "") << kMethodNames[code] << ": the contract asks for an OK transport status";
    }
}

CAMRES_KIT_CHECK(CamresKitMethods, JpegencodeCallsItsCallbackExactlyOnceBeforeItReturns) {
    CAMRES_KIT_SERVICE(s);
    RecordFiles f;
    std::string status;
    // Starts at -1, a value no call can produce, so a failure message that shows -1 means
    // callMethod never stored a count.
    int callbacks = -1;
    // Across processes the first callback is the reply, and the stub ends a service whose
    // implementation calls back again: its death, soon after the reply, is the sign.
    sp<CountingRecipient> death;
    if (subject().remote()) {
        death = new CountingRecipient();
        // Starts as a value of false with an OK status. Both have to be tested below, since a link
        // can fail in transport or be answered with a refusal.
        Return<bool> linked = false;
        CAMRES_KIT_CALL("linkToDeath", linked = s->linkToDeath(death, 0));
        // Without a link the check goes on and judges by the transport status and the callback
        // count alone, rather than failing over a notice it cannot receive.
        if (!linked.isOk() || !static_cast<bool>(linked)) death = nullptr;
    }
    CAMRES_KIT_CALL("jpegencode", callMethod(s, 4, f, &status, &callbacks));
    if (death != nullptr) {
        // A healthy service uses up the whole window, as the wait ends early only on a death. Each
        // passing run against a remote service therefore takes at least 250 ms.
        const bool died = death->waitFor(1, kDeathWindow);
        // The isOk() call marks the result as checked, because unlinking from a service that has
        // just died may fail and an unchecked failure would abort this process.
        s->unlinkToDeath(death).isOk();
        ASSERT_FALSE(died) << "jpegencode: the service died right after answering (its stub ends a service whose "
                              "implementation calls the callback more than once)";
    }
    if (subject().remote() && !status.empty()) {
        FAIL() << "jpegencode: the transport status is " << status
               << " (across processes the stub ends a service whose implementation calls back twice or never)";
    }
    ASSERT_EQ(status, "") << "jpegencode: the transport status is " << status;
    EXPECT_EQ(callbacks, 1) << "jpegencode: the contract asks for exactly one callback before it returns; it ran "
                            << callbacks << " times";
}

// The records' descriptors belong to the caller: not closed by the call, and not kept.
CAMRES_KIT_CHECK(CamresKitMethods, RecordDescriptorsStayTheCallersAndAreNotKept) {
    CAMRES_KIT_SERVICE(s);
    for (int code : {5, 4}) {
        SCOPED_TRACE(kMethodNames[code]);
        RecordFiles f;
        // Taken before the call, so that a descriptor closed by the call and reopened on another
        // file under the same number is told apart from one left alone.
        const FdIdentity in = identify(f.in.fd()), out = identify(f.out.fd());
        std::string status;
        CAMRES_KIT_CALL(kMethodNames[code], callMethod(s, code, f, &status, nullptr));
        ASSERT_EQ(status, "") << kMethodNames[code] << ": the transport status is " << status;
        EXPECT_TRUE(sameFile(in, identify(f.in.fd())))
            << kMethodNames[code] << ": handle1's descriptor must stay open and the caller's; the call closed it";
        EXPECT_TRUE(sameFile(out, identify(f.out.fd())))
            << kMethodNames[code] << ": handle2's descriptor must stay open and the caller's; the call closed it";
        // Goes no further once a descriptor was closed: the repeated calls below would only blur
        // the cause. HasFailure covers the whole test, so a failure on code 5 also keeps code 4
        // from running.
        if (::testing::Test::HasFailure()) return;

        const pid_t pid = subject().servicePid();
        bool hung = false;
        // Makes n calls, each with new files, so that an implementation that keeps what it
        // receives holds one more set after each call. The files here close at the end of each
        // turn and do not add to the count. It stops at the first hang or failed call.
        auto calls = [&](int n) {
            for (int i = 0; i < n && !hung; ++i) {
                RecordFiles g;
                std::string st;
                hung = !callBounded(kMethodNames[code], [&] { callMethod(s, code, g, &st, nullptr); });
                if (!st.empty()) {
                    ADD_FAILURE() << kMethodNames[code] << ": call " << i << " failed with " << st;
                    return;
                }
            }
        };
        calls(kWarmUpCalls);
        const int before = countDescriptors(pid);
        calls(kCountedCalls);
        const int after = countDescriptors(pid);
        ASSERT_FALSE(hung) << kMethodNames[code] << ": a call got no answer within the deadline";
        // A negative count means the descriptors could not be read, for example from a process
        // this one may not inspect. That is recorded as a property and is not a failure.
        if (before < 0 || after < 0) {
            ::testing::Test::RecordProperty("descriptors", "not counted: the kit cannot read the service's descriptors");
            continue;
        }
        EXPECT_LE(after, before + kDescriptorSlack)
            << kMethodNames[code] << ": the service held " << before << " descriptors after " << kWarmUpCalls
            << " calls and " << after << " after " << kCountedCalls
            << " more: it keeps or leaks what the calls carry";
    }
}

// Handles an implementation may meet from a careless or hostile caller: each gets an answer (any
// result) and the service lives on.
CAMRES_KIT_CHECK(CamresKitMethods, OddHandlesGetAnAnswerAndTheServiceLivesOn) {
    CAMRES_KIT_SERVICE(s);
    char filePath[] = "/tmp/camres-testkit-unlinked-XXXXXX";
    const int unlinked = mkostemp(filePath, O_CLOEXEC);
    ASSERT_GE(unlinked, 0) << std::strerror(errno);
    unlink(filePath);
    char fifoDir[] = "/tmp/camres-testkit-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(fifoDir), nullptr) << std::strerror(errno);
    const std::string fifoPath = std::string(fifoDir) + "/fifo";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0) << std::strerror(errno);
    // Because this descriptor is itself a writer, a read from the empty FIFO does not report end
    // of file. O_NONBLOCK belongs to the open file and so travels with a duplicated descriptor:
    // such a read fails at once with EAGAIN instead of waiting.
    const int fifo = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // RDWR: no wait for a peer
    unlink(fifoPath.c_str());
    rmdir(fifoDir);
    ASSERT_GE(fifo, 0) << std::strerror(errno);

    // Not null, yet without any descriptor: an implementation that tests only for null and then
    // takes data[0] as a descriptor reads something that is not one.
    native_handle_t* empty = native_handle_create(0, 0);
    native_handle_t* file = native_handle_create(1, 0);
    file->data[0] = unlinked;
    native_handle_t* pipeH = native_handle_create(1, 0);
    pipeH->data[0] = fifo;
    MemoryFile good(std::vector<uint8_t>(kPictureBytes, 0));
    struct Row {
        const char* what;
        const native_handle_t* h1;
        const native_handle_t* h2;
    };
    const Row rows[] = {
        {"null handles", nullptr, nullptr},
        {"empty handles", empty, empty},
        {"a null and a good handle", nullptr, good.handle()},
        {"an unlinked file", file, file},
        {"a FIFO", pipeH, pipeH},
        {"a FIFO as output", good.handle(), pipeH},
    };
    for (const Row& row : rows) {
        for (int code : {5, 4}) {
            const std::string what = std::string(kMethodNames[code]) + " with " + row.what;
            SCOPED_TRACE(what);
            std::string status;
            // Calls callBounded directly instead of through CAMRES_KIT_CALL, whose FAIL would
            // return from the check and skip the cleanup after the loops.
            bool ok = callBounded(what, [&] {
                if (code == 5) {
                    Return<int32_t> r = s->copybit(copybitRecord(row.h1, row.h2));
                    if (!r.isOk()) status = r.description();
                } else {
                    // The callback ignores its arguments, since any result is acceptable here;
                    // only the transport status and the ping afterwards decide.
                    Return<void> r = s->jpegencode(jpegRecord(row.h1, row.h2), [](uint64_t, int32_t) {});
                    if (!r.isOk()) status = r.description();
                }
            });
            if (!ok) {
                ADD_FAILURE() << what << ": the contract asks for an answer; none came within the deadline";
                break;
            }
            EXPECT_EQ(status, "") << what << ": the contract asks for an answer (any result), not a failed transport";
            if (!stillAnswers(s, what)) {
                ADD_FAILURE() << stillAnswers(s, what).message();
                break;
            }
        }
        // The breaks above leave only the inner loop. This one ends the remaining rows too once
        // the service has hung, and still falls through to the cleanup.
        if (subjectHung()) break;
    }
    // Deleting a handle leaves its descriptor open, so unlinked and fifo are closed separately
    // below, once each, although the rows use the same handle twice.
    native_handle_delete(empty);
    native_handle_delete(file);
    native_handle_delete(pipeH);
    close(unlinked);
    close(fifo);
}

CAMRES_KIT_CHECK(CamresKitMethods, EncoderClientOpensAndClosesInEveryOrder) {
    CAMRES_KIT_SERVICE(s);
    // The numbers are transaction codes: 6 opens, 7 closes, 4 encodes. {7} closes with nothing
    // open, {6, 6, 7, 7} opens twice, {6, 7, 7} closes once too often, {6, 4, 7} encodes while a
    // client is open, and {4, 6, 7, 4} encodes before the open and after the close.
    const std::vector<std::vector<int>> sequences = {
        {7}, {6, 7}, {6, 6, 7, 7}, {7, 6, 7}, {6, 7, 7}, {6, 4, 7}, {4, 6, 7, 4},
    };
    for (const auto& seq : sequences) {
        std::string name;
        for (int code : seq) name += std::string(name.empty() ? "" : ", ") + kMethodNames[code];
        SCOPED_TRACE(name);
        for (int code : seq) {
            RecordFiles f;
            std::string status;
            CAMRES_KIT_CALL(kMethodNames[code], callMethod(s, code, f, &status, nullptr));
            EXPECT_EQ(status, "") << name << ": " << kMethodNames[code] << " failed with " << status;
        }
        // Leave no client open for the next sequence, whatever the implementation answers.
        CAMRES_KIT_CALL("jpegCloseClient", s->jpegCloseClient().isOk());
        ASSERT_TRUE(stillAnswers(s, name));
    }
}

// ---------------------------------------------------------------------------------------------
// Concurrency.

CAMRES_KIT_CHECK(CamresKitConcurrency, SeveralThreadsCallingEveryMethodStayWithinTheCallBound) {
    CAMRES_KIT_SERVICE(s);
    const pid_t pid = subject().servicePid();
    {
        // One quiet round of the seven methods before the first count, so descriptors opened on
        // first use fall into the baseline.
        RecordFiles f;
        for (int code = 1; code <= 7; ++code) {
            std::string st;
            CAMRES_KIT_CALL(kMethodNames[code], callMethod(s, code, f, &st, nullptr));
        }
    }
    const int before = countDescriptors(pid);
    // Shared with the threads by reference count: a thread stuck in the implementation may
    // outlive this check.
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
        std::atomic<bool> stop{false};
        std::vector<std::string> problems;
        std::atomic<int64_t> slowestNs{0};
        std::atomic<uint64_t> calls{0};
    };
    auto shared = std::make_shared<Shared>();
    const int threads = options().concurrencyThreads;
    const auto bound = options().callTimeout;
    shared->running = threads;
    for (int t = 0; t < threads; ++t) {
        // Captures by value: shared and s are reference-counted, so a detached thread that never
        // returns from a call still holds valid objects after the check has ended.
        std::thread([shared, s, t, bound] {
            RecordFiles f;
            for (int i = 0; !shared->stop.load(); ++i) {
                // The offset t starts each thread at a different method, so different methods
                // overlap. Thread 0 begins with code 1 and reaches ping at i = 7, while thread 3
                // begins with 1 + 3 = 4, jpegencode.
                const int code = 1 + (i + t) % 8;  // 8 is ping
                std::string st;
                const auto start = std::chrono::steady_clock::now();
                if (code == 8) {
                    Return<void> r = s->ping();
                    if (!r.isOk()) st = r.description();
                } else {
                    callMethod(s, code, f, &st, nullptr);
                }
                const auto took = std::chrono::steady_clock::now() - start;
                recordLatency(code == 8 ? "ping" : kMethodNames[code], took);
                shared->calls++;
                const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
                int64_t prev = shared->slowestNs.load();
                while (ns > prev && !shared->slowestNs.compare_exchange_weak(prev, ns)) {
                }
                std::string problem;
                if (!st.empty()) problem = std::string(code == 8 ? "ping" : kMethodNames[code]) + " failed with " + st;
                // A call over the bound replaces the text of a failed status, so a call that was
                // both slow and unsuccessful is reported as slow.
                if (took > bound)
                    problem = std::string(code == 8 ? "ping" : kMethodNames[code]) + " took " +
                              std::to_string(ns / 1000000) + " ms, over the call bound";
                if (!problem.empty()) {
                    std::lock_guard<std::mutex> l(shared->lock);
                    shared->problems.push_back(problem);
                    // The first problem stops all threads after their current call, so a broken
                    // service gives a few messages rather than thousands.
                    shared->stop = true;
                }
            }
            std::lock_guard<std::mutex> l(shared->lock);
            --shared->running;
            shared->done.notify_all();
        }).detach();
    }
    std::this_thread::sleep_for(options().concurrencyDuration);  // the length of the run, not a wait for a result
    shared->stop = true;
    std::unique_lock<std::mutex> l(shared->lock);
    // The wait covers the calls still in progress when stop was set: each may take up to the call
    // bound, and a thread that needs longer is treated as stuck.
    const bool ended = shared->done.wait_for(l, bound, [&] { return shared->running == 0; });
    // Copied while the lock is held, because a stuck thread could still add to the list after this
    // wait has run out.
    const std::vector<std::string> problems = shared->problems;
    l.unlock();
    if (!ended) {
        markHung("concurrent calls");
        FAIL() << threads << " threads calling every method: " << shared->running
               << " did not return within the call bound of " << bound.count()
               << " ms (a deadlock under concurrency?)";
    }
    for (const std::string& p : problems) ADD_FAILURE() << "concurrent calls: " << p;
    // Guards against an empty pass: with no completed call there would be no problems to report
    // either.
    EXPECT_GT(shared->calls.load(), 0u);
    const int after = countDescriptors(pid);
    if (before >= 0 && after >= 0) {
        // The limit grows by one descriptor per calling thread: from a count of 40, eight threads
        // allow up to 40 + 4 + 8 = 52.
        EXPECT_LE(after, before + kDescriptorSlack + threads)
            << "concurrent calls: the service held " << before << " descriptors before and " << after << " after";
    }
}

// ---------------------------------------------------------------------------------------------
// Death, when the kit started the service itself.

CAMRES_KIT_CHECK(CamresKitDeath, KillingTheServiceGivesOneNoticePerLinkAndDeadObjectToCalls) {
    // Tested before the service is fetched, because this check kills it, which is acceptable only
    // when the kit can start it again.
    if (!subject().canRestart()) GTEST_SKIP() << "not run: needs a service the kit started itself (--start)";
    CAMRES_KIT_SERVICE(s);
    std::vector<sp<CountingRecipient>> recipients;
    for (int i = 0; i < 3; ++i) {
        recipients.push_back(new CountingRecipient());
        Return<bool> linked = false;
        // Three separate links on one service, each of which must produce its own notice. The
        // index is only the cookie; the recipient ignores it and counts.
        CAMRES_KIT_CALL("linkToDeath", linked = s->linkToDeath(recipients.back(), static_cast<uint64_t>(i)));
        ASSERT_TRUE(linked.isOk() && static_cast<bool>(linked)) << "linkToDeath: a live service must accept the link";
    }
    // Calls in flight while it dies: each answers, or fails with DEAD_OBJECT.
    std::atomic<bool> stop{false};
    std::vector<std::string> problems;
    std::mutex problemsLock;
    // Keeps pinging across the moment of death, so that a call is likely to be under way when the
    // process goes. The first failed ping ends the loop, so at most one problem is recorded.
    std::thread caller([&] {
        while (!stop.load()) {
            Return<void> r = s->ping();
            if (!r.isOk() && !r.isDeadObject()) {
                std::lock_guard<std::mutex> l(problemsLock);
                problems.push_back(r.description());
            }
            if (!r.isOkUnchecked()) break;
        }
    });
    const bool killed = subject().killService();
    // A lambda called on the spot, so that one recipient that is not told ends the loop with a
    // single return. The bound applies to each recipient in turn, so the whole wait may take up to
    // three times callTimeout.
    const bool told = [&] {
        for (auto& r : recipients) {
            if (!r->waitFor(1, options().callTimeout)) return false;
        }
        return true;
    }();
    // The thread is joined before the first assertion below that can return, because destroying a
    // joinable std::thread ends the process. After the join, problems can be read without its
    // lock.
    stop = true;
    caller.join();
    ASSERT_TRUE(killed) << "the kit could not kill the service (pid " << subject().servicePid() << ")";
    EXPECT_TRUE(told) << "death: every linked recipient must be told within " << options().callTimeout.count() << " ms";
    for (const std::string& p : problems) ADD_FAILURE() << "a call in flight at the kill failed with " << p << ", not DEAD_OBJECT";
    Return<void> after = s->ping();
    EXPECT_TRUE(after.isDeadObject()) << "a call after the kill must fail with DEAD_OBJECT; it got " << after.description();
    for (size_t i = 0; i < recipients.size(); ++i) {
        // waitFor(1) is content with one or more notices; comparing the count exactly also catches
        // a recipient that was told twice.
        EXPECT_EQ(recipients[i]->count(), 1) << "death: recipient " << i << " must be told exactly once";
    }
}

CAMRES_KIT_CHECK(CamresKitDeath, ARestartedServiceIsFoundAgain) {
    if (!subject().canRestart()) GTEST_SKIP() << "not run: needs a service the kit started itself (--start)";
    // Tests for a hang directly instead of using CAMRES_KIT_SERVICE, which would fetch the service
    // before the restart and fail when there is none to fetch.
    if (subjectHung()) GTEST_SKIP() << "not run: an earlier call (" << hungCall() << ") passed the call deadline";
    std::string why;
    ASSERT_TRUE(subject().restartService(&why)) << "restart: " << why;
    // Fetched after the restart on purpose: a proxy obtained earlier refers to the old process and
    // keeps failing with DEAD_OBJECT even once a new one is running.
    const sp<IHwCameraResourceService> s = subject().service();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(stillAnswers(s, "the restart"));
}

}  // namespace
}  // namespace camres_testkit
