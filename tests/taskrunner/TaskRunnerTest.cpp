// The task runner: push order on one worker, the bound on waiting tasks, and a destructor that
// neither blocks nor loses accepted work, with the worker ending once its work is done.
#include <gtest/gtest.h>
#include <hidl/TaskRunner.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Gate.h"

namespace {

using android::hardware::details::TaskRunner;
using camres_test::Counter;
using camres_test::Gate;

// Tells a counter when the thread that armed it ends: its thread-local copy dies with the thread.
struct ThreadExitSignal {
    Counter* exited = nullptr;
    ~ThreadExitSignal() {
        if (exited != nullptr) exited->add();
    }
};
thread_local ThreadExitSignal tThreadExit;

TEST(TaskRunnerTest, RefusesEveryTaskUntilStartedAndWithALimitOfZero) {
    TaskRunner notStarted;
    EXPECT_FALSE(notStarted.push([] {}));

    TaskRunner noRoom;
    noRoom.start(0);
    EXPECT_FALSE(noRoom.push([] {}));
}

TEST(TaskRunnerTest, RunsTasksInPushOrderOnOneWorkerThreadOfItsOwn) {
    constexpr int kTasks = 500;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    Counter done;

    TaskRunner runner;
    runner.start(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(runner.push([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            done.add();
        }));
    }
    ASSERT_TRUE(done.waitFor(kTasks));

    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    for (const auto& id : threads) ASSERT_EQ(id, threads.front());
}

TEST(TaskRunnerTest, KeepsEachPushersOrderWhenManyThreadsPushAtOnce) {
    constexpr int kPushers = 4;
    constexpr int kTasksEach = 200;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kPushers);
    Counter done;

    TaskRunner runner;
    runner.start(kPushers * kTasksEach);
    std::vector<std::thread> pushers;
    std::atomic<int> refused{0};
    for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                if (!runner.push([&, p, i] {
                        std::lock_guard<std::mutex> lock(mutex);
                        seen[p].push_back(i);
                        done.add();
                    })) {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : pushers) t.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(done.waitFor(kPushers * kTasksEach));

    std::lock_guard<std::mutex> lock(mutex);
    for (int p = 0; p < kPushers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasksEach));
        for (int i = 0; i < kTasksEach; ++i) ASSERT_EQ(seen[p][i], i) << "pusher " << p;
    }
}

// The task being run is no longer waiting: the limit counts only what the worker has not taken.
TEST(TaskRunnerTest, LimitCountsOnlyTasksTheWorkerHasNotTaken) {
    constexpr int kLimit = 3;
    Gate gate;
    Counter entered;
    Counter ran;
    auto blockingTask = [&] {
        entered.add();
        EXPECT_TRUE(gate.pass());
        ran.add();
    };

    TaskRunner runner;
    runner.start(kLimit);
    ASSERT_TRUE(runner.push(blockingTask));
    ASSERT_TRUE(entered.waitFor(1));  // taken: the queue is empty again
    for (int i = 0; i < kLimit; ++i) EXPECT_TRUE(runner.push(blockingTask)) << "push " << i;
    EXPECT_FALSE(runner.push(blockingTask));
    EXPECT_FALSE(runner.push(blockingTask));  // a refusal changes nothing

    gate.allow(1);  // the first finishes and the worker takes the second
    ASSERT_TRUE(entered.waitFor(2));
    EXPECT_TRUE(runner.push(blockingTask));
    EXPECT_FALSE(runner.push(blockingTask));

    gate.openForever();
    ASSERT_TRUE(ran.waitFor(kLimit + 2));
    EXPECT_EQ(entered.value(), kLimit + 2);
}

TEST(TaskRunnerTest, DestroyingTheRunnerNeitherBlocksNorDropsAcceptedTasks) {
    constexpr int kQueued = 20;
    Gate gate;
    Counter entered;
    Counter ran;

    auto runner = std::make_unique<TaskRunner>();
    runner->start(kQueued);
    ASSERT_TRUE(runner->push([&] {
        entered.add();
        EXPECT_TRUE(gate.pass());
        ran.add();
    }));
    ASSERT_TRUE(entered.waitFor(1));
    for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(runner->push([&] { ran.add(); }));

    // Destroyed while its worker is stuck in a task: a blocking destructor would hold this
    // thread until the gate opens, which happens only after the wait below.
    auto destroyed = std::async(std::launch::async, [&] { runner.reset(); });
    const bool returned = destroyed.wait_for(camres_test::kWaitLimit) == std::future_status::ready;
    gate.openForever();
    destroyed.wait();
    EXPECT_TRUE(returned) << "~TaskRunner waited for its worker";

    ASSERT_TRUE(ran.waitFor(kQueued + 1));
}

TEST(TaskRunnerTest, WorkerEndsOnceTheRunnerIsGoneAndTheQueueIsEmpty) {
    Counter ran;
    Counter workerExited;
    {
        TaskRunner runner;
        runner.start(4);
        ASSERT_TRUE(runner.push([&] {
            tThreadExit.exited = &workerExited;
            ran.add();
        }));
        ASSERT_TRUE(ran.waitFor(1));
        ASSERT_TRUE(runner.push([&] { ran.add(); }));  // the same worker waits for more
        EXPECT_EQ(workerExited.value(), 0);
    }
    ASSERT_TRUE(ran.waitFor(2));
    EXPECT_TRUE(workerExited.waitFor(1)) << "the worker outlived its runner and its work";
}

// A task may push to its own runner, and may drop the last owner of that runner.
TEST(TaskRunnerTest, TaskMayPushToOrDestroyItsOwnRunner) {
    Counter ran;
    auto runner = std::make_shared<TaskRunner>();
    runner->start(4);
    std::weak_ptr<TaskRunner> weakRunner = runner;
    ASSERT_TRUE(runner->push([&ran, weakRunner] {
        if (auto self = weakRunner.lock()) {
            EXPECT_TRUE(self->push([&ran] { ran.add(); }));
        }
        ran.add();
    }));
    ASSERT_TRUE(ran.waitFor(2));

    Gate gate;
    ASSERT_TRUE(runner->push([&, holder = std::make_shared<std::shared_ptr<TaskRunner>>(runner)] {
        EXPECT_TRUE(gate.pass());
        holder->reset();  // the runner's last owner, released on its own worker
        ran.add();
    }));
    runner.reset();
    gate.allow(1);
    ASSERT_TRUE(ran.waitFor(3));
}

// A child made by fork has no worker thread: its first push starts one of its own.
TEST(TaskRunnerTest, ChildOfForkRunsItsTasksOnAWorkerOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork of a threaded process is not supported under the thread sanitizer";
#endif
    Counter ran;
    TaskRunner runner;
    runner.start(4);
    ASSERT_TRUE(runner.push([&] { ran.add(); }));
    ASSERT_TRUE(ran.waitFor(1));  // the parent's worker now exists and waits
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Counter childRan;
        const bool accepted = runner.push([&] { childRan.add(); });
        _exit(accepted && childRan.waitFor(1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's task never ran";
}

}  // namespace
