// Failed system calls, injected through the transport's seam, end in clean statuses and
// leave the transport able to go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <hwhost/ClientDeadlines.h>
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>

#include "TransportFixture.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;

namespace {

enum class Call { kSocket, kConnect, kSendmsg, kRecvmsg, kEpollWait };

// Fails one kind of call `count` times with `err`, on one thread (or on any, when unset).
// Made with `make` and never destroyed: binder threads may still be inside it (see setSocketSys).
class FaultSys : public hwhost::SocketSys {
public:
    static FaultSys& make(Call call, int err, int count, std::thread::id only = {}) {
        return keepForever(new FaultSys(call, err, count, only));
    }

    int socket(int d, int t, int p) override { return fail(Call::kSocket) ? -1 : SocketSys::socket(d, t, p); }
    int connect(int fd, const sockaddr* a, socklen_t l) override {
        return fail(Call::kConnect) ? -1 : SocketSys::connect(fd, a, l);
    }
    ssize_t sendmsg(int fd, const msghdr* m, int f) override { return fail(Call::kSendmsg) ? -1 : SocketSys::sendmsg(fd, m, f); }
    ssize_t recvmsg(int fd, msghdr* m, int f) override { return fail(Call::kRecvmsg) ? -1 : SocketSys::recvmsg(fd, m, f); }
    int epoll_wait(int ep, epoll_event* e, int n, int t) override {
        return fail(Call::kEpollWait) ? -1 : SocketSys::epoll_wait(ep, e, n, t);
    }
    int left() const { return mLeft.load(); }

private:
    FaultSys(Call call, int err, int count, std::thread::id only) : mCall(call), mErr(err), mLeft(count), mOnly(only) {}
    bool fail(Call call) {
        if (call != mCall || (mOnly != std::thread::id() && mOnly != std::this_thread::get_id())) return false;
        if (mLeft.fetch_sub(1) <= 0) return false;
        errno = mErr;
        return true;
    }
    const Call mCall;
    const int mErr;
    std::atomic<int> mLeft;
    const std::thread::id mOnly;
};

// Installs a seam for one scope.
struct SeamScope {
    explicit SeamScope(hwhost::SocketSys* sys) { hwhost::setSocketSys(sys); }
    ~SeamScope() { hwhost::setSocketSys(nullptr); }
};

TEST(TransportFaultTest, FailedCallsOfTheClientGiveCleanStatusesAndTheNextCallWorks) {
    TempRuntimeDir dir;
    hwhost::ClientDeadlines d = hwhost::clientDeadlines();
    d.hangUpGraceMs = 50;  // how long a closed connection waits for the watch: it never hangs up here
    hwhost::setClientDeadlines(d);
    struct Case {
        const char* name;
        bool pooled;  // fail on a pooled connection's call, not while opening one
        Call call;
        int err;
        status_t expected;
    };
    const Case cases[] = {
        {"socket out of descriptors", false, Call::kSocket, EMFILE, NO_MEMORY},
        // The peer lives (its death watch stays up): a refused or closed connection is no death.
        {"connect refused", false, Call::kConnect, ECONNREFUSED, FAILED_TRANSACTION},
        {"greeting not sent", false, Call::kSendmsg, ENOBUFS, NO_MEMORY},
        {"greeting not answered", false, Call::kRecvmsg, EIO, FAILED_TRANSACTION},
        {"sendmsg out of buffers", true, Call::kSendmsg, ENOBUFS, NO_MEMORY},
        // Nothing of the request went: it is sent once more, on a new connection.
        {"sendmsg to a closed peer", true, Call::kSendmsg, EPIPE, OK},
        {"recvmsg fails", true, Call::kRecvmsg, EIO, FAILED_TRANSACTION},
        {"recvmsg reset", true, Call::kRecvmsg, ECONNRESET, FAILED_TRANSACTION},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.pooled && hwhost::settings().lowLatency) {
            // A pooled connection in the low-latency mode calls through its rings: the faults
            // injected here are in system calls its calls do not make (a doorbell's sendmsg
            // only when the server sleeps). LowLatencyTest covers what fails there.
            printf("skipped under HWBINDER_LOW_LATENCY: %s\n", k.name);
            continue;
        }
        Peer peer(dir.path());  // a fresh endpoint: its pool starts empty
        sp<IBinder> binder = peer.connect();
        ASSERT_NE(binder, nullptr);
        std::string out;
        if (k.pooled) {
            ASSERT_EQ(echo(binder, "warm", &out), OK);
        }
        FaultSys& faults = FaultSys::make(k.call, k.err, 1, std::this_thread::get_id());
        {
            SeamScope scope(&faults);
            EXPECT_EQ(echo(binder, "x", &out), k.expected);
        }
        if (k.expected == OK) {
            EXPECT_LT(faults.left(), 0);  // the fault, then the sends of the new connection
        } else {
            EXPECT_EQ(faults.left(), 0);
        }
        ASSERT_EQ(echo(binder, "again", &out), OK);  // the failed connection was dropped
        EXPECT_EQ(out, "again");
    }
    Peer other(dir.path());
    SeamScope scope(&FaultSys::make(Call::kSocket, EMFILE, 1, std::this_thread::get_id()));
    EXPECT_EQ(other.connect(), nullptr);
}

class Told : public IBinder::DeathRecipient {
public:
    void binderDied(const wp<IBinder>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTold = true;
        mCv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mTold; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mTold = false;
};

TEST(TransportFaultTest, FailingEpollWaitDoesNotLoseADeathNotice) {
    TempRuntimeDir dir;
    Peer first(dir.path());
    sp<IBinder> a = first.connect();
    ASSERT_NE(a, nullptr);
    sp<Told> toldA = new Told();
    ASSERT_EQ(a->linkToDeath(toldA), OK);
    FaultSys& faults = FaultSys::make(Call::kEpollWait, ENOMEM, 3);
    SeamScope scope(&faults);
    // The watcher wakes for this death, then its next waits fail.
    first.kill9();
    ASSERT_TRUE(toldA->wait());

    Peer second(dir.path());
    sp<IBinder> b = second.connect();
    ASSERT_NE(b, nullptr);
    sp<Told> toldB = new Told();
    ASSERT_EQ(b->linkToDeath(toldB), OK);
    second.kill9();
    EXPECT_TRUE(toldB->wait());
    EXPECT_LE(faults.left(), 0);
}

}  // namespace
