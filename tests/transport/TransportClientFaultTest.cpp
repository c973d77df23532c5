// The client against peers that misbehave while alive: silent, answering twice, stopping in the
// middle of a reply, closing or refusing connections. No lookup or call waits past its bound,
// no answer goes to the wrong call, and no live peer is reported dead.
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/BpHwBinder.h>
#include <hwhost/ClientDeadlines.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/Settings.h>
#include <hwhost/TransportLimits.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "HostileServer.h"
#include "TransportFixture.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;
using namespace std::chrono_literals;

namespace {

// The lookup tests register and look up the same pair, this descriptor with instance "x"; enter()
// and getRawServiceInternal() must agree on both, or a lookup would find no entry and test
// nothing.
constexpr char kDescriptor[] = "test.hostile@1.0::IHostile";

// Far longer than any bound under test: it only tells an answer from a hang.
constexpr auto kHang = 20s;

// Runs `call` on a thread; true when it returns within kHang. A call still running then is
// released by `unblock` before its thread is joined.
bool finishes(const std::function<void()>& call, const std::function<void()>& unblock) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The thread captures the mutex, the condition variable, the flag and both callables by
    // reference, which holds only because every path below joins it before these locals go away.
    std::thread t([&] {
        call();
        // The flag changes under the lock, so the waiter cannot check it, find it false and then
        // miss the notification before it starts to sleep. The lock is taken after the call:
        // holding it during the call would keep wait_for from returning at its timeout.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before sleeping too, so a call that ended before this line
        // counts as in time.
        inTime = cv.wait_for(lock, kHang, [&] { return done; });
    }
    // The join that follows has no bound, so `unblock` must really make the call return, as by
    // stopping the server it waits for. The join also lets the caller read what `call` wrote, such
    // as a status, without a lock, even after a timeout.
    if (!inTime) unblock();
    t.join();
    return inTime;
}

// Lists each open descriptor with its target, one per line, for the failure message of TearDown.
// The iterator's own descriptor on the directory can appear in the list. A link that cannot be
// read gives an empty target through the error code instead of an exception.
std::string fdList() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out += "\n" + e.path().filename().string() + " -> " +
               std::filesystem::read_symlink(e.path(), ec).string();
    }
    return out;
}

// Polls `condition` until it holds, within the bound of a hang.
template <typename F>
bool eventually(F condition) {
    // waitFor takes its bound as an int of milliseconds, so 20s becomes 20000.
    return waitFor(condition, static_cast<int>(std::chrono::milliseconds(kHang).count()));
}

// Counts death notices. They arrive on a thread of the transport and not on the test's, hence the
// mutex around the count.
class Recipient : public IBinder::DeathRecipient {
  public:
    void binderDied(const wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCalls;
        mCv.notify_all();
    }
    bool waitForCall() {
        std::unique_lock<std::mutex> lock(mMutex);
        // Returns at once when the notice came before the wait. It is satisfied by the first one,
        // so a duplicate shows only in a later check that calls() is still 1.
        return mCv.wait_for(lock, kHang, [&] { return mCalls > 0; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mCv;
    int mCalls = 0;
};

// Gives each test a runtime directory of its own and short bounds, and checks afterwards that
// every descriptor opened by the test is closed again. Settings, deadlines and limits are
// process-wide: each is read, changed in one field and written back whole, so the other fields
// keep their values.
class TransportClientFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hwhost::Settings s = hwhost::settings();
        s.runtimeDir = mDir.path();
        hwhost::setSettings(s);
        ASSERT_EQ(hwhost::usableRuntimeDir(), mDir.path());
        hwhost::ClientDeadlines d = hwhost::clientDeadlines();
        // Bounds the lookup without retry; getService has a separate bound, which the lookup test
        // sets itself.
        d.tryLookupMs = 200;
        hwhost::setClientDeadlines(d);
        hwhost::TransportLimits limits = hwhost::transportLimits();
        limits.messageDeadlineMs = 200;  // a reply that has begun is held to it
        hwhost::setTransportLimits(limits);
        {
            // The process-wide pieces (epoll set, binder thread) stay once made: made before
            // counting.
            HostileServer warm(mDir.path(), Behaviour::kAnswerTwice);
            ASSERT_NE(hwhost::connectBinder(warm.address(), HostileServer::kObjectId), nullptr);
        }
        // Taken only after the warm-up server and its connection have left their scope, so the
        // baseline holds just what stays for the life of the process.
        mFdsBefore = countOpenFds();
        mFdsAtStart = fdList();
    }
    void TearDown() override {
        // The servers, peers and proxies local to a test body are gone by now, but their
        // descriptors may be closed a little later on another thread, so the count is polled. It
        // must come back to exactly the baseline. The lists are built only when the check fails.
        EXPECT_TRUE(eventually([&] { return countOpenFds() == mFdsBefore; }))
            << countOpenFds() << " descriptors open, " << mFdsBefore << " before" << fdList()
            << "\nbefore:" << mFdsAtStart;
    }

    // Writes the registry entry that leads a lookup to `address`. A failed assertion in here
    // returns from this helper only; the test that called it goes on.
    void enter(const hwhost::EndpointAddress& address,
               uint64_t objectId = HostileServer::kObjectId) {
        hwhost::RegistryEntry entry{address, objectId};
        ASSERT_EQ(hwhost::writeEntry(mDir.path(), kDescriptor, "x", entry, false), OK);
    }
    // Sends an empty parcel and drops the reply, since the tests judge a call by its status alone.
    static status_t call(const sp<IBinder>& binder, uint32_t code) {
        Parcel data, reply;
        return binder->transact(code, data, &reply);
    }

    TempRuntimeDir mDir;
    size_t mFdsBefore = 0;
    std::string mFdsAtStart;
};

TEST_F(TransportClientFaultTest, LookupOfAnEndpointThatDoesNotAnswerEndsWithinItsBound) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool retry;  // getService, else tryGetService
    };
    const Case cases[] = {
        {"tryGetService, no handshake answer", Behaviour::kSilent, false},
        {"getService, no handshake answer", Behaviour::kSilent, true},
        // At its cap, not absent: no wait for a registration that will never come.
        {"getService, every connection closed", Behaviour::kCloseAtAccept, true},
    };
    // Five minutes is far beyond the 20 seconds of kHang, so a getService that sat out this
    // timeout would be caught as a hang. The case with closed connections runs with this value and
    // must end by itself.
    hwhost::Settings s = hwhost::settings();
    s.getServiceTimeoutMs = 300000;
    hwhost::setSettings(s);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HostileServer server(mDir.path(), k.behaviour);
        enter(server.address());
        sp<hidl::base::V1_0::IBase> found;
        if (k.behaviour == Behaviour::kSilent) {
            // The bound of getService is its own setting.
            s.getServiceTimeoutMs = 300;
            hwhost::setSettings(s);
        }
        // Stopping the server is what frees a lookup that is still stuck, so that the thread can
        // be joined.
        EXPECT_TRUE(finishes(
            [&] { found = details::getRawServiceInternal(kDescriptor, "x", k.retry, false); },
            [&] { server.stop(); }));
        EXPECT_EQ(found, nullptr);
        // Puts the long timeout back before the next case; otherwise the 300 ms of a silent case
        // would also end the closed-connection case and hide a wait there.
        s.getServiceTimeoutMs = 300000;
        hwhost::setSettings(s);
    }
}

TEST_F(TransportClientFaultTest, LookupTellsAnAbsentEndpointFromOneThatFails) {
    Peer peer(mDir.path());
    // Bound but not put into listening state: bind() creates the socket file and close() leaves it
    // in place, which is how the path of an endpoint looks when its process has gone.
    const int closedListener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const std::string stale = mDir.path() + "/ep/stale";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than its size is copied, so the path stays
    // terminated.
    strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(closedListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(closedListener);  // the socket file stays, nobody listens

    HostileServer silent(mDir.path(), Behaviour::kSilent);
    HostileServer capped(mDir.path(), Behaviour::kCloseAtAccept);
    struct Case {
        const char* name;
        hwhost::EndpointAddress address;
        uint64_t objectId;
        status_t expected;
    };
    // The proxy is null in all six cases, so only the status tells them apart. The first four mean
    // that nothing is there to find; the last two mean that an endpoint exists but did not
    // complete the connection, and must not be taken for absence.
    const Case cases[] = {
        {"no socket", {mDir.path() + "/ep/none", 1}, 1, NAME_NOT_FOUND},
        {"socket nobody listens on", {stale, 1}, 1, NAME_NOT_FOUND},
        {"another incarnation",
         {peer.address().path, peer.address().incarnation + 1},
         peer.objectId(),
         NAME_NOT_FOUND},
        {"no such object", peer.address(), peer.objectId() + 100, NAME_NOT_FOUND},
        {"handshake not answered", silent.address(), HostileServer::kObjectId, TIMED_OUT},
        {"connection closed at once", capped.address(), HostileServer::kObjectId,
         FAILED_TRANSACTION},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // No case expects OK, so a connectBinder that left the status unset would fail the
        // comparison.
        status_t st = OK;
        sp<IBinder> binder;
        EXPECT_TRUE(finishes(
            [&] {
                binder = hwhost::connectBinder(k.address, k.objectId,
                                               std::chrono::steady_clock::now() + 200ms, &st);
            },
            [&] { silent.stop(); }));
        EXPECT_EQ(binder, nullptr);
        EXPECT_EQ(st, k.expected);
    }
    unlink(stale.c_str());
}

TEST_F(TransportClientFaultTest, CallToAPeerThatDoesNotAnswerTimesOutWithoutAFalseDeath) {
    setOwnCallTimeout(200);
    HostileServer server(mDir.path(), Behaviour::kNoReplies);
    sp<IBinder> binder = hwhost::connectBinder(server.address(), HostileServer::kObjectId);
    ASSERT_NE(binder, nullptr);
    sp<Recipient> recipient = new Recipient();
    // Linked before the first timeout, so that a death wrongly reported by it would be counted.
    ASSERT_EQ(binder->linkToDeath(recipient), OK);

    status_t st = OK;
    ASSERT_TRUE(finishes([&] { st = call(binder, 1); }, [&] { server.stop(); }));
    EXPECT_EQ(st, TIMED_OUT);
    EXPECT_TRUE(
        eventually([&] { return server.closedByClient() == 1; }));  // its connection was dropped

    // A one-way call is bounded too: the peer reads nothing, so its socket fills up.
    std::vector<uint8_t> big(48 * 1024, 7);
    ASSERT_TRUE(finishes(
        [&] {
            for (int i = 0; i < 200 && st != TIMED_OUT; ++i) {
                Parcel data;
                data.write(big.data(), big.size());
                st = binder->transact(2, data, nullptr, IBinder::FLAG_ONEWAY);
                if (st != OK && st != TIMED_OUT) break;
            }
        },
        [&] { server.stop(); }));
    EXPECT_EQ(st, TIMED_OUT);

    // Checked before the server stops, because from then on a notice is due. A timeout costs the
    // connection, not the proxy.
    EXPECT_FALSE(binder->remoteBinder()->isDead());
    EXPECT_EQ(recipient->calls(), 0);
    server.stop();  // now the peer is gone
    ASSERT_TRUE(recipient->waitForCall());
    // The notice has arrived, so the death is already known and the answer must be DEAD_OBJECT,
    // not a timeout. The count is read again afterwards, as this failing call must not cause a
    // second notice.
    EXPECT_EQ(call(binder, 1), DEAD_OBJECT);
    EXPECT_EQ(recipient->calls(), 1);
}

TEST_F(TransportClientFaultTest, ReplyThatStopsMidwayFailsWithinTheMessageDeadline) {
    HostileServer server(mDir.path(), Behaviour::kStopMidReply);
    sp<IBinder> binder = hwhost::connectBinder(server.address(), HostileServer::kObjectId);
    ASSERT_NE(binder, nullptr);
    status_t st = OK;
    // No call timeout is set: only the message deadline ends this.
    ASSERT_TRUE(finishes([&] { st = call(binder, 1); }, [&] { server.stop(); }));
    EXPECT_EQ(st, TIMED_OUT);
    // A connection with an unfinished reply cannot serve another call, so the client has to close
    // it.
    EXPECT_TRUE(eventually([&] { return server.closedByClient() == 1; }));
    EXPECT_FALSE(binder->remoteBinder()->isDead());
}

TEST_F(TransportClientFaultTest, SecondAnswerToOneCallIsNeverDeliveredToTheNext) {
    HostileServer server(mDir.path(), Behaviour::kAnswerTwice);
    sp<IBinder> binder = hwhost::connectBinder(server.address(), HostileServer::kObjectId);
    ASSERT_NE(binder, nullptr);
    // The status names the call it answers: code 1 gives -1001 and code 3 gives -1003. Had call 2
    // accepted the leftover answer, it would have returned -1001.
    EXPECT_EQ(call(binder, 1), -1001);
    // Same pooled connection: the stale second answer to call 1 is waiting there.
    EXPECT_EQ(call(binder, 2), FAILED_TRANSACTION);
    EXPECT_TRUE(eventually([&] { return server.closedByClient() == 1; }));
    EXPECT_EQ(call(binder, 3), -1003);  // a fresh connection
    EXPECT_FALSE(binder->remoteBinder()->isDead());
}

TEST_F(TransportClientFaultTest, ClosedCallConnectionFailsOnlyThatCallWhileThePeerLives) {
    HostileServer server(mDir.path(), Behaviour::kCloseCalls);
    enter(server.address());
    sp<hidl::base::V1_0::IBase> found =
        details::getRawServiceInternal(kDescriptor, "x", false, false);
    ASSERT_NE(found, nullptr);
    sp<IBinder> binder = hwhost::connectBinder(server.address(), HostileServer::kObjectId);
    ASSERT_NE(binder, nullptr);
    sp<Recipient> recipient = new Recipient();
    ASSERT_EQ(binder->linkToDeath(recipient), OK);
    // Repeated so that one failure is seen not to turn the next into DEAD_OBJECT.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(binder, 1), FAILED_TRANSACTION);
    EXPECT_FALSE(binder->remoteBinder()->isDead());
    EXPECT_EQ(recipient->calls(), 0);
    // Found again while it lives: a closed call connection is no absence.
    EXPECT_NE(details::getRawServiceInternal(kDescriptor, "x", false, false), nullptr);
    server.stop();
    ASSERT_TRUE(recipient->waitForCall());
    EXPECT_EQ(call(binder, 1), DEAD_OBJECT);
    EXPECT_EQ(recipient->calls(), 1);
}

TEST_F(TransportClientFaultTest, PeerKilledUnderCallsFromManyThreadsFailsEachWithDeadObject) {
    Peer peer(mDir.path());
    sp<IBinder> binder = peer.connect();
    ASSERT_NE(binder, nullptr);
    constexpr int kRecipients = 3;
    std::vector<sp<Recipient>> recipients;
    for (int i = 0; i < kRecipients; ++i) {
        recipients.push_back(new Recipient());
        ASSERT_EQ(binder->linkToDeath(recipients.back()), OK);
    }

    constexpr int kEchoThreads = 6;
    constexpr int kBlockedThreads = 1;  // the peer serves on two threads: one stays free
    // Slots 0 to 5 belong to the echo threads and slot 6 to the blocked one. Each is written by
    // its own thread and read after the joins, so no lock is needed.
    std::vector<status_t> last(kEchoThreads + kBlockedThreads, OK);
    std::atomic<int> warm{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEchoThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string mine = "thread " + std::to_string(i);
            bool counted = false;
            // Only a failed call ends this loop, and the kill below is what brings it about.
            for (;;) {
                std::string out;
                const status_t st = echo(binder, mine, &out);
                if (st != OK) {
                    last[i] = st;
                    if (!counted) ++warm;  // never a hang of the test, whatever happened
                    return;
                }
                // Each thread sends its own text, so a different one coming back means an answer
                // reached the wrong call.
                if (out != mine) ++wrong;
                if (!counted) {
                    counted = true;
                    ++warm;
                }
            }
        });
    }
    for (int i = 0; i < kBlockedThreads; ++i) {
        threads.emplace_back([&, i] { last[kEchoThreads + i] = call(binder, kBlock); });
    }
    // The peer prints "B" once the blocking call is inside it. These checks are EXPECT and not
    // ASSERT: returning early would destroy running threads that were not joined, which terminates
    // the process.
    for (int i = 0; i < kBlockedThreads; ++i) EXPECT_EQ(peer.readLine(), "B");
    EXPECT_TRUE(eventually([&] { return warm.load() == kEchoThreads; }));
    // Killed only when the blocked call is in the peer and each echo thread has finished a first
    // round, so the death meets calls under way.
    peer.kill9();
    for (std::thread& t : threads) t.join();

    for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i], DEAD_OBJECT) << "thread " << i;
    EXPECT_EQ(wrong.load(), 0);
    for (const sp<Recipient>& r : recipients) ASSERT_TRUE(r->waitForCall());
    EXPECT_EQ(call(binder, kEcho), DEAD_OBJECT);
    for (const sp<Recipient>& r : recipients) EXPECT_EQ(r->calls(), 1);
}

}  // namespace
