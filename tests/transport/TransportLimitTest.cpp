// What a peer may hold in a serving process, bounded: unfinished messages, silent and surplus
// connections, replies it does not read, descriptors and memory. Every case runs against a
// real service process and checks its descriptors before and after.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <hwhost/ParcelWire.h>

#include "RawConnection.h"
#include "TransportFixture.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;
using hwhost::MessageKind;
using hwhost::WireHeader;

namespace {

// How long the hand-made connections wait for what must come; only a broken build waits this long.
constexpr int kWaitMs = 5000;

std::vector<uint8_t> flattened(const Parcel& p) {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    EXPECT_EQ(hwhost::ParcelWire::flatten(p, &bytes, &fds), OK);
    return bytes;
}

std::vector<uint8_t> echoRequest(size_t n) {
    Parcel p;
    p.writeUint32(static_cast<uint32_t>(n));
    std::vector<uint8_t> bytes(n, 'e');
    p.write(bytes.data(), n);
    return flattened(p);
}

class TransportLimitTest : public ::testing::Test {
protected:
    // A service under `limits`, and a well-behaved client of it.
    void start(const std::vector<std::string>& limits = {}) {
        mPeer = std::make_unique<Peer>(mDir.path(), limits);
        mClient = mPeer->connect();
        ASSERT_NE(mClient, nullptr);
        expectServed();
        mBaseFds = serviceFds();
    }
    size_t serviceFds() const { return countFdsOf(mPeer->pid()); }
    // The service still answers its well-behaved client.
    void expectServed() {
        std::string out;
        ASSERT_EQ(echo(mClient, "still here", &out), OK);
        EXPECT_EQ(out, "still here");
    }
    // Back to the descriptors it had before the case (plus `extra`).
    void expectFdsBack(size_t extra = 0, int withinMs = 10000) {
        EXPECT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + extra; }, withinMs))
            << serviceFds() << " descriptors open, " << mBaseFds + extra << " expected";
    }
    std::unique_ptr<RawConnection> greeted() {
        auto c = std::make_unique<RawConnection>(mPeer->address().path);
        c->setWaitMs(kWaitMs);
        EXPECT_TRUE(c->hello(mPeer->address().incarnation));
        return c;
    }
    WireHeader transaction(uint32_t code, size_t length) const {
        WireHeader h = RawConnection::header(MessageKind::kTransaction, static_cast<uint32_t>(length));
        h.code = code;
        h.objectId = mPeer->objectId();
        return h;
    }
    // A client process of TransportPeer's client modes against the service.
    std::unique_ptr<Peer> misbehave(const std::string& mode, size_t count) {
        return std::make_unique<Peer>(
            mDir.path(),
            std::vector<std::string>{mPeer->address().path, std::to_string(mPeer->address().incarnation),
                                     std::to_string(mPeer->objectId()), mode, std::to_string(count)},
            Peer::kClient);
    }

    TempRuntimeDir mDir;
    std::unique_ptr<Peer> mPeer;
    sp<IBinder> mClient;
    size_t mBaseFds = 0;
};

TEST_F(TransportLimitTest, UnfinishedMessageIsClosedWithItsDescriptorsAtTheDeadline) {
    start({"deadline_ms=200"});
    auto c = greeted();
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_TRUE(c->sendMessage(transaction(kEcho, 100000), std::vector<uint8_t>(100, 0),
                               std::vector<int>(hwhost::kMaxFdsPerMessage, pipeFds[0])));
    close(pipeFds[0]);
    EXPECT_TRUE(waitFor([&] { return serviceFds() >= mBaseFds + hwhost::kMaxFdsPerMessage; }));
    expectServed();  // meanwhile
    EXPECT_TRUE(c->closedByPeer());
    expectFdsBack();
    // Every copy of the read end is closed: the write end sees no reader.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(pipeFds[1], "x", 1), -1);
    close(pipeFds[1]);
    expectServed();
}

TEST_F(TransportLimitTest, DescriptorsOverTheBudgetAreClosedAtOnceAndTheMessageRefused) {
    start({"fds_process=16", "deadline_ms=60000"});
    const std::vector<uint8_t> request = echoRequest(100000);  // two packets
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    struct Case {
        const char* name;
        size_t fds;
        bool refused;
    };
    const Case cases[] = {{"within the budget", 16, false}, {"over it", 17, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = greeted();
        const WireHeader h = transaction(kEcho, request.size());
        std::vector<uint8_t> first(sizeof(h) + hwhost::kMaxPacketBytes - sizeof(h));
        memcpy(first.data(), &h, sizeof(h));
        memcpy(first.data() + sizeof(h), request.data(), first.size() - sizeof(h));
        ASSERT_TRUE(c->sendPacket(first.data(), first.size(), std::vector<int>(k.fds, pipeFds[0])));
        // Held while the message is unfinished, or closed at once.
        const size_t held = k.refused ? 0 : k.fds;
        EXPECT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 1 + held; })) << serviceFds();
        const size_t rest = sizeof(h) + request.size() - first.size();
        ASSERT_TRUE(c->sendPacket(request.data() + request.size() - rest, rest));
        WireHeader reply{};
        std::vector<uint8_t> body;
        ASSERT_TRUE(c->receiveWhole(&reply, &body));
        if (k.refused) {
            EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
            EXPECT_EQ(reply.status, NO_MEMORY);
        } else {
            // The echo has no handle for them: described as none, so the request is refused.
            EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
            EXPECT_EQ(reply.status, BAD_VALUE);
        }
        EXPECT_TRUE(c->probe(mPeer->objectId()));  // the connection goes on
        c.reset();
        expectFdsBack();
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    expectServed();
}

TEST_F(TransportLimitTest, BuffersGrowWithTheBytesReceivedNotWithTheClaimedLength) {
    start({"deadline_ms=60000"});
    constexpr size_t kConnections = 48;  // within the share of one peer
    const size_t before = residentKib(mPeer->pid());
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (size_t i = 0; i < kConnections; ++i) {
        held.push_back(greeted());
        // 140 bytes that claim the largest message; the descriptor shows when it was read.
        ASSERT_TRUE(held.back()->sendMessage(transaction(kEcho, hwhost::kMaxPayloadBytes),
                                             std::vector<uint8_t>(100, 0), {pipeFds[0]}));
    }
    ASSERT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 2 * kConnections; }));
    const size_t grown = residentKib(mPeer->pid()) - before;
    // A packet's worth each, not the megabyte each header claims. Under the thread sanitizer
    // every byte also costs several of shadow, so a packet's worth comes near the claim's bare
    // size; the claim itself would cost that many times over.
#if defined(__SANITIZE_THREAD__)
    constexpr size_t kKibPerConnection = 1024;
#else
    constexpr size_t kKibPerConnection = 512;
#endif
    EXPECT_LT(grown, kConnections * kKibPerConnection)
        << grown << " KiB for " << kConnections << " connections";
    close(pipeFds[0]);
    close(pipeFds[1]);
    held.clear();
    expectFdsBack();
}

TEST_F(TransportLimitTest, SilentConnectionIsClosedButAGreetedOneStaysWhileIdle) {
    start({"deadline_ms=200"});
    auto idle = greeted();
    RawConnection silent(mPeer->address().path);
    silent.setWaitMs(kWaitMs);
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.closedByPeer());
    // The greeted one has been idle longer than the deadline, and is still served.
    EXPECT_TRUE(idle->quiet());
    EXPECT_TRUE(idle->probe(mPeer->objectId()));
    expectFdsBack(1);
    idle.reset();
    expectFdsBack();
}

TEST_F(TransportLimitTest, ConnectionCapsKeepOnePeerFromTakingTheOthersShare) {
    start({"max_conn=7", "max_conn_peer=3"});  // our client holds its watch and one pooled
    auto first = misbehave("greet", 5);
    EXPECT_EQ(first->firstLine(), "3");  // its own share, no more
    expectServed();  // the share of the others is untouched
    // The total is reached at the second's third: an idle connection of the first, which
    // holds the most, makes room.
    auto second = misbehave("greet", 5);
    EXPECT_EQ(second->firstLine(), "3");
    expectServed();
    first->kill9();
    second->kill9();
    expectFdsBack();
    expectServed();
}

// Peer processes that hold greeted, idle connections up to the cap do not keep a new client
// out: idle connections of the peer holding the most are evicted for it (each peer keeps the
// one that may be its death watch).
TEST_F(TransportLimitTest, NewClientIsServedWhileForkedPeersHoldIdleConnectionsUpToTheCap) {
    start({"max_conn=10", "max_conn_peer=10"});  // our client holds its watch and one pooled
    std::vector<std::unique_ptr<Peer>> holders;
    for (int i = 0; i < 2; ++i) {
        holders.push_back(misbehave("greet", 4));
        ASSERT_EQ(holders.back()->firstLine(), "4");
    }
    auto fresh = misbehave("call", 3);  // its death watch and a pooled connection
    EXPECT_EQ(fresh->firstLine(), "ok");
    expectServed();  // ours held the fewest: untouched
}

// Counts death notices.
class CountingRecipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override { ++calls; }
    std::atomic<int> calls{0};
};

TEST_F(TransportLimitTest, PooledClientWhoseIdleConnectionWasEvictedCallsOnceAndSeesNoDeath) {
    start({"max_conn=2", "max_conn_peer=2"});  // our watch and one pooled connection fill it
    sp<CountingRecipient> recipient = new CountingRecipient();
    ASSERT_EQ(mClient->linkToDeath(recipient), OK);
    auto count = [&] {
        Parcel data, reply;
        uint32_t n = 0;
        EXPECT_EQ(mClient->transact(kCount, data, &reply), OK);
        EXPECT_EQ(reply.readUint32(&n), OK);
        return n;
    };
    const uint32_t before = count();
    // A newcomer at the cap: our pooled connection is the only idle one that is not a watch.
    // In the low-latency mode it calls through shared rings, which are never evicted.
    const bool rings = hwhost::settings().lowLatency;
    auto newcomer = misbehave("greet", 1);
    ASSERT_EQ(newcomer->firstLine(), rings ? "0" : "1") << serviceFds() << " descriptors in the service, "
                                                        << mBaseFds << " before";
    if (rings) {
        EXPECT_EQ(count(), before + 1);
        return;
    }
    newcomer->kill9();
    ASSERT_TRUE(waitFor([&] { return serviceFds() == mBaseFds - 1; })) << serviceFds();
    // The call that finds its connection evicted goes again on a new one, and runs once.
    EXPECT_EQ(count(), before + 1);
    EXPECT_EQ(count(), before + 2);
    EXPECT_EQ(recipient->calls.load(), 0);
}

TEST_F(TransportLimitTest, EvictedConnectionGetsTheClosingNoticeAndASecondWatchMarkIsIgnored) {
    start({"max_conn=3", "max_conn_peer=3"});
    // Ours now holds the most: its watch, its pooled connection and this one, which claims
    // to be a death watch too.
    RawConnection marked(mPeer->address().path);
    marked.setWaitMs(kWaitMs);
    WireHeader hello = RawConnection::header(MessageKind::kHello);
    hello.incarnation = mPeer->address().incarnation;
    hello.flags = hwhost::kHelloDeathWatch;
    WireHeader ack{};
    ASSERT_TRUE(marked.sendMessage(hello, {}) && marked.receive(&ack));
    ASSERT_EQ(ack.kind, static_cast<uint16_t>(MessageKind::kHelloAck));
    auto newcomer = misbehave("greet", 1);
    EXPECT_EQ(newcomer->firstLine(), "1");
    WireHeader notice{};
    ASSERT_TRUE(marked.receive(&notice));
    EXPECT_EQ(notice.kind, static_cast<uint16_t>(MessageKind::kClosing));
    EXPECT_TRUE(marked.closedByPeer());
    expectServed();
}

TEST_F(TransportLimitTest, RefusalAtTheCapNamesTheCap) {
    start({"max_conn=64", "max_conn_peer=2"});  // our watch and pooled connection are our share
    const hwhost::EndpointProbe probe = hwhost::probeEndpoint(mPeer->address(), kWaitMs);
    EXPECT_EQ(probe.state, hwhost::EndpointState::kNoAnswer);
    EXPECT_EQ(probe.connectionCap, 2u);
    expectServed();
}

TEST_F(TransportLimitTest, ListenerOutOfDescriptorsClosesNewClientsAtOnce) {
    start({"nofile=64", "deadline_ms=60000"});
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // Fills the service's table with descriptors held by an unfinished message (the kernel
    // drops those that do not fit).
    auto filler = greeted();
    const size_t before = serviceFds();
    ASSERT_TRUE(filler->sendMessage(transaction(kEcho, 100000), std::vector<uint8_t>(100, 0),
                                    std::vector<int>(64, pipeFds[0])));
    // One read installs all that fit: once some are in, the table is full.
    ASSERT_TRUE(waitFor([&] { return serviceFds() > before + 32; })) << serviceFds();
    RawConnection late(mPeer->address().path);
    late.setWaitMs(kWaitMs);
    EXPECT_TRUE(late.closedByPeer());  // refused, not left waiting
    filler.reset();
    expectFdsBack();
    EXPECT_TRUE(greeted() != nullptr);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(TransportLimitTest, ClientsThatDoNotReadTheirRepliesHoldNoBinderThread) {
    start();
    // More such clients than the service has threads (it runs four).
    constexpr size_t kReaders = 6;
    constexpr size_t kReplyBytes = 900000;
    const std::vector<uint8_t> request = echoRequest(kReplyBytes);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < kReaders; ++i) {
        slow.push_back(greeted());
        ASSERT_TRUE(slow.back()->sendSplit(transaction(kEcho, request.size()), request));
    }
    expectServed();
    // Their replies waited for them, whole.
    for (auto& c : slow) {
        WireHeader h{};
        std::vector<uint8_t> body;
        ASSERT_TRUE(c->receiveWhole(&h, &body));
        EXPECT_EQ(h.kind, static_cast<uint16_t>(MessageKind::kReply));
        EXPECT_GT(body.size(), kReplyBytes);
    }
    slow.clear();
    expectFdsBack();
}

TEST_F(TransportLimitTest, ReplyNotTakenInTimeClosesItsConnectionAndReleasesItsDescriptors) {
    start({"reply_ms=300"});
    auto c = greeted();
    c->setNonBlockingSends();
    Parcel p;
    p.writeCString("fd");
    const std::vector<uint8_t> request = flattened(p);
    // Replies carrying a descriptor each, until the service's socket is full and one waits
    // in its queue with a duplicate of its descriptor.
    // It reads on until then, so our requests stop going only when a reply waits.
    int i = 0;
    for (; i < 100000; ++i) {
        if (c->sendMessage(transaction(kSendFd, request.size()), request)) continue;
        ASSERT_EQ(errno, EAGAIN);
        if (!c->writableWithin(200)) break;
    }
    EXPECT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 2; })) << serviceFds() << " after " << i;
    expectServed();
    // Not read within the bound: the connection and the duplicate go, with nothing read.
    expectFdsBack(0, kWaitMs);
    EXPECT_TRUE(c->closedByPeerAfterData());
    expectServed();
}

TEST_F(TransportLimitTest, QueuedRepliesWithDescriptorsGiveTheirBudgetBackOnceTaken) {
    start({"fds_process=4", "deadline_ms=60000"});
    Parcel p;
    p.writeCString("fd");
    const std::vector<uint8_t> request = flattened(p);
    // Slow readers: each fills its socket until a reply with a descriptor waits in the queue
    // (the duplicate shows it), then takes every reply after all.
    for (int reader = 0; reader < 3; ++reader) {
        SCOPED_TRACE(reader);
        auto c = greeted();
        c->setNonBlockingSends();
        int sent = 0;
        for (int tries = 0; tries < 100000; ++tries) {
            if (c->sendMessage(transaction(kSendFd, request.size()), request)) {
                ++sent;
                continue;
            }
            ASSERT_EQ(errno, EAGAIN);
            if (!c->writableWithin(200)) break;
        }
        ASSERT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 2; })) << serviceFds();
        for (int i = 0; i < sent; ++i) {
            WireHeader h{};
            ASSERT_TRUE(c->receive(&h)) << "reply " << i << " of " << sent;
            ASSERT_EQ(h.kind, static_cast<uint16_t>(MessageKind::kReply));
        }
        c.reset();
        expectFdsBack();
    }
    // The whole budget is there again for another client's unfinished message.
    const std::vector<uint8_t> big = echoRequest(100000);  // two packets
    const WireHeader h = transaction(kEcho, big.size());
    auto c = greeted();
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_TRUE(c->sendSplit(h, big, std::vector<int>(4, pipeFds[0])));
    close(pipeFds[0]);
    close(pipeFds[1]);
    WireHeader reply{};
    std::vector<uint8_t> body;
    ASSERT_TRUE(c->receiveWhole(&reply, &body));
    // Held, then refused only because the echo describes no handle for them.
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
    EXPECT_EQ(reply.status, BAD_VALUE);
    c.reset();
    expectFdsBack();
}

TEST_F(TransportLimitTest, ChildForkedWithoutExecDropsTheDescriptorsOfQueuedReplies) {
    start();
    Parcel p;
    p.writeCString("fd");
    const std::vector<uint8_t> request = flattened(p);
    auto c = greeted();
    c->setNonBlockingSends();
    for (int tries = 0; tries < 100000; ++tries) {
        if (c->sendMessage(transaction(kSendFd, request.size()), request)) continue;
        ASSERT_EQ(errno, EAGAIN);
        if (!c->writableWithin(200)) break;
    }
    // A reply waits in the queue with a duplicate of its descriptor.
    ASSERT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 2; })) << serviceFds();
    Parcel data, reply;
    ASSERT_EQ(mClient->transact(kForkReplyFds, data, &reply), OK);
    uint32_t inChild = 99;
    ASSERT_EQ(reply.readUint32(&inChild), OK);
    EXPECT_EQ(inChild, 0u);
    c.reset();
    expectFdsBack();
}

TEST_F(TransportLimitTest, BadInputGetsAnErrorOrClosesOnlyItsConnectionAndLeaksNothing) {
    start({"deadline_ms=300"});
    const std::vector<uint8_t> good = echoRequest(4);
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> send;
        status_t status;  // the error reply; OK: the connection is closed
    };
    const Case cases[] = {
        {"garbage", [](RawConnection& c) { c.sendPacket("\x01\x02garbage garbage garbage garbage garbage", 40); },
         OK},
        {"truncated", [&](RawConnection& c) { c.sendMessage(transaction(kEcho, good.size() + 100), good); }, OK},
        {"oversized", [&](RawConnection& c) { c.sendMessage(transaction(kEcho, hwhost::kMaxPayloadBytes + 1), good); },
         OK},
        {"surplus descriptors",
         [&](RawConnection& c) {
             int fds[2];
             ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
             c.sendMessage(transaction(kEcho, good.size()), good, {fds[0], fds[1], fds[0]});
             close(fds[0]);
             close(fds[1]);
         },
         BAD_VALUE},
        {"unparsable parcel", [&](RawConnection& c) { c.sendMessage(transaction(kEcho, 7), {1, 2, 3, 4, 5, 6, 7}); },
         BAD_VALUE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = greeted();
        k.send(*c);
        if (k.status == OK) {
            EXPECT_TRUE(c->closedByPeer());
        } else {
            WireHeader h{};
            ASSERT_TRUE(c->receive(&h));
            EXPECT_EQ(h.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
            EXPECT_EQ(h.status, k.status);
            EXPECT_TRUE(c->probe(mPeer->objectId()));
        }
        c.reset();
        expectServed();
        expectFdsBack();
    }
}

TEST_F(TransportLimitTest, ClientKilledMidMessageOrMidCallLeavesNothingBehind) {
    start({"deadline_ms=60000"});
    struct Case {
        const char* mode;
        size_t count;
    };
    const Case cases[] = {{"partial", 100}, {"bigcall", 900000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        auto client = misbehave(k.mode, k.count);
        ASSERT_EQ(client->firstLine(), "ok");
        if (std::string(k.mode) == "partial") {
            EXPECT_TRUE(waitFor([&] { return serviceFds() == mBaseFds + 1 + k.count; }));
        }
        client->kill9();
        expectFdsBack();
        expectServed();
    }
}

}  // namespace

namespace {

// The peer configures four threads and joins, as a service's main does.
TEST_F(TransportLimitTest, JoinedPoolAnswersWhileAllButOneOfItsThreadsAreStuck) {
    start();
    std::vector<std::thread> stuck;
    std::vector<status_t> results(3, OK);
    for (size_t i = 0; i < results.size(); ++i) {
        stuck.emplace_back([&, i] {
            Parcel data, reply;
            results[i] = mClient->transact(kBlock, data, &reply);
        });
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(mPeer->readLineWithin(kWaitMs), "B") << "call " << i << " was not taken";
    }
    expectServed();
    mPeer->kill9();
    for (std::thread& t : stuck) t.join();
    for (status_t st : results) EXPECT_EQ(st, DEAD_OBJECT);
}

}  // namespace

namespace {

// Threads that answered park on their callers' connections, but never the last free one, and
// none stays past its bound with a caller that never pauses: with callers looping on their
// own connections and all but one thread of the pool held in calls, a new call is answered.
TEST_F(TransportLimitTest, PoolWithParkedReadersAnswersANewCallWhileAllButOneThreadAreHeld) {
    start();
    std::atomic<bool> stop{false};
    std::atomic<size_t> calls{0};
    std::vector<std::thread> loopers;
    for (int i = 0; i < 3; ++i) {
        loopers.emplace_back([&] {
            while (!stop.load()) {
                Parcel data, reply;
                if (mClient->transact(kCount, data, &reply) != OK) return;
                calls.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 300; }));
    std::vector<std::thread> held;
    std::vector<status_t> results(3, OK);
    for (size_t i = 0; i < results.size(); ++i) {
        held.emplace_back([&, i] {
            Parcel data, reply;
            results[i] = mClient->transact(kBlock, data, &reply);
        });
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(mPeer->readLineWithin(kWaitMs), "B") << "call " << i << " was not taken";
    }
    expectServed();
    const size_t before = calls.load();
    EXPECT_TRUE(waitFor([&] { return calls.load() > before + 100; })) << "the loopers stalled";
    stop.store(true);
    mPeer->kill9();
    for (std::thread& t : held) t.join();
    for (std::thread& t : loopers) t.join();
    for (status_t st : results) EXPECT_EQ(st, DEAD_OBJECT);
}

}  // namespace
