// Mutex and Mutex::Autolock as services use them; Condition waits on a Mutex.
#pragma once

#include <pthread.h>
#include <utils/Errors.h>

#include <cerrno>
#include <cstdint>

namespace android {

class Condition;

// Not recursive. PRIVATE serves one process; SHARED may live in memory shared with others.
class Mutex {
  public:
    enum { PRIVATE = 0, SHARED = 1 };

    Mutex() { pthread_mutex_init(&mMutex, nullptr); }
    explicit Mutex(const char* /*name*/) : Mutex() {}
    explicit Mutex(int type, const char* /*name*/ = nullptr) {
        if (type == SHARED) {
            pthread_mutexattr_t attr;
            pthread_mutexattr_init(&attr);
            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
            pthread_mutex_init(&mMutex, &attr);
            pthread_mutexattr_destroy(&attr);
        } else {
            pthread_mutex_init(&mMutex, nullptr);
        }
    }
    ~Mutex() { pthread_mutex_destroy(&mMutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    status_t lock() { return -pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    // OK when taken, else -EBUSY.
    status_t tryLock() { return -pthread_mutex_trylock(&mMutex); }

    // Holds the mutex for its own lifetime.
    class Autolock {
      public:
        explicit Autolock(Mutex& mutex) : mLock(mutex) { mLock.lock(); }
        explicit Autolock(Mutex* mutex) : mLock(*mutex) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

      private:
        Mutex& mLock;
    };

  private:
    friend class Condition;
    pthread_mutex_t mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
