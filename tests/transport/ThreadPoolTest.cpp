// The binder thread pool: configured size, one start however often it is asked for, and a
// stop that ends every thread, parked ones included.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/Parcel.h>
#include <hwbinder/ProcessState.h>
#include <hwhost/Endpoint.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/TransportLimits.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RawConnection.h"
#include "TransportFixture.h"

namespace {

size_t threadCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerThreads = 1;  // its background thread, started with the first thread
#else
constexpr size_t kSanitizerThreads = 0;
#endif

// Runs in a process of its own, so no earlier test's binder threads are counted.
void startTwice() {
    using android::hardware::ProcessState;
    android::hardware::configureRpcThreadpool(3, false);
    if (ProcessState::self()->getMaxThreads() != 3u) _exit(1);
    const size_t before = threadCount();
    ProcessState::self()->startThreadPool();
    if (!ProcessState::self()->isThreadPoolStarted()) _exit(2);
    const size_t started = threadCount();
    if (started != before + 3 + kSanitizerThreads) _exit(3);
    ProcessState::self()->startThreadPool();
    _exit(threadCount() == started ? 0 : 4);
}

TEST(ThreadPoolTest, StartingTwiceStartsTheConfiguredThreadsOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startTwice(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A main that configures and joins gets the configured pool, and returns on a clean shutdown.
void joinThenStop() {
    android::hardware::configureRpcThreadpool(3, true);
    const size_t before = threadCount();
    std::thread joined([] { android::hardware::joinRpcThreadpool(); });
    // Two started for the pool, the joined thread itself.
    for (int i = 0; threadCount() != before + 3 + kSanitizerThreads; ++i) {
        if (i == 2000) _exit(1);
        usleep(5000);
    }
    hwhost::transport::requestStop();
    joined.join();
    // The join returns after the pool it started has ended; a thread that has ended may stay
    // listed in /proc for a moment after its join, so the count is waited for.
    for (int i = 0; threadCount() != before + kSanitizerThreads; ++i) {
        if (i == 2000) _exit(2);
        usleep(5000);
    }
    _exit(0);
}

TEST(ThreadPoolTest, JoiningStartsTheConfiguredPoolAndAStopMakesTheJoinReturn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(joinThenStop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The thread of this process blocked in a recvmsg: a binder thread parked on the connection it
// answered, waiting for that connection's next request.
bool aThreadIsParkedInARead() {
    DIR* d = opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = d == nullptr ? nullptr : readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
        long nr = -1;
        if (in >> nr && nr == SYS_recvmsg) found = true;
    }
    if (d != nullptr) closedir(d);
    return found;
}

class Answering : public android::hardware::BHwBinder {
    android::status_t onTransact(uint32_t, const android::hardware::Parcel&, android::hardware::Parcel*,
                                 uint32_t, TransactCallback) override {
        return android::OK;
    }
};

// A thread parked on a connection waits in a read bounded by its receive timeout, here far
// longer than the test: only the stop's wake-up can end it in time.
void stopWithAParkedReader() {
    constexpr int64_t kParkedReadUs = 120'000'000;
    hwhost::TransportLimits limits = hwhost::transportLimits();
    limits.parkedReadUs = kParkedReadUs;
    hwhost::setTransportLimits(limits);
    android::hardware::configureRpcThreadpool(3, true);
    transport_test::TempRuntimeDir dir;
    android::sp<android::hardware::BHwBinder> local = new Answering();
    hwhost::EndpointAddress address;
    uint64_t id = 0;
    if (hwhost::exportBinder(local, dir.path(), &address, &id) != android::OK) _exit(1);
    std::thread joined([] { android::hardware::joinRpcThreadpool(); });

    // Calls on one connection until the thread that answers one parks on it (it does when
    // another thread waits in epoll, which the idle pool has).
    transport_test::RawConnection client(address.path);
    if (!client.hello(address.incarnation)) _exit(2);
    std::vector<uint8_t> parcel;
    std::vector<int> noFds;
    if (hwhost::ParcelWire::flatten(android::hardware::Parcel(), &parcel, &noFds) != android::OK) _exit(3);
    hwhost::WireHeader h =
        transport_test::RawConnection::header(hwhost::MessageKind::kTransaction, static_cast<uint32_t>(parcel.size()));
    h.objectId = id;
    h.code = 1;
    bool parked = false;
    for (int i = 0; i < 200 && !parked; ++i) {
        hwhost::WireHeader reply{};
        if (!client.sendMessage(h, parcel) || !client.receive(&reply)) _exit(4);
        for (int j = 0; j < 200 && !(parked = aThreadIsParkedInARead()); ++j) usleep(1000);
    }
    if (!parked) _exit(5);

    // Far inside the parked read's bound, far above what a stop takes.
    std::thread([] {
        sleep(30);
        _exit(6);
    }).detach();
    hwhost::transport::requestStop();
    joined.join();
    _exit(0);
}

TEST(ThreadPoolTest, AStopWakesAThreadParkedOnTheConnectionItAnswered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopWithAParkedReader(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
