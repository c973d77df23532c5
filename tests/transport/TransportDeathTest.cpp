// The death of a peer process: in-flight and later calls, recipients told once, fork.
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <hwbinder/BpHwBinder.h>

#include "TransportFixture.h"

#if defined(__SANITIZE_THREAD__)
// The fork test's child starts threads of its own, as a forked child of a service may.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

using namespace android;
using namespace android::hardware;
using namespace transport_test;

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

}  // namespace
