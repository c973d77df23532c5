// android::Thread as device code subclasses it: threadLoop() runs again and again on a thread
// of its own until it returns false or requestExit() is called.
//
//     class Worker : public Thread { bool threadLoop() override { ...; return true; } };
//     sp<Worker> w = new Worker();  w->run("worker");  ...  w->requestExit();  w->join();
//
// Lifetime: a running thread keeps its object alive only while threadLoop() runs; between two
// rounds it holds it weakly, so dropping the last strong reference ends the loop after the
// round in hand (and the object is destroyed on its own thread). Hold an sp to join it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

// Scheduling priorities as device code names them (nice values). This host does not change a
// thread's priority: run() accepts any and ignores it.
enum {
    PRIORITY_LOWEST = 19,
    PRIORITY_BACKGROUND = 10,
    PRIORITY_NORMAL = 0,
    PRIORITY_FOREGROUND = -2,
    PRIORITY_DISPLAY = -4,
    PRIORITY_URGENT_DISPLAY = -8,
    PRIORITY_AUDIO = -16,
    PRIORITY_URGENT_AUDIO = -19,
    PRIORITY_HIGHEST = -20,
    PRIORITY_DEFAULT = PRIORITY_NORMAL,
    PRIORITY_MORE_FAVORABLE = -1,
    PRIORITY_LESS_FAVORABLE = +1,
};

class Thread : virtual public RefBase {
public:
    // canCallJava has no meaning on this host.
    explicit Thread(bool canCallJava = true);
    ~Thread() override;

    // Starts the thread, named `name` (cut to the 15 bytes a thread name holds). OK;
    // INVALID_OPERATION when it is already running; UNKNOWN_ERROR when no thread can be made.
    // `priority` and `stack` (0: the default size) are accepted; priority is not applied.
    virtual status_t run(const char* name, int32_t priority = PRIORITY_DEFAULT, size_t stack = 0);
    // Asks the loop to stop after the round in hand; returns at once. Any thread.
    virtual void requestExit();
    // Runs once on the new thread before the first threadLoop(); anything but OK ends the
    // thread without a round, and join() returns that status.
    virtual status_t readyToRun();
    // requestExit() and join().
    status_t requestExitAndWait();
    // Waits until the thread has ended; its readyToRun() status, OK when it never ran, or
    // WOULD_BLOCK when called from the thread itself.
    status_t join();
    bool isRunning() const;
    // The kernel thread id while running, else -1.
    pid_t getTid() const;

protected:
    // Whether requestExit() was called (or the loop is over). For threadLoop() to look at.
    bool exitPending() const;

private:
    // One round; true to be called again.
    virtual bool threadLoop() = 0;

    static void* entry(void* self);
    void finish();

    mutable std::mutex mLock;  // guards what follows
    std::condition_variable mExited;
    sp<Thread> mHoldSelf;  // from run() until the new thread has taken it over
    bool mRunning = false;
    bool mExitPending = false;
    status_t mStatus = OK;
    pid_t mTid = -1;
};

}  // namespace android
