// Per-thread transaction state: the calling identity a binder thread serves under.
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/ProcessState.h>

#include <unistd.h>

#include <hwhost/TransportCalls.h>

namespace android {
namespace hardware {

namespace {
// Marks "not serving a transaction": the process's own ids are reported then, read at the
// time of asking so that a forked child reports its own pid.
constexpr pid_t kNoCaller = -1;
}  // namespace

IPCThreadState::IPCThreadState() : mCallingPid(kNoCaller), mCallingUid(0) {}

IPCThreadState* IPCThreadState::self() {
    thread_local IPCThreadState state;
    return &state;
}

pid_t IPCThreadState::getCallingPid() const { return mCallingPid == kNoCaller ? getpid() : mCallingPid; }

uid_t IPCThreadState::getCallingUid() const { return mCallingPid == kNoCaller ? getuid() : mCallingUid; }

IPCThreadState::CallingIdentity IPCThreadState::setCallingIdentity(CallingIdentity identity) {
    CallingIdentity previous{mCallingPid, mCallingUid};
    mCallingPid = identity.pid;
    mCallingUid = identity.uid;
    return previous;
}

void IPCThreadState::joinThreadPool(bool /*isMain*/) {
    // A service's main configures the pool and joins it without starting it: the configured
    // threads start here, at once, so the pool is the same size either way.
    ProcessState::self()->startThreadPool();
    hwhost::transport::joinBinderThreads();
}

void IPCThreadState::restoreCallingIdentity(CallingIdentity previous) {
    mCallingPid = previous.pid;
    mCallingUid = previous.uid;
}

}  // namespace hardware
}  // namespace android
