// The low-latency mode end to end: calls through the rings, what falls back to the socket,
// order, death while a caller sleeps, and peers that scribble on the shared memory.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>

#include "LowLatency.h"
#include "RawConnection.h"
#include "Rings.h"
#include "TransportFixture.h"

extern char** environ;

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::Parcel;
using hwhost::MessageKind;
using hwhost::UniqueFd;
using hwhost::WireHeader;
using hwhost::transport::ClientRings;
using hwhost::transport::Deadline;
using hwhost::transport::kRingCapacity;
using hwhost::transport::RingControl;
using hwhost::transport::RingEntryKind;
using hwhost::transport::RingReader;
using hwhost::transport::RingWriter;
using hwhost::transport::SharedRings;
using namespace transport_test;

void setOwnMode(bool on) {
    hwhost::Settings s = hwhost::settings();
    s.lowLatency = on;
    hwhost::setSettings(s);
}

// Counts the calling thread's socket reads, so a test can tell the rings carried a reply.
class CountingSys : public hwhost::SocketSys {
public:
    explicit CountingSys(std::thread::id only) : mOnly(only) {}
    ssize_t recvmsg(int fd, msghdr* m, int f) override {
        if (std::this_thread::get_id() == mOnly) mRecvs.fetch_add(1);
        return SocketSys::recvmsg(fd, m, f);
    }
    int recvs() const { return mRecvs.load(); }

private:
    const std::thread::id mOnly;
    std::atomic<int> mRecvs{0};
};

class CountingScope {
public:
    CountingScope() : mSys(keepForever(new CountingSys(std::this_thread::get_id()))) {
        mPrevious = hwhost::setSocketSys(&mSys);
    }
    ~CountingScope() { hwhost::setSocketSys(mPrevious); }
    int recvs() const { return mSys.recvs(); }

private:
    CountingSys& mSys;
    hwhost::SocketSys* mPrevious = nullptr;
};

// Waits until thread `tid` of this process is blocked in a futex wait: a caller asleep on
// its reply. False when it never gets there within the bound.
bool waitUntilInFutex(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        long nr = -1;
        if (in >> nr && nr == SYS_futex) return true;
        std::this_thread::yield();
    }
    return false;
}

std::string bigText(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

status_t readFd(const sp<IBinder>& binder, const std::string& text, uint32_t flags, std::string* out) {
    const int fd = memfdWith(text);
    native_handle_t* h = native_handle_create(1, 0);
    h->data[0] = fd;
    Parcel data, reply;
    data.writeNativeHandleNoDup(h);
    status_t st = binder->transact(kReadFd, data, &reply, flags);
    if (st == OK && (flags & IBinder::FLAG_ONEWAY) == 0) {
        const char* got = nullptr;
        st = reply.readCString(&got);
        if (got != nullptr) *out = got;
    }
    native_handle_close(h);
    native_handle_delete(h);
    return st;
}

uint32_t countCalls(const sp<IBinder>& binder) {
    Parcel data, reply;
    uint32_t n = 0;
    if (binder->transact(kCount, data, &reply) != OK || reply.readUint32(&n) != OK) return 0;
    return n;
}

class LowLatencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HWBINDER_LOW_LATENCY", "1", 1);  // for the peers this test starts
        setOwnMode(true);
    }
    void TearDown() override {
        unsetenv("HWBINDER_LOW_LATENCY");
        setOwnMode(false);
    }
    TempRuntimeDir mDir;
};

TEST_F(LowLatencyTest, RepliesComeThroughTheRingsAndWhatCannotFallsBackToTheSocket) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "warm", &out), OK);  // the pooled connection and its rings exist now
    {
        CountingScope counting;
        for (size_t n = 0; n < 200; ++n) {
            const std::string text = bigText(n * 37 % 4000);
            ASSERT_EQ(echo(binder, text, &out), OK);
            ASSERT_EQ(out, text);
        }
        EXPECT_EQ(counting.recvs(), 0);
    }
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::string big = bigText(3 * kRingCapacity / 2);
    const Case cases[] = {
        {"request with a descriptor", [&] {
             ASSERT_EQ(readFd(binder, "through the socket", 0, &out), OK);
             EXPECT_EQ(out, "through the socket");
         }},
        {"reply with a descriptor", [&] {
             Parcel data, reply;
             data.writeCString("sent back");
             ASSERT_EQ(binder->transact(kSendFd, data, &reply), OK);
             const native_handle_t* h = nullptr;
             ASSERT_EQ(reply.readNativeHandleNoDup(&h), OK);
             char buf[32] = {};
             ASSERT_EQ(pread(h->data[0], buf, sizeof(buf) - 1, 0), 9);
             EXPECT_STREQ(buf, "sent back");
         }},
        {"messages larger than a ring", [&] {
             ASSERT_EQ(echo(binder, big, &out), OK);
             EXPECT_EQ(out, big);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        // The rings take over again for the next call.
        CountingScope counting;
        ASSERT_EQ(echo(binder, "after", &out), OK);
        EXPECT_EQ(out, "after");
        EXPECT_EQ(counting.recvs(), 0);
    }
}

TEST_F(LowLatencyTest, OneWayCallsOnRingAndSocketAreAllServedBeforeTheTwoWayCallAfterThem) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    const uint32_t before = countCalls(binder);
    const std::string big = bigText(kRingCapacity + 100);
    std::string out;
    constexpr uint32_t kOneWay = 60;
    for (uint32_t i = 0; i < kOneWay; ++i) {
        Parcel data, reply;
        switch (i % 3) {
            case 0:
                data.writeUint32(4);
                data.write("ring", 4);
                ASSERT_EQ(binder->transact(kEcho, data, &reply, IBinder::FLAG_ONEWAY), OK);
                break;
            case 1:
                ASSERT_EQ(readFd(binder, "fd", IBinder::FLAG_ONEWAY, &out), OK);
                break;
            case 2:
                data.writeUint32(static_cast<uint32_t>(big.size()));
                data.write(big.data(), big.size());
                ASSERT_EQ(binder->transact(kEcho, data, &reply, IBinder::FLAG_ONEWAY), OK);
                break;
        }
    }
    // kCount answers how many came before it on this connection, which served them in order.
    EXPECT_EQ(countCalls(binder), before + 1 + kOneWay);
}

TEST_F(LowLatencyTest, PeerKilledWhileTheCallerSleepsOnItsReplyGivesDeadObject) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "warm", &out), OK);
    std::atomic<pid_t> callerTid{0};
    status_t blocked = OK;
    std::thread caller([&] {
        callerTid = static_cast<pid_t>(syscall(SYS_gettid));
        Parcel data, reply;
        blocked = binder->transact(kBlock, data, &reply);
    });
    EXPECT_EQ(peer.readLine(), "B");
    EXPECT_TRUE(waitUntilInFutex(callerTid.load()));
    peer.kill9();
    caller.join();
    EXPECT_EQ(blocked, DEAD_OBJECT);
    EXPECT_EQ(echo(binder, "after", &out), DEAD_OBJECT);
}

TEST_F(LowLatencyTest, CallTimeoutEndsTheSleepOnAPeerThatTookTheCallAndNeverAnswers) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "warm", &out), OK);
    setOwnCallTimeout(100);
    std::atomic<pid_t> callerTid{0};
    status_t blocked = OK;
    std::thread caller([&] {
        callerTid = static_cast<pid_t>(syscall(SYS_gettid));
        Parcel data, reply;
        blocked = binder->transact(kBlock, data, &reply);
    });
    EXPECT_EQ(peer.readLine(), "B");  // taken from the ring, and never answered
    caller.join();
    setOwnCallTimeout(0);
    EXPECT_EQ(blocked, android::TIMED_OUT);
    EXPECT_FALSE(binder->remoteBinder()->isDead());  // late, not dead
    ASSERT_EQ(echo(binder, "after", &out), OK);      // on another connection
    EXPECT_EQ(out, "after");
}

// The peer runs a pool of four: three calls stuck in it, and a caller that never pauses (a
// forked child of this process, so it starts afresh, with connections and rings of its own)
// keeps the fourth busy polling its rings. Another caller must still be answered.
TEST_F(LowLatencyTest, PoolWithAllButOneThreadStuckAnswersBesideACallerThatNeverPauses) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork of a threaded process is not supported under the thread sanitizer";
#endif
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    std::vector<std::thread> stuck;
    std::vector<status_t> results(3, OK);
    for (size_t i = 0; i < results.size(); ++i) {
        stuck.emplace_back([&, i] {
            Parcel data, reply;
            results[i] = binder->transact(kBlock, data, &reply);
        });
        ASSERT_EQ(peer.readLine(), "B");
    }
    int stop[2], going[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(going, O_CLOEXEC), 0);
    const pid_t busy = fork();
    if (busy == 0) {
        close(stop[1]);
        close(going[0]);
        sp<IBinder> own = peer.connect();
        std::string out;
        for (int calls = 1; own != nullptr && echo(own, "busy", &out) == OK; ++calls) {
            if (calls == 100 && write(going[1], "g", 1) != 1) _exit(3);
            char c;
            if (read(stop[0], &c, 1) == 0) _exit(0);  // the parent closed it
        }
        _exit(2);
    }
    close(stop[0]);
    close(going[1]);
    char c = 0;
    ASSERT_EQ(read(going[0], &c, 1), 1) << "the busy child never got going";
    // Served within a few of the busy thread's turns; left waiting, the call fails the test.
    setOwnCallTimeout(2000);
    std::string out;
    const status_t st = echo(binder, "other", &out);
    setOwnCallTimeout(0);
    close(stop[1]);
    int status = 0;
    waitpid(busy, &status, 0);
    close(going[0]);
    EXPECT_EQ(st, OK);
    EXPECT_EQ(out, "other");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    peer.kill9();
    for (std::thread& t : stuck) t.join();
    for (status_t r : results) EXPECT_EQ(r, DEAD_OBJECT);
}

// A caller in a loop of one-way calls keeps its request ring full, so the thread serving it
// never finds it empty. The peer's pool is two (the thread its export starts and the joined
// one); more such callers than that must still leave another client its turn.
TEST_F(LowLatencyTest, CallersKeepingTheirRingsFullOfOneWayCallsLeaveThePoolToOthers) {
    Peer peer(mDir.path(), {"threads=1"});
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    // Every call and every wait for room in a ring within the bound a call promises.
    setOwnCallTimeout(1000);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::atomic<status_t> floodStatus{OK};
    std::vector<std::thread> floods;
    for (int i = 0; i < 3; ++i) {
        floods.emplace_back([&] {  // its own pooled connection, as every calling thread has
            Parcel data;
            data.writeUint32(20);  // slower to serve than to send: the ring never runs dry
            while (!stop.load()) {
                Parcel reply;
                const status_t st = binder->transact(kSpin, data, &reply, IBinder::FLAG_ONEWAY);
                if (st != OK) {
                    floodStatus = st;
                    return;
                }
                sent.fetch_add(1);
            }
        });
    }
    // Several ringfuls sent: the pool's threads are busy with them.
    EXPECT_TRUE(waitFor([&] { return sent.load() > 4000 || floodStatus.load() != OK; }));
    std::string out;
    const status_t st = echo(binder, "other", &out);
    sp<IBinder> another = peer.connect();  // a lookup, within its own bound
    stop = true;
    for (std::thread& t : floods) t.join();
    setOwnCallTimeout(0);
    EXPECT_EQ(st, OK);
    EXPECT_EQ(out, "other");
    EXPECT_NE(another, nullptr);
    EXPECT_EQ(floodStatus.load(), OK);
}

TEST_F(LowLatencyTest, EitherSideWithoutTheModeKeepsAPlainSocketConnection) {
    for (const bool clientHasIt : {true, false}) {
        SCOPED_TRACE(clientHasIt ? "server without the mode" : "client without the mode");
        setenv("HWBINDER_LOW_LATENCY", clientHasIt ? "0" : "1", 1);
        setOwnMode(clientHasIt);
        Peer peer(mDir.path());
        sp<IBinder> binder = peer.connect();
        ASSERT_NE(binder, nullptr);
        std::string out;
        ASSERT_EQ(echo(binder, "warm", &out), OK);
        CountingScope counting;
        ASSERT_EQ(echo(binder, "plain", &out), OK);
        EXPECT_EQ(out, "plain");
        EXPECT_GT(counting.recvs(), 0);
    }
}

// A hand-made client that offers its own rings to a real server, then breaks their rules.
class RingClient {
public:
    explicit RingClient(const Peer& peer) : RingClient(peer.address()) {}
    explicit RingClient(const hwhost::EndpointAddress& address) : mSocket(address.path) {
        EXPECT_TRUE(mSocket.hello(address.incarnation));
        EXPECT_EQ(SharedRings::create(&mRings, &mMemfd), 0);
        WireHeader setup = RawConnection::header(MessageKind::kRingSetup);
        setup.fdCount = 1;
        WireHeader ack{};
        EXPECT_TRUE(mSocket.sendMessage(setup, {}, {mMemfd.get()}) && mSocket.receive(&ack));
        EXPECT_EQ(ack.status, OK);
        mRequests = RingWriter(mRings.requestControl(), mRings.requestData());
        mReplies = RingReader(mRings.replyControl(), mRings.replyData());
    }
    RawConnection& socket() { return mSocket; }
    RingControl* requestControl() { return mRings.requestControl(); }
    uint8_t* requestData() { return mRings.requestData(); }
    RingWriter& requests() { return mRequests; }
    void ringDoorbell() { mSocket.sendMessage(RawConnection::header(MessageKind::kDoorbell), {}); }
    // The next reply entry, read as the real client would; false when none comes in the bound.
    bool reply(WireHeader* h) {
        RingReader& replies = mReplies;
        std::vector<uint8_t> entry;
        RingEntryKind kind{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const uint32_t seen = replies.wakeWord();
            if (replies.read(&kind, &entry) == RingReader::Status::kEntry) {
                if (kind != RingEntryKind::kMessage || entry.size() < sizeof(*h)) return false;
                memcpy(h, entry.data(), sizeof(*h));
                return true;
            }
            if (replies.prepareSleep()) hwhost::transport::futexWait(replies.wakeWordAddress(), seen, 100'000'000);
            replies.endSleep();
        }
        return false;
    }

private:
    RawConnection mSocket;
    SharedRings mRings;
    UniqueFd mMemfd;
    RingWriter mRequests;
    RingReader mReplies;
};

TEST_F(LowLatencyTest, ServerClosesOnlyTheConnectionWhoseClientBreaksItsRing) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    struct Case {
        const char* what;
        std::function<void(RingClient&)> scribble;
    };
    const Case cases[] = {
        {"tail beyond the ring",
         [](RingClient& c) {
             c.requestControl()->tail = 4 * uint64_t{kRingCapacity};
             c.ringDoorbell();
         }},
        {"entry longer than what was published",
         [](RingClient& c) {
             const uint32_t header[2] = {1000, 1};
             memcpy(c.requestData(), header, sizeof(header));
             c.requestControl()->tail = 16;
             c.ringDoorbell();
         }},
        {"unknown entry kind",
         [](RingClient& c) {
             const uint32_t header[2] = {0, 77};
             memcpy(c.requestData(), header, sizeof(header));
             c.requestControl()->tail = 8;
             c.ringDoorbell();
         }},
        {"entry that is not a framed message",
         [](RingClient& c) {
             const char junk[24] = "not a header at all";
             c.requests().write(RingEntryKind::kMessage, junk, sizeof(junk), nullptr, 0);
             c.ringDoorbell();
         }},
        // It wakes the server itself: a doorbell behind it could still be unread at the close.
        {"socket message that no marker announced",
         [](RingClient& c) { c.socket().sendMessage(RawConnection::header(MessageKind::kTransaction), {}); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RingClient client(peer);
        k.scribble(client);
        EXPECT_TRUE(client.socket().closedByPeer());
        std::string out;
        ASSERT_EQ(echo(binder, "others go on", &out), OK);  // our own, well-behaved connection
    }
}

TEST_F(LowLatencyTest, UnfinishedSocketMessageIsClosedWithItsDescriptorsAtTheDeadline) {
    Peer peer(mDir.path(), {"deadline_ms=300"});
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "warm", &out), OK);
    const size_t before = countFdsOf(peer.pid());
    RingClient client(peer);
    client.socket().setWaitMs(5000);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // The first packet of a three-packet call, with no marker in the ring, then nothing.
    WireHeader h = RawConnection::header(MessageKind::kTransaction, 3 * hwhost::kMaxPacketBytes);
    h.objectId = peer.objectId();
    h.code = kEcho;
    h.fdCount = 200;
    std::vector<uint8_t> first(hwhost::kMaxPacketBytes, 0);
    memcpy(first.data(), &h, sizeof(h));
    ASSERT_TRUE(client.socket().sendPacket(first.data(), first.size(), std::vector<int>(200, pipeFds[0])));
    close(pipeFds[0]);
    EXPECT_TRUE(waitFor([&] { return countFdsOf(peer.pid()) >= before + 200; }));
    EXPECT_TRUE(client.socket().closedByPeer());
    EXPECT_TRUE(waitFor([&] { return countFdsOf(peer.pid()) == before; })) << countFdsOf(peer.pid());
    // Every copy of the read end is closed: the write end sees no reader.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(pipeFds[1], "x", 1), -1);
    close(pipeFds[1]);
    ASSERT_EQ(echo(binder, "still served", &out), OK);
}

TEST_F(LowLatencyTest, RingMessageClaimingDescriptorsIsRefusedAndTheConnectionGoesOn) {
    Peer peer(mDir.path());
    RingClient client(peer);
    WireHeader h = RawConnection::header(MessageKind::kTransaction);
    h.objectId = peer.objectId();
    h.code = kCount;
    h.fdCount = 1;
    ASSERT_EQ(client.requests().write(RingEntryKind::kMessage, &h, sizeof(h), nullptr, 0), RingWriter::Status::kOk);
    client.ringDoorbell();
    WireHeader reply{};
    ASSERT_TRUE(client.reply(&reply));
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
    EXPECT_EQ(reply.status, BAD_VALUE);
    WireHeader probe = RawConnection::header(MessageKind::kProbe);
    probe.objectId = peer.objectId();
    ASSERT_EQ(client.requests().write(RingEntryKind::kMessage, &probe, sizeof(probe), nullptr, 0),
              RingWriter::Status::kOk);
    client.ringDoorbell();
    ASSERT_TRUE(client.reply(&reply));
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kHelloAck));
    EXPECT_EQ(reply.status, OK);
}

class LocalCounter : public android::hardware::BHwBinder {
protected:
    status_t onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback) override {
        return reply->writeUint32(0);
    }
};

// A doorbell costs the server what it costs the peer that rings it: one wake-up and a read.
// A poll of the ring is for a caller that was just answered, not for a doorbell that came
// with nothing published. Served by this process, so its count of polls can be read.
TEST_F(LowLatencyTest, DoorbellWithNothingPublishedStartsNoPoll) {
    sp<android::hardware::BHwBinder> local = new LocalCounter();
    hwhost::EndpointAddress address;
    uint64_t id = 0;
    ASSERT_EQ(hwhost::exportBinder(local, mDir.path(), &address, &id), OK);
    RingClient client(address);
    // The server has taken everything sent and is asleep on its rings again.
    const auto turnEnded = [&] {
        return waitFor([&] {
            int unread = -1;
            return ioctl(client.socket().fd(), SIOCOUTQ, &unread) == 0 && unread == 0 &&
                   __atomic_load_n(&client.requestControl()->sleeping, __ATOMIC_SEQ_CST) != 0;
        });
    };
    const uint64_t before = hwhost::transport::serverRingPollsStarted();
    for (int i = 0; i < 10; ++i) {
        client.ringDoorbell();
        ASSERT_TRUE(turnEnded());
    }
    EXPECT_EQ(hwhost::transport::serverRingPollsStarted(), before);
    // A request answered through the ring is followed by at most one poll for the next, and the
    // counter does see them: a turn that met its stay bound (the thread descheduled on a busy
    // machine) ends without one, so requests go until one has polled.
    std::vector<uint8_t> parcel;
    std::vector<int> noFds;
    ASSERT_EQ(hwhost::ParcelWire::flatten(Parcel(), &parcel, &noFds), OK);
    WireHeader h = RawConnection::header(MessageKind::kTransaction, static_cast<uint32_t>(parcel.size()));
    h.objectId = id;
    h.code = 1;
    uint64_t answered = 0;
    for (int i = 0; i < 100 && hwhost::transport::serverRingPollsStarted() == before; ++i) {
        ASSERT_EQ(client.requests().write(RingEntryKind::kMessage, &h, sizeof(h), parcel.data(), parcel.size()),
                  RingWriter::Status::kOk);
        client.ringDoorbell();
        WireHeader reply{};
        ASSERT_TRUE(client.reply(&reply));
        EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kReply));
        ++answered;
        ASSERT_TRUE(turnEnded());
    }
    const uint64_t polls = hwhost::transport::serverRingPollsStarted() - before;
    EXPECT_GE(polls, 1u);
    EXPECT_LE(polls, answered);
    hwhost::unexportBinder(id);
}

// A busy loop on one CPU, for as long as it lives: killed by pid, and with the test.
class BusyLoop {
public:
    explicit BusyLoop(int cpu) {
        const char* argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
        if (posix_spawn(&mPid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) mPid = -1;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (mPid > 0) {
            EXPECT_EQ(sched_setaffinity(mPid, sizeof(one), &one), 0);
        }
    }
    ~BusyLoop() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    bool running() const { return mPid > 0; }

private:
    pid_t mPid = -1;
};

// A caller whose replies keep coming after its spin, or that loses its CPU while it spins,
// stops polling and sleeps on the futex instead; quick calls in a row bring it back.
TEST_F(LowLatencyTest, CallerOutwaitedOrDescheduledStopsPollingAndPollsAgainOnceCallsAreQuick) {
    using hwhost::transport::PollGovernor;
    using hwhost::transport::pollingChanges;
    // Taken first: the one stop counted below may come already in the first call, should this
    // thread lose its CPU while it spins for that reply.
    const auto before = pollingChanges();
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    const auto quick = [&] {
        Parcel data, reply;
        return binder->transact(kCount, data, &reply);
    };
    ASSERT_EQ(quick(), OK);  // this thread's connection and its rings exist now
    const auto spin = [&](uint32_t us) {
        Parcel data, reply;
        data.writeUint32(us);
        return binder->transact(kSpin, data, &reply);
    };
    // Calls until `changed` says the governor moved, at most for the bound; how many it took.
    const auto callUntil = [&](const std::function<bool()>& changed) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int calls = 0;
        while (!changed() && std::chrono::steady_clock::now() < until) {
            if (quick() != OK) return -1;
            ++calls;
        }
        return changed() ? calls : -1;
    };

    // Outwaited: each reply comes long after the spin window (at most 50 us).
    for (int i = 0; i < PollGovernor::kLateToStop + 3; ++i) ASSERT_EQ(spin(2000), OK);
    const auto outwaited = pollingChanges();
    EXPECT_EQ(outwaited.stops - before.stops, 1u) << "slow calls on the blocking path stop nothing more";
    EXPECT_EQ(outwaited.resumes, before.resumes);
    // Fewer quick calls than it takes cannot bring polling back, and slow ones start the count again.
    for (int i = 0; i < PollGovernor::kQuickToResume - 1; ++i) ASSERT_EQ(quick(), OK);
    ASSERT_EQ(spin(2000), OK);
    for (int i = 0; i < PollGovernor::kQuickToResume - 1; ++i) ASSERT_EQ(quick(), OK);
    EXPECT_EQ(pollingChanges().resumes, outwaited.resumes);
    EXPECT_GE(callUntil([&] { return pollingChanges().resumes > outwaited.resumes; }), 0)
        << "quick calls did not bring polling back";

    // Descheduled: a busy loop shares this thread's CPU, and the spin loses it.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const auto contended = pollingChanges();
    int tookCalls = -1;
    {
        BusyLoop busy(cpu);
        ASSERT_TRUE(busy.running());
        tookCalls = callUntil([&] { return pollingChanges().stops > contended.stops; });
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_GE(tookCalls, 0) << "a caller sharing its CPU with a busy loop kept polling";
    const auto after = pollingChanges();
    EXPECT_GE(callUntil([&] { return pollingChanges().resumes > after.resumes; }), 0)
        << "polling did not come back once the CPU was free";
}

TEST_F(LowLatencyTest, MemoryThatCouldShrinkIsRefusedAndTheConnectionStaysPlain) {
    Peer peer(mDir.path());
    RawConnection raw(peer.address().path);
    ASSERT_TRUE(raw.hello(peer.address().incarnation));
    UniqueFd unsealed(memfd_create("unsealed", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(unsealed.get(), static_cast<off_t>(SharedRings::mappingBytes())), 0);
    WireHeader setup = RawConnection::header(MessageKind::kRingSetup);
    setup.fdCount = 1;
    WireHeader ack{};
    ASSERT_TRUE(raw.sendMessage(setup, {}, {unsealed.get()}) && raw.receive(&ack));
    EXPECT_EQ(ack.status, BAD_VALUE);
    WireHeader probe = RawConnection::header(MessageKind::kProbe);
    probe.objectId = peer.objectId();
    ASSERT_TRUE(raw.sendMessage(probe, {}) && raw.receive(&ack));
    EXPECT_EQ(ack.kind, static_cast<uint16_t>(MessageKind::kHelloAck));
    EXPECT_EQ(ack.status, OK);
}

// The caller's half against a server that lies in the reply ring, in one process: the lie
// breaks that call only, and a death notice wakes a sleeping caller.
class ClientRingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UniqueFd memfd;
        ASSERT_EQ(ClientRings::create(&mClient, &memfd), 0);
        ASSERT_EQ(SharedRings::attach(memfd.get(), &mServerView), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        mClientSocket = UniqueFd(pair[0]);
        mServerSocket = UniqueFd(pair[1]);
        // The server is awake, as one that polls: no doorbell for the request.
        mServerView.requestControl()->sleeping = 0;
        WireHeader h{};
        h.kind = static_cast<uint16_t>(MessageKind::kTransaction);
        ASSERT_EQ(mClient->send(mClientSocket.get(), h, nullptr, 0, nullptr, 0, Deadline()), 0);
    }
    // Runs awaitReply on a thread, waits until it sleeps, then lets `act` run.
    ClientRings::Wait awaitWhile(const std::function<void()>& act, const Deadline& deadline = Deadline()) {
        std::atomic<pid_t> tid{0};
        ClientRings::Wait result{};
        std::thread waiter([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            result = mClient->awaitReply(mClientSocket.get(), deadline);
        });
        while (tid.load() == 0) std::this_thread::yield();
        EXPECT_TRUE(waitUntilInFutex(tid.load()));
        act();
        waiter.join();
        return result;
    }
    void wakeClient() { RingWriter(mServerView.replyControl(), mServerView.replyData()).wakeConsumer(); }

    std::shared_ptr<ClientRings> mClient;
    SharedRings mServerView;
    UniqueFd mClientSocket, mServerSocket;
};

TEST_F(ClientRingsTest, LiesInTheReplyRingBreakTheCallInsteadOfBeingRead) {
    struct Case {
        const char* what;
        uint64_t tail;
        uint32_t length;
        uint32_t kind;
        bool framed;  // the bytes begin with a valid header for `length`
    };
    const Case cases[] = {
        {"tail beyond the ring", 2 * uint64_t{kRingCapacity}, 0, 1, false},
        {"tail behind the head", static_cast<uint64_t>(-8), 0, 1, false},
        {"length beyond what was published", 16, 4000, 1, false},
        {"unknown kind", 8, 0, 5, false},
        {"entry too short for a header", 24, 16, 1, false},
        {"header length disagreeing with the entry", 56, 48, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const uint32_t header[2] = {c.length, c.kind};
        memcpy(mServerView.replyData(), header, sizeof(header));
        WireHeader reply{};
        reply.magic = hwhost::kWireMagic;
        reply.kind = static_cast<uint16_t>(MessageKind::kReply);
        reply.length = 999;  // never the 8 bytes that follow in the last case
        memcpy(mServerView.replyData() + 8, &reply, sizeof(reply));
        __atomic_store_n(&mServerView.replyControl()->tail, c.tail, __ATOMIC_SEQ_CST);
        wakeClient();
        EXPECT_EQ(mClient->awaitReply(mClientSocket.get(), Deadline()), ClientRings::Wait::kBroken);
    }
}

TEST_F(ClientRingsTest, DeathNoticeWakesASleepingCaller) {
    EXPECT_EQ(awaitWhile([&] { mClient->markDead(); }), ClientRings::Wait::kDead);
    WireHeader h{};
    EXPECT_EQ(mClient->send(mClientSocket.get(), h, nullptr, 0, nullptr, 0, Deadline()), EPIPE);
}

TEST_F(ClientRingsTest, ServerThatClosesWakesASleepingCallerWithAHangUpNotADeath) {
    EXPECT_EQ(awaitWhile([&] {
                  ::shutdown(mServerSocket.get(), SHUT_RDWR);
                  wakeClient();
              }),
              ClientRings::Wait::kHungUp);
}

TEST_F(ClientRingsTest, MarkerSendsTheCallerToTheSocket) {
    RingWriter replies(mServerView.replyControl(), mServerView.replyData());
    ASSERT_EQ(replies.write(RingEntryKind::kOnSocket, nullptr, 0, nullptr, 0), RingWriter::Status::kOk);
    EXPECT_EQ(mClient->awaitReply(mClientSocket.get(), Deadline()), ClientRings::Wait::kOnSocket);
}

TEST_F(ClientRingsTest, DeadlineEndsTheSleepOnTheFutex) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(awaitWhile([] {}, Deadline::after(100)), ClientRings::Wait::kTimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(ClientRingsTest, FullRequestRingWaitsForRoomOnlyUntilTheDeadline) {
    std::vector<uint8_t> big(RingWriter::kMaxEntryBytes - sizeof(WireHeader));
    const iovec piece{big.data(), big.size()};
    WireHeader h{};
    h.kind = static_cast<uint16_t>(MessageKind::kTransaction);
    h.flags = IBinder::FLAG_ONEWAY;
    // The server never reads: the ring fills, then a send gives up at its deadline.
    int err = 0;
    for (int i = 0; i < 4 && err == 0; ++i) {
        err = mClient->send(mClientSocket.get(), h, &piece, 1, nullptr, 0, Deadline::after(100));
    }
    EXPECT_EQ(err, ETIMEDOUT);
}

}  // namespace

namespace {

// A poller that lost its CPU, or whose replies keep coming after its window, takes the
// blocking path; quick calls in a row bring it back to polling.
TEST(PollGovernorTest, StopsWhenDescheduledOrOutwaitedAndResumesAfterQuickCalls) {
    using hwhost::transport::PollGovernor;
    {
        SCOPED_TRACE("descheduled while polling");
        PollGovernor g;
        g.onPoll(PollGovernor::kDescheduledGapNs - 1, false);
        EXPECT_TRUE(g.polling());
        g.onPoll(PollGovernor::kDescheduledGapNs, false);
        EXPECT_FALSE(g.polling());
        for (int i = 1; i < PollGovernor::kQuickToResume; ++i) g.onBlockingCall(true);
        EXPECT_FALSE(g.polling());
        g.onBlockingCall(false);  // a slow one starts the count again
        for (int i = 1; i < PollGovernor::kQuickToResume; ++i) g.onBlockingCall(true);
        EXPECT_FALSE(g.polling());
        g.onBlockingCall(true);
        EXPECT_TRUE(g.polling());
    }
    {
        SCOPED_TRACE("replies after the window");
        PollGovernor g;
        for (int i = 1; i < PollGovernor::kLateToStop; ++i) g.onPoll(0, true);
        g.onPoll(0, false);  // one in time: late ones must come in a row
        for (int i = 1; i < PollGovernor::kLateToStop; ++i) g.onPoll(0, true);
        EXPECT_TRUE(g.polling());
        g.onPoll(0, true);
        EXPECT_FALSE(g.polling());
        for (int i = 0; i < PollGovernor::kQuickToResume; ++i) g.onBlockingCall(true);
        EXPECT_TRUE(g.polling());
    }
}

}  // namespace
