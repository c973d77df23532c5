// The binder threads' event loop: one epoll set over the process's listening sockets and
// connections, each armed EPOLLONESHOT so that exactly one thread handles it until re-armed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hwhost {
namespace transport {

class EventHandler {
public:
    virtual ~EventHandler() = default;
    // Runs on one binder thread; the descriptor stays disarmed until Looper::rearm.
    virtual void onEvent(uint64_t token, uint32_t events) = 0;
    // A stop was asked while a thread is parked in a blocking read of this handler's
    // descriptor (see Looper::park): make that read return.
    virtual void wakeForStop() {}
};

class Looper {
public:
    static Looper& instance();

    // Registers `fd`, armed once for `events`; the looper holds `handler` until remove().
    // 0 when the kernel refuses (errno set).
    uint64_t add(int fd, std::shared_ptr<EventHandler> handler, uint32_t events);
    void rearm(uint64_t token, int fd, uint32_t events);
    // The handler may still be finishing an event on another thread; it is not called again.
    void remove(uint64_t token, int fd);

    // Starts binder threads until `count` of them run (threads the looper started; a thread
    // that joined is not counted). They serve until the process ends. False when none could
    // be started and none runs.
    bool ensureThreads(size_t count);
    // Serves on the calling thread until requestStop(), then joins the started threads.
    void joinCaller();
    // Every binder thread returns once it has finished the event in hand: joined callers
    // from joinCaller, started threads end. Final for this process (a forked child starts
    // afresh). Any thread, never a signal handler (it takes the table lock).
    void requestStop();
    // True once a stop is requested: a handler that keeps a thread busy (a connection polled
    // in the low-latency mode) gives it back.
    bool stopRequested() const;

    // A binder thread about to block in a read of `handler`'s descriptor (bounded by a
    // receive timeout) asks first: false when a stop is asked or when no other binder thread
    // waits in epoll, so the last free thread never parks and new work is always taken.
    // Granted, the thread calls unpark(handler) once the read returns.
    bool park(EventHandler* handler);
    void unpark(EventHandler* handler);
    // True while some binder thread waits in epoll, free to take whatever becomes ready.
    bool othersWaiting() const;

private:
    Looper();
    // False once a stop is requested.
    bool serveOne(int epollFd);
    struct State;
    State* const mState;
};

}  // namespace transport
}  // namespace hwhost
