// TaskRunner: a bounded FIFO of tasks and the one detached worker thread that drains it.
// The worker shares the queue with the runner, so destroying the runner never waits for it.
#include <hidl/TaskRunner.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace android {
namespace hardware {
namespace details {

struct TaskRunner::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> waiting;  // pushed and not yet taken by the worker
    size_t limit = 0;
    bool started = false;
    bool runnerAlive = true;  // false once the TaskRunner is destroyed
    bool workerRunning = false;
    pid_t workerPid = 0;  // a child made by fork inherits the flag but not the thread
};

namespace {

void runWorker(std::shared_ptr<TaskRunner::Queue> queue) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        queue->wake.wait(lock, [&] { return !queue->waiting.empty() || !queue->runnerAlive; });
        if (queue->waiting.empty()) break;  // runner gone and nothing left to run
        TaskRunner::Task task = std::move(queue->waiting.front());
        queue->waiting.pop_front();
        lock.unlock();
        task();
        // Destroyed outside the lock: its captures may hold the last reference to an object
        // whose destructor pushes to, or destroys, another runner.
        task = nullptr;
        lock.lock();
    }
    queue->workerRunning = false;
}

}  // namespace

TaskRunner::TaskRunner() : mQueue(std::make_shared<Queue>()) {}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard<std::mutex> lock(mQueue->mutex);
        mQueue->runnerAlive = false;
    }
    mQueue->wake.notify_one();
}

void TaskRunner::start(size_t limit) {
    std::lock_guard<std::mutex> lock(mQueue->mutex);
    mQueue->limit = limit;
    mQueue->started = true;
}

bool TaskRunner::push(const Task& task) {
    std::unique_lock<std::mutex> lock(mQueue->mutex);
    if (!mQueue->started || mQueue->waiting.size() >= mQueue->limit) return false;
    mQueue->waiting.push_back(task);
    if (!mQueue->workerRunning || mQueue->workerPid != getpid()) {
        // The worker starts with the first task, so a runner that is never used costs no thread.
        try {
            std::thread(runWorker, mQueue).detach();
        } catch (const std::system_error&) {
            // No thread to run it: refuse rather than accept a task that would never run.
            mQueue->waiting.pop_back();
            return false;
        }
        mQueue->workerRunning = true;
        mQueue->workerPid = getpid();
        return true;
    }
    lock.unlock();
    mQueue->wake.notify_one();
    return true;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
