// ProcessState: the process's binder threads.
#pragma once

#include <cstddef>

#include <utils/RefBase.h>

namespace android {
namespace hardware {

class ProcessState : public virtual RefBase {
public:
    static sp<ProcessState> self();
    // self(), for a process that asks the driver for a buffer of `mmapSize` bytes. The socket
    // transport maps no buffer: the size is kept for getMmapSize() and bounds nothing (a
    // call's size is bounded by the transport's own limit). Any thread.
    static sp<ProcessState> initWithMmapSize(size_t mmapSize);
    // The size initWithMmapSize() was last given, 0 when never called.
    size_t getMmapSize() const;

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
