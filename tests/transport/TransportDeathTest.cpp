// The death of a peer process: in-flight and later calls, recipients told once, fork.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hwbinder/BpHwBinder.h>

#include "RemoteEndpoint.h"
#include "RemoteProxies.h"
#include "TransportFixture.h"

#if defined(__SANITIZE_THREAD__)
// The fork test's child starts threads of its own, as a forked child of a service may.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

using namespace android;
using namespace android::hardware;
using namespace transport_test;

namespace android {
namespace hardware {
class BpHwBinderTestAccess {
public:
    static std::mutex& lock(BpHwBinder& b) { return b.mMutex; }
    static hwhost::transport::RemoteEndpoint& endpoint(BpHwBinder& b) { return *b.mEndpoint; }
    static hwhost::AttachedObjects& objects(BpHwBinder& b) { return *b.mObjects; }
};
}  // namespace hardware
}  // namespace android

namespace hwhost {
class AttachedObjectsTestAccess {
public:
    static std::mutex& lock(AttachedObjects& o) { return o.mMutex; }
};
namespace transport {
class RemoteEndpointTestAccess {
public:
    static std::mutex& lock(RemoteEndpoint& e) { return e.mMutex; }
};
}  // namespace transport
namespace binding {
class RemoteProxiesTestAccess {
public:
    static std::mutex& lock(transport::RemoteEndpoint& e) { return RemoteProxies::of(e).mMutex; }
};
}  // namespace binding
}  // namespace hwhost

namespace {

// Counts its notices and remembers who died and on which thread it was told.
class Recipient : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>& who) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCalls;
        mWho = who;
        mThread = std::this_thread::get_id();
        mChanged.notify_all();
    }
    bool waitForCalls(int n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mCalls >= n; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    wp<IBinder> who() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWho;
    }
    std::thread::id thread() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThread;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCalls = 0;
    wp<IBinder> mWho;
    std::thread::id mThread;
};

// Destroyed when its owner lets go; the transport must then skip it.
class FreedRecipient : public IBinder::DeathRecipient {
public:
    explicit FreedRecipient(bool* destroyed) : mDestroyed(destroyed) {}
    ~FreedRecipient() override { *mDestroyed = true; }
    void binderDied(const wp<IBinder>&) override { ADD_FAILURE() << "a freed recipient was called"; }

private:
    bool* mDestroyed;
};

class TransportDeathTest : public ::testing::Test {
protected:
    TempRuntimeDir mDir;
    Peer mPeer{mDir.path()};
};

TEST_F(TransportDeathTest, KillDuringABlockedCallFailsItAndTellsEachRecipientOnce) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    sp<Recipient> first = new Recipient(), second = new Recipient(), unlinked = new Recipient();
    bool freedDestroyed = false;
    ASSERT_EQ(binder->linkToDeath(first), OK);
    ASSERT_EQ(binder->linkToDeath(second, reinterpret_cast<void*>(2)), OK);
    ASSERT_EQ(binder->linkToDeath(unlinked), OK);
    {
        sp<IBinder::DeathRecipient> freed = new FreedRecipient(&freedDestroyed);
        ASSERT_EQ(binder->linkToDeath(freed), OK);
    }
    EXPECT_TRUE(freedDestroyed);  // the link holds it weakly
    EXPECT_EQ(binder->unlinkToDeath(unlinked), OK);
    EXPECT_EQ(binder->unlinkToDeath(unlinked), NAME_NOT_FOUND);
    EXPECT_EQ(binder->unlinkToDeath(second), NAME_NOT_FOUND);  // linked with another cookie

    status_t blocked = OK;
    std::thread caller([&] {
        Parcel data, reply;
        blocked = binder->transact(kBlock, data, &reply);
    });
    EXPECT_EQ(mPeer.readLine(), "B");  // the call is inside the peer now
    mPeer.kill9();
    caller.join();
    EXPECT_EQ(blocked, DEAD_OBJECT);

    ASSERT_TRUE(first->waitForCalls(1));
    ASSERT_TRUE(second->waitForCalls(1));
    EXPECT_EQ(first->who().promote().get(), binder.get());
    EXPECT_EQ(second->who().promote().get(), binder.get());
    EXPECT_NE(first->thread(), std::this_thread::get_id());

    Parcel data, reply;
    EXPECT_EQ(binder->transact(kEcho, data, &reply), DEAD_OBJECT);
    EXPECT_EQ(binder->linkToDeath(new Recipient()), DEAD_OBJECT);
    EXPECT_EQ(binder->unlinkToDeath(first), NAME_NOT_FOUND);
    EXPECT_EQ(hwhost::connectBinder(mPeer.address(), mPeer.objectId()), nullptr);
    EXPECT_EQ(first->calls(), 1);
    EXPECT_EQ(second->calls(), 1);
    EXPECT_EQ(unlinked->calls(), 0);
}

TEST_F(TransportDeathTest, PeerThatExitsIsAsDeadAsOneKilled) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    sp<Recipient> r = new Recipient();
    ASSERT_EQ(binder->linkToDeath(r), OK);
    EXPECT_EQ(mPeer.exitNormally(), 0);
    ASSERT_TRUE(r->waitForCalls(1));
    Parcel data, reply;
    EXPECT_EQ(binder->transact(kEcho, data, &reply), DEAD_OBJECT);
    Peer next(mDir.path());  // a new process answers for itself only
    EXPECT_NE(next.connect(), nullptr);
}

TEST_F(TransportDeathTest, ForkedChildDropsInheritedConnectionsAndStartsAfresh) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    std::string out;
    ASSERT_EQ(echo(binder, "before", &out), OK);
    sp<Recipient> r = new Recipient();
    ASSERT_EQ(binder->linkToDeath(r), OK);

    const pid_t child = fork();
    if (child == 0) {
        // Only exit codes leave the child: gtest's assertions belong to the parent.
        Parcel data, reply;
        if (binder->transact(kCount, data, &reply) != DEAD_OBJECT) _exit(10);
        if (binder->linkToDeath(new Recipient()) != DEAD_OBJECT) _exit(11);
        sp<IBinder> fresh = mPeer.connect();
        if (fresh == nullptr || fresh.get() == binder.get()) _exit(12);
        std::string echoed;
        if (echo(fresh, "child", &echoed) != OK || echoed != "child") _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's exit closed only its own copies.
    ASSERT_EQ(echo(binder, "after", &out), OK);
    EXPECT_EQ(out, "after");
    EXPECT_EQ(r->calls(), 0);
}

// A thread of the parent holds the proxy's, its endpoint's and its proxy table's locks while
// another forks: the child's calls on the inherited proxy answer DEAD_OBJECT without waiting for
// locks nobody will ever release there.
TEST_F(TransportDeathTest, ForkedChildNeverWaitsOnALockAnInheritedProxyHeldAtTheFork) {
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    BpHwBinder& proxy = *binder->remoteBinder();
    std::mutex& proxyLock = BpHwBinderTestAccess::lock(proxy);
    std::mutex& endpointLock =
        hwhost::transport::RemoteEndpointTestAccess::lock(BpHwBinderTestAccess::endpoint(proxy));
    std::mutex& objectsLock = hwhost::AttachedObjectsTestAccess::lock(BpHwBinderTestAccess::objects(proxy));
    std::mutex& tableLock = hwhost::binding::RemoteProxiesTestAccess::lock(BpHwBinderTestAccess::endpoint(proxy));
    static int attached = 0;
    binder->attachObject(&attached, &attached, nullptr, nullptr);
    std::mutex forked;
    forked.lock();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard<std::mutex> a(proxyLock);
        std::lock_guard<std::mutex> b(endpointLock);
        std::lock_guard<std::mutex> c(objectsLock);
        std::lock_guard<std::mutex> d(tableLock);
        held = true;
        std::lock_guard<std::mutex> wait(forked);  // until the fork is done
    });
    ASSERT_TRUE(waitFor([&] { return held.load(); }));
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a hang ends the child; the parent's bound below fails the test first
        Parcel data, reply;
        if (binder->linkToDeath(new Recipient()) != DEAD_OBJECT) _exit(10);
        if (binder->unlinkToDeath(new Recipient()) != DEAD_OBJECT) _exit(11);
        if (binder->transact(kCount, data, &reply) != DEAD_OBJECT) _exit(12);
        if (binder->transact(kCount, data, &reply, IBinder::FLAG_ONEWAY) != DEAD_OBJECT) _exit(13);
        // A dead proxy keeps nothing in the child: the parent's objects are not its to find.
        if (binder->findObject(&attached) != nullptr) _exit(14);
        static int other = 0;
        binder->attachObject(&other, &other, nullptr, nullptr);
        binder->detachObject(&other);
        binder.clear();  // the last reference: the inherited proxy goes without its locks too
        _exit(0);
    }
    forked.unlock();
    holder.join();
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 5000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung on an inherited lock";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out;
    EXPECT_EQ(echo(binder, "parent", &out), OK);  // the parent's proxy is untouched
    EXPECT_EQ(binder->findObject(&attached), &attached);
}

// Each calling thread is given back the connection it used last; the pool still keeps no more
// than its bound, and a death closes them all, whichever thread used them.
TEST_F(TransportDeathTest, ThreadsConnectionsStayWithinThePoolsBoundAndCloseAtDeath) {
    {
        // The process-wide pieces (epoll set, binder thread) that stay for good.
        Peer warm(mDir.path());
        ASSERT_NE(warm.connect(), nullptr);
    }
    const size_t before = countOpenFds();
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    sp<Recipient> r = new Recipient();
    ASSERT_EQ(binder->linkToDeath(r), OK);

    constexpr int kThreads = 12;  // more than the pool keeps
    constexpr size_t kPoolBound = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string mine = "t" + std::to_string(t) + "c" + std::to_string(i);
                std::string out;
                if (echo(binder, mine, &out) != OK || out != mine) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(countOpenFds(), before + 1 + kPoolBound);  // the watch and the kept connections

    mPeer.kill9();
    ASSERT_TRUE(r->waitForCalls(1));
    // Every thread that left a connection in the pool finds the peer dead, not its connection.
    threads.clear();
    std::atomic<int> notDead{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::string out;
            if (echo(binder, "after", &out) != DEAD_OBJECT) ++notDead;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(notDead.load(), 0);
    EXPECT_TRUE(waitFor([&] { return countOpenFds() == before; }));
}

}  // namespace

namespace {

// A calling thread keeps a connection of its own. It goes back to the pool when the thread
// ends (the next thread takes it, nothing new is opened); a forked child does not use it (its
// calls fail as inherited, and its exit, destructors run, waits on nothing); a death closes it
// while its thread lives on without calling again.
TEST_F(TransportDeathTest, ThreadsOwnConnectionsGoBackAtExitAreNotInheritedAndCloseAtDeath) {
    {
        Peer warm(mDir.path());
        ASSERT_NE(warm.connect(), nullptr);
    }
    const size_t before = countOpenFds();
    sp<IBinder> binder = mPeer.connect();
    ASSERT_NE(binder, nullptr);
    sp<Recipient> r = new Recipient();
    ASSERT_EQ(binder->linkToDeath(r), OK);
    auto callFromNewThread = [&] {
        std::thread([&] {
            std::string out;
            EXPECT_EQ(echo(binder, "once", &out), OK);
        }).join();
    };
    callFromNewThread();
    const size_t withOne = countOpenFds();
    for (int i = 0; i < 10; ++i) callFromNewThread();  // more than the pool keeps
    EXPECT_EQ(countOpenFds(), withOne) << "a thread's exit did not give its connection back";

    // A thread that keeps its connection and lives on.
    std::mutex m;
    std::condition_variable cv;
    bool called = false, done = false;
    std::thread holder([&] {
        std::string out;
        EXPECT_EQ(echo(binder, "mine", &out), OK);
        std::unique_lock<std::mutex> lock(m);
        called = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return called; });
    }
    std::string out;
    ASSERT_EQ(echo(binder, "main", &out), OK);  // this thread keeps one too
    const size_t held = countOpenFds();
    // The holder took the pooled one, this thread opened its own: each kept, as none of the
    // threads that ended still counts against the bound.
    EXPECT_EQ(held, withOne + 1);

    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        const size_t inherited = countOpenFds();
        std::string childOut;
        if (echo(binder, "child", &childOut) != DEAD_OBJECT) _exit(10);
        if (countOpenFds() != inherited) _exit(11);  // no connection opened, none taken
        binder.clear();
#if defined(__SANITIZE_ADDRESS__)
        _exit(0);  // what the child abandons, by design, would be reported as leaks at exit
#else
        exit(0);  // thread-local destructors run: they must leave the parent's slots alone
#endif
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(echo(binder, "parent", &out), OK);
    EXPECT_EQ(countOpenFds(), held);

    mPeer.kill9();
    ASSERT_TRUE(r->waitForCalls(1));
    // The holder never calls again, and still its connection closes.
    EXPECT_TRUE(waitFor([&] { return countOpenFds() == before; })) << countOpenFds() << " open, " << before << " before";
    EXPECT_EQ(echo(binder, "after", &out), DEAD_OBJECT);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(countOpenFds(), before);
}

}  // namespace
