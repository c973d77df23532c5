// ProcessState: the process's binder threads.
#pragma once

#include <cstddef>

#include <utils/RefBase.h>

namespace android {
namespace hardware {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();

    // Starts the binder thread pool once; later calls do nothing. Any thread.
    void startThreadPool();
    // At most `maxThreads` binder threads serve this process's binders, counting the
    // caller when callerJoinsPool (it joins with joinRpcThreadpool).
    void setThreadPoolConfiguration(size_t maxThreads, bool callerJoinsPool);
    size_t getMaxThreads() const;
    bool isThreadPoolStarted() const;

private:
    ProcessState();
    ~ProcessState() override;
};

}  // namespace hardware
}  // namespace android
