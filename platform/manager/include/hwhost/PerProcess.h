// State that belongs to one process: a child made by fork starts with a fresh one, because
// the threads that served the inherited state do not exist in it and its locks may be held.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>

namespace hwhost {

// T needs a default constructor; shutdown(), which stops and joins T's threads, called once
// when the holder goes at exit whoever still holds a reference to the state; and
// abandonAfterFork(), called in a child on the inherited state before it is replaced, to
// close what the child must not keep without taking any lock.
template <typename T>
class PerProcess {
public:
    PerProcess() = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;
    ~PerProcess() {
        Holder* h = mHolder.load(std::memory_order_acquire);
        // The holders stay allocated: a thread still running at exit may be reading them.
        if (h != nullptr && h->owner == getpid()) h->state->shutdown();
    }

    // The calling process's state, made on first use. Any thread.
    std::shared_ptr<T> get() {
        const pid_t me = getpid();
        Holder* h = mHolder.load(std::memory_order_acquire);
        while (h == nullptr || h->owner != me) {
            // An inherited holder is left alone (never destroyed): tearing it down would join
            // threads that are not ours and take locks their owners may hold.
            // It stays reachable through the new holder, so leak checkers do not flag it.
            auto* fresh = new Holder{me, std::make_shared<T>(), h};
            if (mHolder.compare_exchange_strong(h, fresh, std::memory_order_acq_rel)) {
                if (h != nullptr) h->state->abandonAfterFork();
                return fresh->state;
            }
            delete fresh;
        }
        return h->state;
    }

private:
    struct Holder {
        pid_t owner;
        std::shared_ptr<T> state;
        Holder* inherited;
    };
    std::atomic<Holder*> mHolder{nullptr};
};

}  // namespace hwhost
