// The legacy-support helper's stop signals: a signalfd read on a thread of its own, so the
// shutdown runs outside any signal handler. Nothing else in the runtime touches signals.
#include <hidl/LegacySupport.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <hwhost/Shutdown.h>

namespace android {
namespace hardware {
namespace details {

struct StopSignalWatcher::State {
    sigset_t previous{};
    bool masked = false;
    int signalFd = -1;
    int wakeFd = -1;  // written by the destructor: the thread ends without a signal
    std::atomic<bool> stopped{false};
    std::thread thread;
};

StopSignalWatcher::StopSignalWatcher() : mState(new State()) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stop, &mState->previous) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLegacySupportTag, "cannot block SIGTERM and SIGINT: %s",
                            strerror(errno));
        return;
    }
    mState->masked = true;
    mState->signalFd = signalfd(-1, &stop, SFD_CLOEXEC);
    mState->wakeFd = eventfd(0, EFD_CLOEXEC);
    if (mState->signalFd < 0 || mState->wakeFd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kLegacySupportTag,
                            "cannot read SIGTERM and SIGINT (%s): they will end the process without a clean stop",
                            strerror(errno));
        if (mState->signalFd >= 0) close(mState->signalFd);
        if (mState->wakeFd >= 0) close(mState->wakeFd);
        mState->signalFd = mState->wakeFd = -1;
        pthread_sigmask(SIG_SETMASK, &mState->previous, nullptr);
        mState->masked = false;
        return;
    }
    State* state = mState;
    mState->thread = std::thread([state] {
        pollfd fds[2] = {{state->signalFd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            const ssize_t n = read(state->signalFd, &info, sizeof(info));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n != static_cast<ssize_t>(sizeof(info))) return;
            __android_log_print(ANDROID_LOG_INFO, kLegacySupportTag, "%s from pid %u: stopping the service",
                                info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT", info.ssi_pid);
            state->stopped.store(true);
            hwhost::shutdownService();
            return;
        }
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    if (mState->thread.joinable()) {
        const uint64_t one = 1;
        while (write(mState->wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        mState->thread.join();
    }
    if (mState->signalFd >= 0) close(mState->signalFd);
    if (mState->wakeFd >= 0) close(mState->wakeFd);
    // After a stop, a second signal (a second ^C) must not kill the process on its way out:
    // the signals stay blocked until it exits.
    if (mState->masked && !mState->stopped.load()) pthread_sigmask(SIG_SETMASK, &mState->previous, nullptr);
    delete mState;
}

bool StopSignalWatcher::stopped() const { return mState->stopped.load(); }

}  // namespace details
}  // namespace hardware
}  // namespace android
