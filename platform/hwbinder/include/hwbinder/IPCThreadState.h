// IPCThreadState: per-thread transaction state, chiefly the calling identity.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <sys/types.h>

namespace android {
namespace hardware {

class IPCThreadState {
public:
    static IPCThreadState* self();

    // The peer of the transaction this thread is serving, from the connection's credentials;
    // this process's own ids outside a transaction.
    pid_t getCallingPid() const;
    uid_t getCallingUid() const;
    // Security contexts do not exist on this host: always null.
    const char* getCallingSid() const { return nullptr; }

    // Starts the configured pool if it is not running, then serves on this thread until the
    // service is shut down.
    void joinThreadPool(bool isMain = true);

    // Set by the runtime around the dispatch of one incoming transaction.
    struct CallingIdentity {
        pid_t pid;
        uid_t uid;
    };
    CallingIdentity setCallingIdentity(CallingIdentity identity);
    void restoreCallingIdentity(CallingIdentity previous);

private:
    IPCThreadState();
    pid_t mCallingPid;
    uid_t mCallingUid;
};

}  // namespace hardware
}  // namespace android
