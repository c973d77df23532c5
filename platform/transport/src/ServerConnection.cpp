// One accepted connection on the socket: the handshake, the reading and answering of its
// messages, and the deadlines and descriptor budgets they are held to.
#include "ServerConnection.h"

#include <log/log.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <hwhost/TransportLimits.h>

#include "EndpointServer.h"
#include "ServerState.h"

namespace hwhost {
namespace transport {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::NAME_NOT_FOUND;
using android::OK;
using android::status_t;

namespace serving {
namespace {

// Takes `n` from a process-wide budget of `limit`; false (and nothing taken) when over.
bool charge(std::atomic<size_t>& used, size_t n, size_t limit) {
    if (n == 0) return true;
    if (used.fetch_add(n) + n <= limit) return true;
    used.fetch_sub(n);
    return false;
}

// `n` descriptors held for one connection, within its budget and the process's.
bool chargeHeldFds(size_t n, const TransportLimits& limits) {
    return n <= limits.maxHeldFdsPerConnection &&
           charge(server().heldFds, n, limits.maxHeldFdsPerProcess);
}

}  // namespace

ServerConnection::~ServerConnection() {
    ServerState& s = server();
    s.heldFds.fetch_sub(mPartialFds + mPending.chargedFds);
    s.queuedBytes.fetch_sub(mQueuedBytes);
    {
        std::lock_guard<std::mutex> lock(s.connectionsMutex);
        leaveLocked();
    }
    // After the lock: releasing the target may run its destructor, which is user code.
    if (mSlot.target != nullptr) upcalls().releaseTarget(mSlot.target);
}

bool ServerConnection::expireIfDue(int64_t now, int64_t* next) {
    const int64_t deadline = mDeadline.load();
    if (deadline == 0 || mExpired.load()) return false;
    if (deadline > now) {
        if (*next == 0 || deadline < *next) *next = deadline;
        return false;
    }
    mExpired.store(true);
    ::shutdown(mFd.get(), SHUT_RDWR);
    return true;
}

void ServerConnection::onEvent(uint64_t token, uint32_t events) {
    int idle = kIdle;
    mUse.compare_exchange_strong(idle, kBusy);  // evicted stays so
    if (mExpired.load()) return close(token);
    if (!mPending.empty()) {
        // An evicted connection shut its own reading: only a hang-up of both ends is the peer's.
        const uint32_t hangUp = EPOLLHUP | EPOLLERR | (evicted() ? 0u : static_cast<uint32_t>(EPOLLRDHUP));
        if ((events & hangUp) != 0) return close(token);
        const int err = sendPending(mFd.get(), mPending);
        if (err == EAGAIN) return rearm(token);
        dropQueued();
        if (err != 0) return close(token);
    }
    if (mRings != nullptr) return serveRings(token);
    const int64_t arrived = monotonicNs();
    // Set after an answer: the next request's first packet is awaited in a blocking read
    // bounded by the receive timeout; the rest of a message is read without blocking.
    bool parked = false;
    for (;;) {
        int err = 0;
        const bool wasParked = parked;
        parked = false;
        const int flags = wasParked && !mReader.inMessage() ? 0 : MSG_DONTWAIT;
        const MessageReader::Result result = mReader.readPacket(mFd.get(), flags, &err);
        if (wasParked) {
            Looper::instance().unpark(this);
            int parkedIdle = kIdle;
            mUse.compare_exchange_strong(parkedIdle, kBusy);  // evicted while parked stays so
        }
        switch (result) {
            case MessageReader::Result::kNeedMore:
                if (!mPartialCharged) chargePartial();
                continue;
            case MessageReader::Result::kWouldBlock:
                if (mReader.inMessage()) timePartial();
                return rearm(token);
            case MessageReader::Result::kComplete:
                endPartial();
                // Re-armed only after the whole message is handled and answered, so no
                // other thread reads this connection meanwhile.
                if (!handleSocketMessage()) return close(token);
                // A connection now in the low-latency mode is served through its rings.
                if (mRings != nullptr || !mayPark(arrived)) return rearm(token);
                parked = true;
                continue;
            case MessageReader::Result::kClosed:
                // Evicted, and all that came before the eviction served: the peer learns that
                // nothing it sent since was read.
                if (evicted()) sendClosingNotice();
                return close(token);
            case MessageReader::Result::kBroken:
            case MessageReader::Result::kError:
                return close(token);
        }
    }
}

void ServerConnection::sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) {
    WireHeader h{};
    h.kind = static_cast<uint16_t>(MessageKind::kReply);
    h.incarnation = mRequestNumber;  // the request's number, echoed
    send(h, bytes, length, fds, fdCount);
}

void ServerConnection::sendStatus(MessageKind kind, status_t status) {
    WireHeader h{};
    h.kind = static_cast<uint16_t>(kind);
    h.incarnation = mRequestNumber;  // the request's number, echoed
    h.status = status;
    send(h, nullptr, 0, nullptr, 0);
}

bool ServerConnection::mayPark(int64_t arrived) {
    if (!mPending.empty()) return false;
    // Past the stay bound the connection goes back, so that the fixed pool's other
    // connections get their turn; but while another thread waits in epoll none is waiting
    // for one (that thread would have it), and going back would only cost two wake-ups.
    if (monotonicNs() - arrived >= kServerStayNs && !Looper::instance().othersWaiting()) return false;
    if (!mReadTimeoutSet) {
        // Read once per connection: the socket keeps it as its receive timeout.
        const int64_t us = std::max<int64_t>(1, transportLimits().parkedReadUs);
        const timeval bound{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        if (::setsockopt(mFd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound)) != 0) return false;
        mReadTimeoutSet = true;
    }
    // The last thread in epoll stays there; a stop wakes the parked ones.
    if (!Looper::instance().park(this)) return false;
    // Parked, it is as idle as one armed in epoll: the cap may evict it, and the shutdown
    // that does so ends the read.
    if (!evicted() && mGreeted && !mFailed) mUse.store(kIdle);
    return true;
}

void ServerConnection::wakeForStop() {
    // Only the read side: the thread parked in it wakes to an end of input and lets the
    // connection go, as the stopping process does with all of them.
    ::shutdown(mFd.get(), SHUT_RD);
}

void ServerConnection::rearm(uint64_t token, uint32_t extra) {
    // Idle from here: a ring connection is never, its rings being read without the socket.
    if (!evicted()) {
        const bool idle = mGreeted && !mFailed && mPending.empty() && !mReader.inMessage() && mRings == nullptr;
        mUse.store(idle ? kIdle : kBusy);
    }
    // While a reply waits, nothing more is read: a peer that does not read its replies
    // cannot make us queue more of them.
    Looper::instance().rearm(token, mFd.get(),
                             (mPending.empty() ? EPOLLIN | extra : EPOLLOUT) | (evicted() ? 0u : static_cast<uint32_t>(EPOLLRDHUP)));
}

void ServerConnection::close(uint64_t token) {
    if (mRings != nullptr) {
        // A caller asleep on the futex is woken to find its socket hung up.
        ::shutdown(mFd.get(), SHUT_RDWR);
        mRings->wakeClient();
    }
    Looper::instance().remove(token, mFd.get());
}

void ServerConnection::startDeadline(int64_t ms) {
    if (mDeadline.load() != 0) return;  // the earlier bound stands
    const int64_t deadline = deadlineAfterMs(ms);
    mDeadline.store(deadline);
    sweepBy(deadline);
}

void ServerConnection::clearDeadline() {
    // A connection that has not greeted stays under its handshake deadline.
    if (mGreeted) mDeadline.store(0);
}

void ServerConnection::chargePartial() {
    mPartialCharged = true;
    const size_t n = mReader.heldFdCount();
    if (n == 0) return;
    const TransportLimits limits = transportLimits();
    if (chargeHeldFds(n, limits)) {
        mPartialFds = n;
        return;
    }
    __android_log_print(ANDROID_LOG_WARN, "hwbinder", "refused %zu descriptors of an unfinished message from pid %d: "
            "over the budget", n, mPeer.pid);
    mReader.dropFds();
}

void ServerConnection::timePartial() {
    if (mPartialTimed) return;
    mPartialTimed = true;
    startDeadline(currentMessageDeadlineMs());
}

void ServerConnection::releasePartialFds() {
    if (!mPartialCharged) return;
    mPartialCharged = false;
    server().heldFds.fetch_sub(mPartialFds);
    mPartialFds = 0;
}

void ServerConnection::endPartial() {
    releasePartialFds();
    if (mPartialTimed) {
        mPartialTimed = false;
        clearDeadline();
    }
}

void ServerConnection::send(const WireHeader& h, const uint8_t* bytes, size_t length,
                            const int* fds, size_t fdCount) {
    if (mFailed) return;
    if (!mPending.empty()) {  // one answer per request, and none is read while one waits
        mFailed = true;
        return;
    }
    if (mRings != nullptr) {
        switch (mRings->publishReply(h, bytes, length, fdCount)) {
            case ServerRings::Reply::kInRing:
                mRings->wakeClientIfSleeping();
                return;
            case ServerRings::Reply::kBroken:
                mFailed = true;
                return;
            case ServerRings::Reply::kOnSocket:
                break;  // announced: the socket's rules below, queue and budgets included
        }
    }
    sendOnSocket(h, bytes, length, fds, fdCount);
    if (mRings != nullptr) mRings->wakeClientIfSleeping();
}

void ServerConnection::sendOnSocket(const WireHeader& h, const uint8_t* bytes, size_t length,
                                    const int* fds, size_t fdCount) {
    PendingMessage rest;
    const int err = sendMessageNow(mFd.get(), h, bytes, length, fds, fdCount, &rest);
    if (err == 0) return;
    if (err != EAGAIN) {
        mFailed = true;
        return;
    }
    // The peer is not reading: the rest waits for EPOLLOUT, within the budgets.
    const TransportLimits limits = transportLimits();
    ServerState& s = server();
    const size_t n = rest.fds.size();
    if (!chargeHeldFds(n, limits)) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "closing the connection of pid %d: its reply's %zu descriptors "
                "are over the budget", mPeer.pid, n);
        mFailed = true;
        return;
    }
    if (!charge(s.queuedBytes, rest.wire.size(), limits.maxQueuedReplyBytes)) {
        s.heldFds.fetch_sub(n);
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "closing the connection of pid %d: %zu reply bytes over the "
                "queue's bound", mPeer.pid, rest.wire.size());
        mFailed = true;
        return;
    }
    mQueuedBytes = rest.wire.size();
    rest.chargedFds = n;
    mPending = std::move(rest);
    startDeadline(limits.replyDeadlineMs);
}

void ServerConnection::dropQueued() {
    ServerState& s = server();
    s.heldFds.fetch_sub(mPending.chargedFds);
    s.queuedBytes.fetch_sub(mQueuedBytes);
    mQueuedBytes = 0;
    mPending = PendingMessage();
    mDeadline.store(0);  // only a greeted connection gets an answer queued
}

bool ServerConnection::handleSocketMessage() {
    const WireHeader h = mReader.header();
    const bool descriptorsBad = mReader.descriptorsBad();
    const bool fdsDropped = mReader.fdsDropped();
    return handleMessage(h, mReader.payload(), mReader.length(), mReader.takeFds(), descriptorsBad, fdsDropped);
}

bool ServerConnection::handleMessage(const WireHeader& h, const uint8_t* payload, size_t length,
                                     std::vector<UniqueFd> fds, bool descriptorsBad, bool fdsDropped) {
    mRequestNumber = h.incarnation;
    switch (static_cast<MessageKind>(h.kind)) {
        case MessageKind::kHello:
            if (mGreeted) return false;
            // Another incarnation at a reused path: this endpoint must not answer for it.
            if (h.incarnation != mIncarnation) {
                sendStatus(MessageKind::kHelloAck, NAME_NOT_FOUND);  // absent, not failing
                return false;
            }
            mGreeted = true;
            if ((h.flags & kHelloDeathWatch) != 0) markWatch();
            mDeadline.store(0);  // greeted: the peer's death watch, perhaps; never timed out idle
            sendStatus(MessageKind::kHelloAck, objectStatus(h.objectId));
            return !mFailed;
        case MessageKind::kProbe:
            if (!mGreeted) return false;
            sendStatus(MessageKind::kHelloAck, objectStatus(h.objectId));
            return !mFailed;
        case MessageKind::kRingSetup:
            if (!mGreeted || mRings != nullptr) return false;
            setUpRings(std::move(fds), descriptorsBad || fdsDropped);
            return !mFailed;
        case MessageKind::kTransaction:
            if (!mGreeted) return false;
            dispatch(h, payload, length, std::move(fds), descriptorsBad, fdsDropped);
            return !mFailed;
        default:
            return false;
    }
}

status_t ServerConnection::objectStatus(uint64_t objectId) {
    return (objectId == 0 || upcalls().isExported(objectId)) ? OK : NAME_NOT_FOUND;
}

void ServerConnection::dispatch(const WireHeader& h, const uint8_t* payload, size_t length,
                                std::vector<UniqueFd> fds, bool descriptorsBad, bool fdsDropped) {
    const bool oneway = (h.flags & kOneWayFlag) != 0;
    if (fdsDropped) {
        // Its descriptors were closed while it was unfinished: out of room, try again later.
        if (!oneway) sendError(android::NO_MEMORY);
        return;
    }
    if (descriptorsBad) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "refused a transaction from pid %d: %zu descriptors for %u described",
                mPeer.pid, fds.size(), h.fdCount);
        fds.clear();  // closed before the answer, so the peer sees them gone when it has one
        if (!oneway) sendError(BAD_VALUE);
        return;
    }
    IncomingTransaction call;
    call.code = h.code;
    call.flags = h.flags;
    call.payload = payload;
    call.length = length;
    call.fds = std::move(fds);
    call.callingPid = mPeer.pid;
    call.callingUid = mPeer.uid;
    call.traceFlow = h.status;
    upcalls().dispatch(h.objectId, mSlot, call, *this);
    mReader.recycleFds(std::move(call.fds));
}

void ServerConnection::takeTarget(uint64_t objectId, std::vector<void*>* out) {
    std::lock_guard<std::mutex> lock(mSlot.mutex);
    if (mSlot.objectId == objectId && mSlot.target != nullptr) {
        out->push_back(mSlot.target);
        mSlot.target = nullptr;
    }
}

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
