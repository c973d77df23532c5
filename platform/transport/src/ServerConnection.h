// The handler of one accepted connection: its handshake, its deadlines and budgets, and the
// transactions it brings, from the socket or, in the low-latency mode, from the shared rings.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportWire.h>
#include <hwhost/UniqueFd.h>

#include "Looper.h"
#include "LowLatency.h"
#include "Message.h"
#include "TransportFd.h"

namespace hwhost {
namespace transport {
namespace serving {

// One accepted connection: a handshake first, then transactions, one at a time. In the
// low-latency mode the requests come through the shared rings and the socket carries only
// doorbells and the messages that a marker in the ring announces. Only the thread handling
// its event touches it, except for the deadline, which the sweep reads.
class ServerConnection : public EventHandler, public ReplySink {
public:
    ServerConnection(TrackedFd fd, ucred peer, uint64_t incarnation)
        : mFd(std::move(fd)), mPeer(peer), mIncarnation(incarnation) {}

    ~ServerConnection() override;

    int fd() const { return mFd.get(); }
    pid_t peerPid() const { return mPeer.pid; }

    // Starts the bound on the handshake; the connection is watched from here on.
    void startHandshakeDeadline(int64_t ms) { startDeadline(ms); }

    // From the sweep, connections lock held: a connection past its deadline is shut down, and
    // its handler, woken by the hang-up, lets it go. True when expired now; else *next is
    // lowered to its deadline, if it has one.
    bool expireIfDue(int64_t now, int64_t* next);

    void onEvent(uint64_t token, uint32_t events) override;

    void sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) override;

    void sendError(android::status_t status) override { sendStatus(MessageKind::kErrorReply, status); }
    // From an unexport, connections lock held: the slot's target goes to *out if it was found
    // for `objectId`.
    void takeTarget(uint64_t objectId, std::vector<void*>* out);

    void sendStatus(MessageKind kind, android::status_t status);

    // The rest is for the caps, connections lock held (ServerEviction.cpp).
    // At the cap, from the listener: evicts this connection if it is idle (greeted, nothing
    // unread, no call or reply in progress, no thread on it). From then on nothing new is
    // read: the thread woken by its hang-up serves what had come before, sends the closing
    // notice and closes it. True when evicted now.
    bool tryEvict();
    bool evicted() const { return mUse.load() == kEvicted; }
    uint64_t sequence() const { return mSequence; }
    void setSequence(uint64_t sequence) { mSequence = sequence; }
    // Leaves the tables the caps count in; a watch it was passes to the peer's next marked one.
    void leaveLocked();

private:
    enum Use : int { kBusy, kIdle, kEvicted };
    // The peer says this connection is its death watch; the first such of a peer is kept.
    void markWatch();
    void sendClosingNotice();

    // A caller in a loop sends its next request right after our reply: the thread that
    // answered waits for it in a blocking read of this socket, with no round through the
    // shared epoll set and no poll. Not when a reply waits to go, when the thread has stayed
    // kServerStayNs since `arrived` and no other thread waits in epoll (the fixed pool's other
    // connections get their turn), when a stop is asked, or when no other thread is left in
    // epoll. True when it may.
    bool mayPark(int64_t arrived);
    void wakeForStop() override;

    void rearm(uint64_t token, uint32_t extra = 0);
    void close(uint64_t token);

    void startDeadline(int64_t ms);
    void clearDeadline();

    // A message longer than its first packet: its descriptors count against the budgets until
    // it is whole (or are closed at once, refusing the message).
    void chargePartial();
    // The rest of the message has not come yet (or, in the mode, a marker announced it and it
    // has not come at all): from now on it is timed.
    void timePartial();
    void releasePartialFds();
    void endPartial();

    void send(const WireHeader& h, const uint8_t* bytes, size_t length, const int* fds,
              size_t fdCount);
    void sendOnSocket(const WireHeader& h, const uint8_t* bytes, size_t length, const int* fds,
                      size_t fdCount);
    void dropQueued();

    // The rings' loop: the thread that got this connection from epoll owns it while it polls,
    // and gives it back to epoll once it has been quiet for kServerPollNs after its last answer
    // (at once when a doorbell brought nothing), after kServerStayNs of steady work (so the
    // fixed pool's other connections get their turn), when a reply has to wait in the queue,
    // or when the process stops serving.
    void serveRings(uint64_t token);

    bool handleSocketMessage();

    bool handleRingMessage();

    // False when the connection must close.
    bool handleMessage(const WireHeader& h, const uint8_t* payload, size_t length, std::vector<UniqueFd> fds,
                       bool descriptorsBad, bool fdsDropped);

    // Answers OK only when this side has the mode and the memory is safe to map; anything
    // else leaves the connection a plain socket one.
    void setUpRings(std::vector<UniqueFd> fds, bool descriptorsBad);

    static android::status_t objectStatus(uint64_t objectId);

    void dispatch(const WireHeader& h, const uint8_t* payload, size_t length, std::vector<UniqueFd> fds,
                  bool descriptorsBad, bool fdsDropped);

    // The library's target of the last call; an unexport empties it (a call in progress
    // releases it before its answer). Touched by the serving thread and by an unexport.
    TargetSlot mSlot;
    TrackedFd mFd;
    const ucred mPeer;
    const uint64_t mIncarnation;
    MessageReader mReader;
    bool mGreeted = false;
    bool mReadTimeoutSet = false;
    bool mFailed = false;
    uint64_t mRequestNumber = 0;   // of the request being answered, from socket or ring
    bool mPartialCharged = false;  // the message being read is past its first packet
    bool mPartialTimed = false;    // and under its deadline
    size_t mPartialFds = 0;      // its descriptors, charged to the process budget
    PendingMessage mPending;     // the rest of a reply the peer has not taken yet
    size_t mQueuedBytes = 0;
    std::atomic<int64_t> mDeadline{0};  // steady clock ns; 0: none
    std::atomic<bool> mExpired{false};
    std::unique_ptr<ServerRings> mRings;  // set once the client's rings are accepted
    bool mAwaitingSocket = false;         // a marker was read: the next message is the socket's
    bool mSocketMessageReady = false;     // mReader holds a whole message not handled yet
    // kIdle only while armed in epoll with nothing in progress; the listener may take it to
    // kEvicted then, and nobody else changes it after.
    std::atomic<int> mUse{kBusy};
    uint64_t mSequence = 0;   // connections lock
    bool mWatchMark = false;  // connections lock
};

// At the total cap, connections lock held: evicts an idle connection of the peer process
// holding the most, never the one kept as its death watch. The pid whose connection was
// evicted, or 0 when none could be.
pid_t evictIdleConnectionLocked();
// Tells a connection about to be refused at accept that the endpoint is at its cap `cap`.
void sendCapNotice(int fd, size_t cap);

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
