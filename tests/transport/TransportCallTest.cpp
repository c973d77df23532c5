// Calls between two real processes: descriptors, size limits, identity, concurrency, leaks.
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/SocketSys.h>

#include "TransportFixture.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;

namespace {

// Each test runs transactions from this process against a peer process of its own, and judges them
// by what comes back and by what the peer reports about itself. A test gets its proxy from
// `mPeer.connect()`, fills a `Parcel`, sends it under a `PeerCode` and reads the reply parcel or
// the reply callback. Because the peer belongs to one test, its transaction count can be compared
// with exact numbers. Descriptor checks depend on scope: proxies and parcels have to be gone
// before the final count is taken.
class TransportCallTest : public ::testing::Test {
protected:
    // Declared before `mPeer`, whose initializer uses its path; members are destroyed in reverse,
    // so the directory also outlasts the peer.
    TempRuntimeDir mDir;
    Peer mPeer{mDir.path()};
};

// Counts the messages handed to sendmsg, so a test can prove that nothing was sent.
class CountingSys : public hwhost::SocketSys {
public:
    // The count rises before the real send, so an attempt that fails is counted too; it is atomic
    // so that sends from several threads add up.
    ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
        ++sends;
        return SocketSys::sendmsg(fd, msg, flags);
    }
    std::atomic<int> sends{0};
};

TEST_F(TransportCallTest, DescriptorsTravelBothWaysWithTheirContent) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    ASSERT_NE(binder->remoteBinder(), nullptr);

    const int fd = memfdWith("written by the client");
    native_handle_t* h = native_handle_create(1, 0);
    // The handle stays the test's own: writing it with NoDup makes no copy, so the descriptor must
    // stay open until the call has returned.
    h->data[0] = fd;
    Parcel data, reply;
    ASSERT_EQ(data.writeNativeHandleNoDup(h), OK);
    ASSERT_EQ(binder->transact(kReadFd, data, &reply), OK);
    const char* seen = nullptr;
    ASSERT_EQ(reply.readCString(&seen), OK);
    EXPECT_STREQ(seen, "written by the client");
    // Closing ends the descriptors in the handle, deleting frees only the handle's memory; both
    // are needed.
    native_handle_close(h);
    native_handle_delete(h);

    Parcel ask, answer;
    ask.writeCString("written by the server");
    bool called = false;
    // The handle is borrowed from the reply, so it is examined inside the callback and not closed
    // here. A failed ASSERT leaves only the lambda, which is why `called` is set last: the check
    // after the call then fails as well.
    ASSERT_EQ(binder->transact(kSendFd, ask, &answer, 0, [&](Parcel& r) {
        const native_handle_t* got = nullptr;
        ASSERT_EQ(r.readNativeHandleNoDup(&got), OK);
        ASSERT_EQ(got->numFds, 1);
        char buf[64] = {};
        // Reading at offset 0 ignores the file position, which a passed descriptor shares with the
        // sender's. Leaving out the last byte of the zeroed buffer keeps the text terminated.
        ASSERT_GT(pread(got->data[0], buf, sizeof(buf) - 1, 0), 0);
        EXPECT_STREQ(buf, "written by the server");
        // Close-on-exec belongs to the descriptor, not to the open file, so it does not travel
        // with it; the receiving side has to set it.
        EXPECT_NE(fcntl(got->data[0], F_GETFD) & FD_CLOEXEC, 0);
        called = true;
    }),
              OK);
    EXPECT_TRUE(called);
}

TEST_F(TransportCallTest, TransactionAtTheLimitGoesThroughInPieces) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    // Data plus buffer exactly at the limit, far beyond a socket buffer and one packet.
    const size_t dataBytes = 8;
    // The uint64 length takes 8 bytes and the buffer the limit less 8, which together make exactly
    // the limit.
    std::vector<uint8_t> big(hwhost::kMaxTransactionBytes - dataBytes);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
    Parcel data, reply;
    ASSERT_EQ(data.writeUint64(big.size()), OK);
    size_t handle = 0;
    // A parcel may refer to a large buffer instead of copying it, so `big` has to stay alive and
    // unchanged until the call is over.
    ASSERT_EQ(data.writeBuffer(big.data(), big.size(), &handle), OK);
    ASSERT_EQ(binder->transact(kEchoBuffer, data, &reply), OK);
    uint64_t n = 0;
    const void* echoed = nullptr;
    ASSERT_EQ(reply.readUint64(&n), OK);
    ASSERT_EQ(n, big.size());
    ASSERT_EQ(reply.readBuffer(n, &handle, &echoed), OK);
    EXPECT_EQ(memcmp(echoed, big.data(), big.size()), 0);
}

TEST_F(TransportCallTest, TooLargeRequestIsRefusedBeforeAnythingIsSent) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    std::string warm;
    ASSERT_EQ(echo(binder, "warm", &warm), OK);  // a pooled connection exists now

    Parcel data, reply;
    // The parcel's own limit is raised to twice the transaction limit so that writing 8 bytes too
    // many succeeds, leaving the refusal to `transact`.
    data.setSizeLimit(2 * hwhost::kMaxTransactionBytes);
    std::vector<uint8_t> big(hwhost::kMaxTransactionBytes + 8);
    ASSERT_EQ(data.write(big.data(), big.size()), OK);
    auto& counting = keepForever(new CountingSys());
    // Installed only after the warm-up call, so that call's traffic is not in the count.
    hwhost::setSocketSys(&counting);
    const status_t st = binder->transact(kEcho, data, &reply);
    hwhost::setSocketSys(nullptr);
    EXPECT_EQ(st, BAD_VALUE);
    EXPECT_EQ(counting.sends.load(), 0);

    Parcel none, count;
    ASSERT_EQ(binder->transact(kCount, none, &count), OK);
    uint32_t received = 0;
    ASSERT_EQ(count.readUint32(&received), OK);
    EXPECT_EQ(received, 1u);  // only the warm-up reached the peer
}

TEST_F(TransportCallTest, ServerSeesTheClientsPidAndUid) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    Parcel data, reply;
    ASSERT_EQ(binder->transact(kIdentity, data, &reply), OK);
    int32_t pid = 0;
    uint32_t uid = 0;
    ASSERT_EQ(reply.readInt32(&pid), OK);
    ASSERT_EQ(reply.readUint32(&uid), OK);
    // The peer is another process, so a pid equal to ours cannot be the peer reporting itself.
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
    // Outside a transaction a thread reports its own process.
    EXPECT_EQ(IPCThreadState::self()->getCallingPid(), getpid());
    EXPECT_EQ(IPCThreadState::self()->getCallingUid(), getuid());
}

TEST_F(TransportCallTest, ErrorWithoutReplyIsTheCallersStatusAndTheConnectionGoesOn) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    Parcel data, reply;
    bool called = false;
    EXPECT_EQ(binder->transact(kFail, data, &reply, 0, [&](Parcel&) { called = true; }), PERMISSION_DENIED);
    EXPECT_FALSE(called);
    Parcel none;
    // This code is not among the `PeerCode` values, so the status comes from a request the peer
    // does not know rather than from one it chose to fail.
    EXPECT_EQ(binder->transact(0x00abcdef, none, &reply), UNKNOWN_TRANSACTION);
    std::string out;
    ASSERT_EQ(echo(binder, "still fine", &out), OK);
    EXPECT_EQ(out, "still fine");
}

class NoticeCounter : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override { ++told; }
    std::atomic<int> told{0};
};

// A live binder that returns DEAD_OBJECT hands on a nested call's failure: its caller gets a
// failed transaction, never what reads as this peer's death. Other statuses pass unchanged.
TEST_F(TransportCallTest, DeadObjectReturnedByALiveBinderReachesTheCallerAsAFailedTransaction) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    const sp<NoticeCounter> notices = new NoticeCounter();
    ASSERT_EQ(binder->linkToDeath(notices), OK);
    const struct {
        status_t returned;
        status_t seen;
    } rows[] = {
        {DEAD_OBJECT, FAILED_TRANSACTION},
        {FAILED_TRANSACTION, FAILED_TRANSACTION},
        {PERMISSION_DENIED, PERMISSION_DENIED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(statusToString(row.returned));
        Parcel data, reply;
        ASSERT_EQ(data.writeInt32(row.returned), OK);
        bool called = false;
        EXPECT_EQ(binder->transact(kFailWith, data, &reply, 0, [&](Parcel&) { called = true; }),
                  row.seen);
        EXPECT_FALSE(called);
    }
    std::string out;
    ASSERT_EQ(echo(binder, "still alive", &out), OK);
    EXPECT_EQ(out, "still alive");
    // Read after the two other rows and an echo, so a notice set off by the first row has had
    // three more calls in which to show up.
    EXPECT_EQ(notices->told.load(), 0);
    EXPECT_EQ(binder->unlinkToDeath(notices), OK);
}

TEST_F(TransportCallTest, OnewayCallsGetNoReplyAndLeaveNothingStale) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    for (int i = 0; i < 20; ++i) {
        Parcel data;
        // A length of 0 is a valid echo request that would be answered if it were two-way, so a
        // reply wrongly sent would be there to go stale.
        data.writeUint32(0);
        ASSERT_EQ(binder->transact(kEcho, data, nullptr, IBinder::FLAG_ONEWAY), OK);
    }
    // A two-way call on the same pooled connection gets its own reply, not a stale one.
    Parcel none, count;
    ASSERT_EQ(binder->transact(kCount, none, &count), OK);
    uint32_t received = 0;
    ASSERT_EQ(count.readUint32(&received), OK);
    // `kCount` leaves itself out, so 20 means that each oneway call had been received before this
    // request.
    EXPECT_EQ(received, 20u);
}

TEST_F(TransportCallTest, WrongIncarnationOrMissingObjectIsAbsent) {
    hwhost::EndpointAddress other = mPeer.address();
    // Flipping the lowest bit always gives a different number (6 becomes 7, 7 becomes 6), while
    // the path still leads to the live endpoint.
    other.incarnation ^= 1;
    EXPECT_EQ(hwhost::connectBinder(other, mPeer.objectId()), nullptr);
    EXPECT_EQ(hwhost::connectBinder(mPeer.address(), mPeer.objectId() + 100), nullptr);
    hwhost::EndpointAddress missing{mDir.path() + "/ep/1-00", 1};
    EXPECT_EQ(hwhost::connectBinder(missing, 1), nullptr);
    // The right one still answers, and twice gives the same proxy.
    sp<IBinder> a = mPeer.connect();
    sp<IBinder> b = mPeer.connect();
    ASSERT_NE(a, nullptr);
    // `a` is still held while `b` is fetched, so equal pointers mean a shared proxy and not a
    // reused address.
    EXPECT_EQ(a.get(), b.get());
}

TEST_F(TransportCallTest, ConcurrentCallersEachGetTheirOwnReply) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    constexpr int kThreads = 8;
    constexpr int kCalls = 200;
    // The threads only count, and the assertions run after the join; a failed call is kept apart
    // from a reply that belongs to another caller.
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while threads run; what is captured
        // by reference lives until the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Thread and call number make each text unique, and the padding varies its length:
                // thread 3, call 100 sends "t3c100xxx", as 100 % 97 is 3.
                const std::string mine = "t" + std::to_string(t) + "c" + std::to_string(i) + std::string(i % 97, 'x');
                std::string out;
                if (echo(binder, mine, &out) != OK) {
                    ++failures;
                } else if (out != mine) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(TransportCallTest, NoDescriptorIsLeftOpenOnEitherSide) {
    {
        // Warm up the process-wide pieces (epoll set, binder thread) that stay for good.
        Peer warm(mDir.path());
        ASSERT_NE(warm.connect(), nullptr);
    }
    // Taken after the warm-up peer is gone but before the first connection to `mPeer`, so whatever
    // that connection opens must be closed again by the end.
    const size_t clientBefore = countOpenFds();
    {
        sp<IBinder> binder = mPeer.connect();
        ASSERT_NE(binder, nullptr);
        Parcel ask, first;
        // The peer is first counted over a live connection, so the connection itself is in both of
        // its counts; one descriptor leaked per round would add 30.
        ASSERT_EQ(binder->transact(kFdCount, ask, &first), OK);
        uint32_t peerBefore = 0;
        ASSERT_EQ(first.readUint32(&peerBefore), OK);
        for (int i = 0; i < 30; ++i) {
            const int fd = memfdWith("x");
            native_handle_t* h = native_handle_create(1, 0);
            h->data[0] = fd;
            Parcel data, reply;
            data.writeNativeHandleNoDup(h);
            ASSERT_EQ(binder->transact(kReadFd, data, &reply), OK);
            // Sending a descriptor gives the receiver a duplicate, so the client's own one is
            // still open and has to be closed here.
            native_handle_close(h);
            native_handle_delete(h);
            Parcel text, back;
            text.writeCString("y");
            ASSERT_EQ(binder->transact(kSendFd, text, &back), OK);  // the reply closes its fd
        }
        Parcel again;
        ASSERT_EQ(binder->transact(kFdCount, ask, &again), OK);
        uint32_t peerAfter = 0;
        ASSERT_EQ(again.readUint32(&peerAfter), OK);
        EXPECT_EQ(peerAfter, peerBefore);
    }
    // The last proxy gone, its endpoint's pool and watch are closed.
    EXPECT_EQ(countOpenFds(), clientBefore);
}

TEST_F(TransportCallTest, EveryTransportDescriptorIsCloseOnExec) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "x", &out), OK);
    DIR* d = opendir("/proc/self/fd");
    int checked = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        // `readlink` adds no terminator; the zeroed array and the byte held back supply it.
        char target[128] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
        const std::string what = target;
        // Linux shows these links as "socket:[inode]" and "anon_inode:[eventpoll]", hence a prefix
        // test for one and a search for the other. Descriptors of other kinds are not judged.
        if (what.rfind("socket:", 0) == 0 || what.find("eventpoll") != std::string::npos) {
            SCOPED_TRACE(what);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            ++checked;
        }
    }
    closedir(d);
    // Without a lower bound the test would also pass if the scan had matched nothing.
    EXPECT_GE(checked, 3);  // epoll set, watch, a pooled connection
}

}  // namespace

namespace {

struct ProxyCleanups {
    std::vector<std::pair<const void*, void*>> calls;  // (id, object)
    // Static, so that it can be passed as a plain function pointer; the cookie carries the
    // instance that collects the calls.
    static void record(const void* id, void* obj, void* cookie) {
        static_cast<ProxyCleanups*>(cookie)->calls.emplace_back(id, obj);
    }
};

TEST_F(TransportCallTest, ProxyCleansUpAnObjectReplacedUnderItsIdAndTheRestWithItself) {
    // Declared outside the inner scope because the proxy calls back into it through the cookie
    // while being destroyed.
    ProxyCleanups cleanups;
    int idA = 0, idB = 0;
    int objA = 0, objA2 = 0, objB = 0;
    {
        sp<IBinder> binder = mPeer.connect();
        ASSERT_NE(binder, nullptr);
        // Only the addresses matter: those of `idA` and `idB` are the keys, and the integers'
        // values are not used.
        binder->attachObject(&idA, &objA, &cleanups, &ProxyCleanups::record);
        binder->attachObject(&idB, &objB, &cleanups, &ProxyCleanups::record);
        // The displaced object would otherwise never be cleaned up.
        binder->attachObject(&idA, &objA2, &cleanups, &ProxyCleanups::record);
        EXPECT_EQ(binder->findObject(&idA), &objA2);
        ASSERT_EQ(cleanups.calls.size(), 1u);
        EXPECT_EQ(cleanups.calls[0], std::make_pair(static_cast<const void*>(&idA), static_cast<void*>(&objA)));
        binder->detachObject(&idB);  // the caller's again: not cleaned up
        // Forgets the call for the replaced `objA`, so what is recorded from here on comes from
        // the proxy's end.
        cleanups.calls.clear();
    }
    // One call, for `objA2`; had detaching `idB` not released `objB`, there would be two.
    ASSERT_EQ(cleanups.calls.size(), 1u);
    EXPECT_EQ(cleanups.calls[0], std::make_pair(static_cast<const void*>(&idA), static_cast<void*>(&objA2)));
}

}  // namespace
