// The serving side against hand-made messages: malformed transactions are answered with an
// error, broken framing closes only its connection, descriptors are never leaked, and only
// admitted users get in.
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>

#include <gtest/gtest.h>

#include <hwbinder/Binder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>

#include "RawConnection.h"
#include "TransportFixture.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;
using hwhost::MessageKind;
using hwhost::WireHeader;

namespace {

// Answers kEcho with the value it read plus one, so a caller can tell a computed reply from its
// own payload sent back: 41 comes back as 42. Any other code is refused with UNKNOWN_TRANSACTION.
class LocalEcho : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback) override {
        if (code != kEcho) return UNKNOWN_TRANSACTION;
        uint32_t v = 0;
        if (status_t st = data.readUint32(&v); st != OK) return st;
        return reply->writeUint32(v + 1);
    }
};

// Flattens one integer exactly as a client would. The descriptor list is required by flatten and
// then dropped, because a plain integer carries none. The check is an EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> echoPayload(uint32_t value) {
    Parcel p;
    p.writeUint32(value);
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    EXPECT_EQ(hwhost::ParcelWire::flatten(p, &bytes, &fds), OK);
    return bytes;
}

class TransportWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(hwhost::exportBinder(mBinder, mDir.path(), &mAddress, &mObjectId), OK);
    }
    // Runs after the unexport test too, where the body has already withdrawn the same id, so
    // unexporting an id twice has to be harmless.
    void TearDown() override { hwhost::unexportBinder(mObjectId); }

    // The length goes into the header only and is not tied to the bytes sent later, which is what
    // lets the tests announce more or fewer bytes than they send. The other fields describe a
    // valid echo call, so a test changes just the one it wants wrong.
    WireHeader transaction(size_t length) const {
        WireHeader h = RawConnection::header(MessageKind::kTransaction, static_cast<uint32_t>(length));
        h.code = kEcho;
        h.objectId = mObjectId;
        return h;
    }
    // A whole good call on `c`: the connection still works.
    void expectEchoWorks(RawConnection& c, uint32_t value) {
        // A failed ASSERT in here leaves this helper only; the calling test records the failure
        // and carries on.
        const std::vector<uint8_t> payload = echoPayload(value);
        ASSERT_TRUE(c.sendMessage(transaction(payload.size()), payload));
        WireHeader h{};
        std::vector<uint8_t> body;
        ASSERT_TRUE(c.receive(&h, &body));
        // Checked before the body is parsed, so an error reply shows up as the wrong kind and not
        // as a parcel that cannot be rebuilt.
        ASSERT_EQ(h.kind, static_cast<uint16_t>(MessageKind::kReply));
        Parcel reply;
        ASSERT_EQ(hwhost::ParcelWire::tryRebuild(body.data(), body.size(), {}, &reply), OK);
        uint32_t v = 0;
        ASSERT_EQ(reply.readUint32(&v), OK);
        EXPECT_EQ(v, value + 1);
    }

    TempRuntimeDir mDir;
    sp<BHwBinder> mBinder = new LocalEcho();
    hwhost::EndpointAddress mAddress;
    uint64_t mObjectId = 0;
};

TEST_F(TransportWireTest, ConnectingToOurOwnEndpointGivesTheLocalBinder) {
    // Raw pointers are compared: within the exporting process the result must be the very same
    // object, not a proxy that would go through the socket.
    EXPECT_EQ(hwhost::connectBinder(mAddress, mObjectId).get(), mBinder.get());
    uint64_t again = 0;
    hwhost::EndpointAddress same;
    ASSERT_EQ(hwhost::exportBinder(mBinder, mDir.path(), &same, &again), OK);
    EXPECT_EQ(again, mObjectId);
    EXPECT_EQ(same.path, mAddress.path);
    EXPECT_EQ(hwhost::exportBinder(nullptr, mDir.path(), &same, &again), BAD_VALUE);
}

// A connection keeps the target of its calls, but not past an unexport: the next call on the
// same connection finds the object gone, and the connection's hold on it went with it.
TEST_F(TransportWireTest, UnexportedObjectIsGoneForAConnectionThatCalledItBefore) {
    RawConnection c(mAddress.path);
    ASSERT_TRUE(c.hello(mAddress.incarnation));
    expectEchoWorks(c, 1);
    expectEchoWorks(c, 2);
    // Taken before the fixture's strong reference is cleared, so that from then on only the
    // serving side can keep the object alive. The poll below promotes into a temporary that is
    // released at once, so watching does not itself prolong the object's life.
    wp<BHwBinder> weak = mBinder;
    mBinder.clear();
    hwhost::unexportBinder(mObjectId);
    // The serving thread may still be leaving the call it answered: it lets go on its way out.
    EXPECT_TRUE(waitFor([&] { return weak.promote() == nullptr; })) << "still held after the unexport";
    const std::vector<uint8_t> payload = echoPayload(3);
    ASSERT_TRUE(c.sendMessage(transaction(payload.size()), payload));
    WireHeader h{};
    ASSERT_TRUE(c.receive(&h));
    EXPECT_EQ(h.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
    EXPECT_EQ(h.status, DEAD_OBJECT);
}

TEST_F(TransportWireTest, MalformedTransactionsGetAnErrorReplyAndTheConnectionGoesOn) {
    RawConnection c(mAddress.path);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.hello(mAddress.incarnation));
    const std::vector<uint8_t> good = echoPayload(7);
    std::vector<uint8_t> garbage(64, 0xa5);
    // Each case announces the length it really sends, so the framing stays intact and only the
    // parcel inside is damaged. That is the line between an error reply here and a closed
    // connection in the framing test.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 4);

    struct Case {
        const char* name;
        WireHeader header;
        std::vector<uint8_t> payload;
        status_t expected;
    };
    WireHeader missingFd = transaction(good.size());
    missingFd.fdCount = 1;  // described, never attached
    WireHeader unknownObject = transaction(good.size());
    unknownObject.objectId = mObjectId + 1000;
    const Case cases[] = {
        {"garbage parcel", transaction(garbage.size()), garbage, BAD_VALUE},
        {"truncated parcel", transaction(truncated.size()), truncated, BAD_VALUE},
        {"descriptor described but missing", missingFd, good, BAD_VALUE},
        {"object that is not exported", unknownObject, good, DEAD_OBJECT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.sendMessage(k.header, k.payload));
        WireHeader reply{};
        ASSERT_TRUE(c.receive(&reply));
        EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
        EXPECT_EQ(reply.status, k.expected);
        // Also shows that the bad message drew exactly one reply: a second one would be read here
        // in place of the echo of 41.
        expectEchoWorks(c, 41);
    }
}

TEST_F(TransportWireTest, SurplusDescriptorIsClosedByTheServer) {
    RawConnection c(mAddress.path);
    ASSERT_TRUE(c.hello(mAddress.incarnation));
    int pipeFds[2];
    // Non-blocking, so a write end leaked by the server makes the read below fail with EAGAIN at
    // once instead of hanging the test.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::vector<uint8_t> good = echoPayload(1);
    // The header still says zero descriptors while one is attached, the reverse of the missing
    // descriptor case above.
    ASSERT_TRUE(c.sendMessage(transaction(good.size()), good, {pipeFds[1]}));
    // Our own copy has to go, or the pipe could never reach end of file. The one in the sent
    // message is a separate reference held by the socket or the receiver.
    close(pipeFds[1]);
    WireHeader reply{};
    // The pipe is read right after this reply, so the server has to close the surplus descriptor
    // before it answers.
    ASSERT_TRUE(c.receive(&reply));
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
    EXPECT_EQ(reply.status, BAD_VALUE);
    // End of file: no write end is open anywhere, so the server closed the one it received.
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
    close(pipeFds[0]);
}

TEST_F(TransportWireTest, BrokenFramingClosesOnlyThatConnection) {
    RawConnection sibling(mAddress.path);
    ASSERT_TRUE(sibling.hello(mAddress.incarnation));
    const std::vector<uint8_t> good = echoPayload(3);

    struct Case {
        const char* name;
        // False where the case is about the first message itself: the loop then sends no valid
        // hello ahead of it.
        bool greet;
        std::function<void(RawConnection&)> send;
    };
    // The send results are ignored, since the proof is the close seen afterwards. The over-limit
    // case announces one byte more than kMaxPayloadBytes but sends only the small payload, so the
    // announced length alone must be enough to refuse it.
    const Case cases[] = {
        {"bad magic", true,
         [&](RawConnection& c) {
             WireHeader h = transaction(good.size());
             h.magic = 0x12345678;
             c.sendMessage(h, good);
         }},
        {"packet shorter than a header", true, [](RawConnection& c) { c.sendPacket("abc", 3); }},
        {"length over the limit", true,
         [&](RawConnection& c) { c.sendMessage(transaction(hwhost::kMaxPayloadBytes + 1), good); }},
        {"more bytes than the length", true, [&](RawConnection& c) { c.sendMessage(transaction(4), good); }},
        {"unknown kind", true, [](RawConnection& c) { c.sendMessage(RawConnection::header(MessageKind(99)), {}); }},
        {"transaction before hello", false, [&](RawConnection& c) { c.sendMessage(transaction(good.size()), good); }},
        {"second hello", true,
         [&](RawConnection& c) {
             WireHeader h = RawConnection::header(MessageKind::kHello);
             h.incarnation = mAddress.incarnation;
             c.sendMessage(h, {});
         }},
        {"wrong incarnation", false,
         [&](RawConnection& c) {
             WireHeader h = RawConnection::header(MessageKind::kHello);
             h.incarnation = mAddress.incarnation + 1;
             c.sendMessage(h, {});
         }},
        {"descriptor on a continuation packet", true,
         [&](RawConnection& c) {
             // Announces 8 bytes more than it sends, so the server goes on waiting for the rest.
             // The next packet supplies exactly those 8, which leaves its descriptor as the only
             // thing wrong.
             c.sendMessage(transaction(good.size() + 8), good);
             int fds[2];
             ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
             c.sendPacket("12345678", 8, {fds[0]});
             close(fds[0]);
             close(fds[1]);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh connection for each case, because the one before it has been closed. The sibling
        // stays open across all of them.
        RawConnection c(mAddress.path);
        ASSERT_TRUE(c.connected());
        if (k.greet) {
            ASSERT_TRUE(c.hello(mAddress.incarnation));
        }
        k.send(c);
        EXPECT_TRUE(c.closedByPeer());
        expectEchoWorks(sibling, 10);
    }
}

// Marks every received message as having lost descriptors, as the kernel does when they do
// not fit the control buffer.
class CtruncSys : public hwhost::SocketSys {
public:
    ssize_t recvmsg(int fd, msghdr* msg, int flags) override {
        const ssize_t n = SocketSys::recvmsg(fd, msg, flags);
        // Only a real message is marked: 0 is end of file and -1 an error, and neither delivered
        // anything to refuse.
        if (n > 0) msg->msg_flags |= MSG_CTRUNC;
        return n;
    }
};

TEST_F(TransportWireTest, TruncatedDescriptorsRefuseTheMessage) {
    RawConnection c(mAddress.path);
    ASSERT_TRUE(c.hello(mAddress.incarnation));
    // Installed after the hello, so the greeting is received unmarked. A serving thread may still
    // be inside this object when the hook is removed, so it must not live on the test's stack.
    hwhost::setSocketSys(&keepForever(new CtruncSys()));
    const std::vector<uint8_t> good = echoPayload(5);
    // No descriptor is announced or attached, so the counts agree and the flag alone must cause
    // the refusal.
    const bool sent = c.sendMessage(transaction(good.size()), good);
    WireHeader reply{};
    const bool received = c.receive(&reply);
    // Restored before the ASSERTs, which return from the test on failure and would leave the hook
    // in place for the tests that follow.
    hwhost::setSocketSys(nullptr);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(received);
    EXPECT_EQ(reply.kind, static_cast<uint16_t>(MessageKind::kErrorReply));
    EXPECT_EQ(reply.status, BAD_VALUE);
    expectEchoWorks(c, 6);
}

class FailAcceptOnce : public hwhost::SocketSys {
public:
    int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) override {
        // fetch_sub returns the value before the decrement: the first call sees 1 and fails, the
        // second sees 0 and goes to the real accept4. Atomic because the accepting happens on
        // another thread than the test's.
        if (failures.fetch_sub(1) > 0) {
            errno = EMFILE;
            return -1;
        }
        return SocketSys::accept4(fd, addr, len, flags);
    }
    std::atomic<int> failures{1};
};

TEST_F(TransportWireTest, AcceptOutOfDescriptorsClosesTheWaitingClientAndTheNextIsServed) {
    auto& faults = keepForever(new FailAcceptOnce());
    hwhost::setSocketSys(&faults);
    RawConnection refused(mAddress.path);
    refused.setWaitMs(5000);
    const bool closed = refused.closedByPeer();  // at once, by the reserve descriptor
    hwhost::setSocketSys(nullptr);
    // Shows that the injected failure was really hit. Later accepts keep counting down, so the
    // value may be below 0.
    EXPECT_LE(faults.failures.load(), 0);
    EXPECT_TRUE(closed);
    RawConnection c(mAddress.path);
    ASSERT_TRUE(c.hello(mAddress.incarnation));
    expectEchoWorks(c, 8);
}

// Connects as `uid` from a child process; 0 when the endpoint admitted it, 1 when it closed
// the connection, 2 when the connection could not be made.
int connectAs(uid_t uid, const hwhost::EndpointAddress& address) {
    const pid_t child = fork();
    if (child == 0) {
        // All three ids are switched before connecting, so the endpoint sees the other user as its
        // peer. The child leaves through _exit on every path, so it never runs the rest of the
        // tests or the parent's exit handlers. A failed switch gives 3.
        if (setresuid(uid, uid, uid) != 0) _exit(3);
        RawConnection c(address.path);
        if (!c.connected()) _exit(2);
        _exit(c.hello(address.incarnation) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TransportAdmissionTest, OnlyTheSameUserOrAnAllowedOneIsAdmitted) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    constexpr uid_t kOther = 65534;
    TempRuntimeDir dir;
    // Execute permission lets the other user reach the socket by its path. Without it the
    // connection could not be made, giving 2, and admission would not be tested at all.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the registry's part when users are allowed
    const hwhost::Settings saved = hwhost::settings();
    hwhost::Settings allowing = saved;
    allowing.allowUids = {kOther};
    hwhost::setSettings(allowing);
    sp<BHwBinder> binder = new LocalEcho();
    hwhost::EndpointAddress address;
    uint64_t id = 0;
    ASSERT_EQ(hwhost::exportBinder(binder, dir.path(), &address, &id), OK);
    EXPECT_EQ(connectAs(kOther, address), 0);

    hwhost::setSettings(saved);  // the same socket, now without the other user
    // Nothing is exported again, so the allowed users must be looked up for each connection and
    // not fixed at export. A result of 1, not 2, means the connection was made and then refused.
    EXPECT_EQ(connectAs(kOther, address), 1);
    // Root is the user running the server here, so it gets in without being listed.
    EXPECT_EQ(connectAs(0, address), 0);
    hwhost::unexportBinder(id);
}

}  // namespace
