// android::Thread: the loop around threadLoop(), its start, exit request and join.
#include <utils/Thread.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace android {

// Runs a virtual loop on a detached pthread and lets others stop it or wait for it. run() resets
// the state and hands the new thread a reference to the object; entry() calls readyToRun() once,
// then threadLoop() until it returns false, an exit is requested or the last outside reference
// goes. The flags, status and thread id are shared under mLock, which is not held while those two
// hooks run.
Thread::Thread(bool /*canCallJava*/) {}

Thread::~Thread() = default;

status_t Thread::readyToRun() { return OK; }

status_t Thread::run(const char* name, int32_t /*priority*/, size_t stack) {
    std::unique_lock<std::mutex> lock(mLock);
    if (mRunning) return INVALID_OPERATION;
    mStatus = OK;
    // An exit requested before run() is forgotten here.
    mExitPending = false;
    mRunning = true;
    // Taken before the thread starts, so the object cannot go while the thread gets going.
    mHoldSelf = this;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, &Thread::entry, this);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        mRunning = false;
        mStatus = UNKNOWN_ERROR;
        sp<Thread> self = std::move(mHoldSelf);  // released outside the lock
        // `self` is destroyed before `lock`, so without this the last reference could destroy the
        // mutex while it is held.
        lock.unlock();
        return UNKNOWN_ERROR;
    }
    // The new thread cannot have ended yet: entry() first needs mLock, held here until return.
    // Linux allows 15 characters and a NUL, so longer names are cut.
    if (name != nullptr) {
        char shortName[16];
        std::strncpy(shortName, name, sizeof(shortName) - 1);
        shortName[sizeof(shortName) - 1] = '\0';
        pthread_setname_np(thread, shortName);
    }
    return OK;
}

void* Thread::entry(void* raw) {
    auto* self = static_cast<Thread*>(raw);
    sp<Thread> strong;
    {
        std::lock_guard<std::mutex> lock(self->mLock);
        strong = std::move(self->mHoldSelf);
        self->mTid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    const wp<Thread> weak(strong);
    bool first = true;
    for (;;) {
        bool again;
        if (first) {
            first = false;
            const status_t ready = strong->readyToRun();
            {
                std::lock_guard<std::mutex> lock(strong->mLock);
                // Kept for join(), which returns a failed readyToRun() to its caller.
                strong->mStatus = ready;
            }
            again = ready == OK && !strong->exitPending() && strong->threadLoop();
        } else {
            again = strong->threadLoop();
        }
        if (!again || strong->exitPending()) {
            strong->finish();
            return nullptr;
        }
        // Held weakly between rounds: the owner's last reference ends the loop.
        strong.clear();
        strong = weak.promote();
        // The object is already destroyed, so finish() must not be called and no member touched.
        if (strong == nullptr) return nullptr;
    }
}

void Thread::finish() {
    std::lock_guard<std::mutex> lock(mLock);
    mExitPending = true;
    mRunning = false;
    // Cleared so that, after another run(), join() does not compare against the old id before
    // entry() stores the new one.
    mTid = -1;
    mExited.notify_all();
}

// Takes effect between rounds; it does not interrupt a threadLoop() in progress.
void Thread::requestExit() {
    std::lock_guard<std::mutex> lock(mLock);
    mExitPending = true;
}

status_t Thread::requestExitAndWait() {
    requestExit();
    return join();
}

status_t Thread::join() {
    std::unique_lock<std::mutex> lock(mLock);
    // Called from the loop itself, waiting would never end.
    if (mRunning && mTid == static_cast<pid_t>(syscall(SYS_gettid))) return WOULD_BLOCK;
    mExited.wait(lock, [this] { return !mRunning; });
    return mStatus;
}

bool Thread::isRunning() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRunning;
}

pid_t Thread::getTid() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRunning ? mTid : -1;
}

bool Thread::exitPending() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mExitPending;
}

}  // namespace android
