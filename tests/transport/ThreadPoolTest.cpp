// The binder thread pool: configured size, one start however often it is asked for.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/ProcessState.h>
#include <hwhost/TransportCalls.h>

#include <thread>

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
