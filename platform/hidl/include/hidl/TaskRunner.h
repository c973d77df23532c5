// TaskRunner: one worker thread running pushed tasks in order, with a bounded queue.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace android {
namespace hardware {
namespace details {

class TaskRunner {
public:
    using Task = std::function<void()>;

    TaskRunner();
    // Does not block: the worker keeps its own reference to the queue, runs what was
    // accepted, then ends on its own.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // At most `limit` tasks wait at once. Call once, before the first push.
    void start(size_t limit);
    // True: the task will run later on the worker thread, in push order. False: refused,
    // because `limit` tasks are waiting (or the runner was never started). Any thread.
    bool push(const Task& task);

    struct Queue;

private:
    std::shared_ptr<Queue> mQueue;
};

}  // namespace details
}  // namespace hardware
}  // namespace android
