// The serving side of the socket transport: listening endpoints, the peer check at accept,
// the connection handshake, and the dispatch of incoming transactions to exported binders.
#include "EndpointServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>
#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportLimits.h>
#include <hwhost/TransportWire.h>

#include "Looper.h"
#include "LowLatency.h"
#include "Message.h"
#include "TransportFd.h"

namespace hwhost {
namespace transport {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::NAME_NOT_FOUND;
using android::OK;
using android::PERMISSION_DENIED;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;

namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t deadlineAfterMs(int64_t ms) { return nowNs() + ms * 1000000; }

// How long, and for how many messages in a row, a binder thread stays with the connection it
// just answered before going back to the epoll set.
constexpr long kHotWindowNs = 200000;  // 0.2 ms
constexpr size_t kHotMessages = 64;

struct Endpoint {
    std::string path;
    uint64_t incarnation = 0;
    uint64_t listenerToken = 0;  // the listening socket in the looper
    int listenFd = -1;           // owned by the listener
};

class ServerConnection;
class Sweeper;

struct ServerState {
    std::mutex mutex;  // guards everything below
    std::map<std::string, Endpoint> endpoints;  // by runtime directory
    std::unordered_map<uint64_t, sp<BHwBinder>> exports;
    std::unordered_map<BHwBinder*, uint64_t> idsByBinder;
    uint64_t nextObjectId = 1;
    std::shared_ptr<Sweeper> sweeper;

    // The connections served, for their caps and deadlines. A connection leaves in its
    // destructor, so a pointer found here under the lock is alive.
    std::mutex connectionsMutex;  // guards the two below
    std::unordered_set<ServerConnection*> connections;
    std::unordered_map<pid_t, size_t> connectionsPerPeer;

    // Descriptors held by unfinished messages and queued replies, and bytes queued, over all
    // connections.
    std::atomic<size_t> heldFds{0};
    std::atomic<size_t> queuedBytes{0};

    // Kept open so that a listener out of descriptors can still accept a waiting client and
    // close it at once, instead of leaving it to wait for an answer that cannot come.
    std::mutex reserveMutex;  // guards the one below
    TrackedFd reserve;

    ServerState() {
        Looper::instance();  // made before our mutexes are registered: see registerForkMutex
        registerForkMutex(&mutex);
        registerForkMutex(&connectionsMutex);
        registerForkMutex(&reserveMutex);
        onForkChild([this] {
            // The parent's objects are left as they are (their destructors are user code,
            // not to be run inside fork); the child serves only what it exports itself.
            new auto(std::move(exports));
            new auto(std::move(sweeper));
            exports.clear();
            idsByBinder.clear();
            endpoints.clear();
            sweeper.reset();
            connections.clear();
            connectionsPerPeer.clear();
            heldFds.store(0);
            queuedBytes.store(0);
            reserve = TrackedFd();
        });
    }
};

ServerState& server() {
    static ServerState* s = new ServerState();  // never destroyed: binder threads use it
    return *s;
}

bool peerAllowed(uid_t uid) {
    if (uid == geteuid()) return true;
    const std::vector<uid_t> allowed = settings().allowUids;
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

// Takes `n` from a process-wide budget of `limit`; false (and nothing taken) when over.
bool charge(std::atomic<size_t>& used, size_t n, size_t limit) {
    if (n == 0) return true;
    if (used.fetch_add(n) + n <= limit) return true;
    used.fetch_sub(n);
    return false;
}

// Closes connections whose deadline has passed: one timer for the process, armed for the
// earliest deadline, so a message that arrives whole costs nothing.
class Sweeper : public EventHandler {
public:
    static std::shared_ptr<Sweeper> make() {
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0) return nullptr;
        auto sweeper = std::shared_ptr<Sweeper>(new Sweeper(TrackedFd(fd)));
        sweeper->mToken = Looper::instance().add(fd, sweeper, EPOLLIN);
        if (sweeper->mToken == 0) return nullptr;
        return sweeper;
    }

    // Makes sure a sweep runs no later than `deadline` (steady clock, ns).
    void sweepBy(int64_t deadline) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mArmedFor != 0 && mArmedFor <= deadline) return;
        itimerspec when{};
        when.it_value.tv_sec = static_cast<time_t>(deadline / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(deadline % 1000000000);
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
        if (timerfd_settime(mTimer.get(), TFD_TIMER_ABSTIME, &when, nullptr) == 0) mArmedFor = deadline;
    }

    void onEvent(uint64_t token, uint32_t events) override;

private:
    explicit Sweeper(TrackedFd timer) : mTimer(std::move(timer)) {}

    TrackedFd mTimer;
    uint64_t mToken = 0;
    std::mutex mMutex;  // guards the one below
    int64_t mArmedFor = 0;  // 0: disarmed
};

void sweepBy(int64_t deadline) {
    std::shared_ptr<Sweeper> sweeper;
    {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.mutex);
        sweeper = s.sweeper;
    }
    if (sweeper != nullptr) sweeper->sweepBy(deadline);
}

// One accepted connection: a handshake first, then transactions, one at a time. In the
// low-latency mode the requests come through the shared rings and the socket carries only
// doorbells and the messages that a marker in the ring announces. Only the thread handling
// its event touches it, except for the deadline, which the sweep reads.
class ServerConnection : public EventHandler, public ReplySink {
public:
    ServerConnection(TrackedFd fd, ucred peer, uint64_t incarnation)
        : mFd(std::move(fd)), mPeer(peer), mIncarnation(incarnation) {}

    ~ServerConnection() override {
        ServerState& s = server();
        s.heldFds.fetch_sub(mPartialFds + mPending.fds.size());
        s.queuedBytes.fetch_sub(mQueuedBytes);
        std::lock_guard<std::mutex> lock(s.connectionsMutex);
        if (s.connections.erase(this) == 0) return;  // never admitted, or from before a fork
        auto it = s.connectionsPerPeer.find(mPeer.pid);
        if (it != s.connectionsPerPeer.end() && --it->second == 0) s.connectionsPerPeer.erase(it);
    }

    int fd() const { return mFd.get(); }
    pid_t peerPid() const { return mPeer.pid; }

    // Starts the bound on the handshake; the connection is watched from here on.
    void startHandshakeDeadline(int64_t ms) { startDeadline(ms); }

    // From the sweep, connections lock held: a connection past its deadline is shut down, and
    // its handler, woken by the hang-up, lets it go. True when expired now; else *next is
    // lowered to its deadline, if it has one.
    bool expireIfDue(int64_t now, int64_t* next) {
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

    void onEvent(uint64_t token, uint32_t events) override {
        if (mExpired.load()) return close(token);
        size_t served = 0;  // messages answered since the wake-up, in a row
        if (!mPending.empty()) {
            if ((events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) return close(token);
            const int err = sendPending(mFd.get(), mPending);
            if (err == EAGAIN) return rearm(token);
            dropQueued();
            if (err != 0) return close(token);
        }
        if (mRings != nullptr) return serveRings(token);
        for (;;) {
            int err = 0;
            switch (mReader.readPacket(mFd.get(), MSG_DONTWAIT, &err)) {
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
                    if (mRings != nullptr || !awaitNext(++served)) return rearm(token);
                    continue;
                case MessageReader::Result::kClosed:
                case MessageReader::Result::kBroken:
                case MessageReader::Result::kError:
                    return close(token);
            }
        }
    }

    void sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) override {
        WireHeader h{};
        h.kind = static_cast<uint16_t>(MessageKind::kReply);
        h.incarnation = mRequestNumber;  // the request's number, echoed
        send(h, bytes, length, fds, fdCount);
    }

    void sendError(status_t status) override { sendStatus(MessageKind::kErrorReply, status); }

    void sendStatus(MessageKind kind, status_t status) {
        WireHeader h{};
        h.kind = static_cast<uint16_t>(kind);
        h.incarnation = mRequestNumber;  // the request's number, echoed
        h.status = status;
        send(h, nullptr, 0, nullptr, 0);
    }

private:
    // A caller in a loop sends its next request right after our reply: waiting a little for
    // it on this socket skips a round through the shared epoll set. Bounded in time and in
    // messages, so the thread soon goes back to serve the other connections. True when the
    // socket has something (data or a hang-up) to read.
    bool awaitNext(size_t served) {
        if (!mPending.empty() || served >= kHotMessages || Looper::instance().stopRequested()) {
            return false;
        }
        pollfd p{mFd.get(), POLLIN | POLLRDHUP, 0};
        const timespec window{0, kHotWindowNs};
        return ::ppoll(&p, 1, &window, nullptr) == 1;
    }

    void rearm(uint64_t token, uint32_t extra = 0) {
        // While a reply waits, nothing more is read: a peer that does not read its replies
        // cannot make us queue more of them.
        Looper::instance().rearm(token, mFd.get(),
                                 (mPending.empty() ? EPOLLIN | extra : EPOLLOUT) | EPOLLRDHUP);
    }
    void close(uint64_t token) {
        if (mRings != nullptr) {
            // A caller asleep on the futex is woken to find its socket hung up.
            ::shutdown(mFd.get(), SHUT_RDWR);
            mRings->wakeClient();
        }
        Looper::instance().remove(token, mFd.get());
    }

    void startDeadline(int64_t ms) {
        if (mDeadline.load() != 0) return;  // the earlier bound stands
        const int64_t deadline = deadlineAfterMs(ms);
        mDeadline.store(deadline);
        sweepBy(deadline);
    }
    void clearDeadline() {
        // A connection that has not greeted stays under its handshake deadline.
        if (mGreeted) mDeadline.store(0);
    }

    // A message longer than its first packet: its descriptors count against the budgets until
    // it is whole (or are closed at once, refusing the message).
    void chargePartial() {
        mPartialCharged = true;
        const size_t n = mReader.heldFdCount();
        if (n == 0) return;
        const TransportLimits limits = transportLimits();
        if (n <= limits.maxHeldFdsPerConnection &&
            charge(server().heldFds, n, limits.maxHeldFdsPerProcess)) {
            mPartialFds = n;
            return;
        }
        fprintf(stderr, "hwbinder: refused %zu descriptors of an unfinished message from pid %d: "
                "over the budget\n", n, mPeer.pid);
        mReader.dropFds();
    }
    // The rest of the message has not come yet (or, in the mode, a marker announced it and it
    // has not come at all): from now on it is timed.
    void timePartial() {
        if (mPartialTimed) return;
        mPartialTimed = true;
        startDeadline(transportLimits().messageDeadlineMs);
    }
    void releasePartialFds() {
        if (!mPartialCharged) return;
        mPartialCharged = false;
        server().heldFds.fetch_sub(mPartialFds);
        mPartialFds = 0;
    }
    void endPartial() {
        releasePartialFds();
        if (mPartialTimed) {
            mPartialTimed = false;
            clearDeadline();
        }
    }

    void send(const WireHeader& h, const uint8_t* bytes, size_t length, const int* fds,
              size_t fdCount) {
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
    void sendOnSocket(const WireHeader& h, const uint8_t* bytes, size_t length, const int* fds,
                      size_t fdCount) {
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
        if (n > limits.maxHeldFdsPerConnection || !charge(s.heldFds, n, limits.maxHeldFdsPerProcess)) {
            fprintf(stderr, "hwbinder: closing the connection of pid %d: its reply's %zu descriptors "
                    "are over the budget\n", mPeer.pid, n);
            mFailed = true;
            return;
        }
        if (!charge(s.queuedBytes, rest.wire.size(), limits.maxQueuedReplyBytes)) {
            s.heldFds.fetch_sub(n);
            fprintf(stderr, "hwbinder: closing the connection of pid %d: %zu reply bytes over the "
                    "queue's bound\n", mPeer.pid, rest.wire.size());
            mFailed = true;
            return;
        }
        mQueuedBytes = rest.wire.size();
        mPending = std::move(rest);
        startDeadline(limits.replyDeadlineMs);
    }
    void dropQueued() {
        ServerState& s = server();
        s.heldFds.fetch_sub(mPending.fds.size());
        s.queuedBytes.fetch_sub(mQueuedBytes);
        mQueuedBytes = 0;
        mPending = PendingMessage();
        mDeadline.store(0);  // only a greeted connection gets an answer queued
    }

    // The rings' loop: the thread that got this connection from epoll owns it while it polls,
    // and gives it back to epoll once it has been quiet for kServerPollNs, after kServerStayNs
    // of steady work (so the fixed pool's other connections get their turn), when a reply has
    // to wait in the queue, or when the process stops serving.
    void serveRings(uint64_t token) {
        mRings->endSleep();
        bool readSocket = true;  // system calls only when the socket may hold something for us
        const int64_t arrived = monotonicNs();
        int64_t lastWork = arrived;
        for (;;) {
            if (readSocket && !mSocketMessageReady) {
                int err = 0;
                switch (mReader.readPacket(mFd.get(), MSG_DONTWAIT, &err)) {
                    case MessageReader::Result::kNeedMore:
                        if (!mPartialCharged) chargePartial();
                        continue;
                    case MessageReader::Result::kComplete:
                        if (mReader.header().kind == static_cast<uint16_t>(MessageKind::kDoorbell)) {
                            mReader.takeFds();
                            // An announced message stays timed while doorbells come first.
                            if (mAwaitingSocket) {
                                releasePartialFds();
                            } else {
                                endPartial();
                            }
                            continue;
                        }
                        endPartial();
                        // Its marker was published before it was sent: an empty ring means
                        // the client broke the order.
                        if (!mAwaitingSocket && !mRings->hasData()) return close(token);
                        mSocketMessageReady = true;
                        continue;
                    case MessageReader::Result::kWouldBlock:
                        readSocket = false;
                        break;
                    case MessageReader::Result::kClosed:
                    case MessageReader::Result::kBroken:
                    case MessageReader::Result::kError:
                        return close(token);
                }
            }
            if (mAwaitingSocket) {
                if (!mSocketMessageReady) {
                    // The announced message is still on its way; epoll tells when it comes,
                    // and the message deadline bounds how long it may take.
                    timePartial();
                    return rearm(token);
                }
                mAwaitingSocket = false;
                mSocketMessageReady = false;
                if (!handleSocketMessage()) return close(token);
                if (!mPending.empty()) return rearm(token);
                lastWork = monotonicNs();
                continue;
            }
            RingEntryKind kind{};
            switch (mRings->read(&kind)) {
                case RingReader::Status::kEntry:
                    if (kind == RingEntryKind::kOnSocket) {
                        mAwaitingSocket = true;
                        readSocket = true;
                        continue;
                    }
                    if (!handleRingMessage()) return close(token);
                    if (!mPending.empty()) return rearm(token);
                    lastWork = monotonicNs();
                    continue;
                case RingReader::Status::kBroken:
                    fprintf(stderr, "hwbinder: closing a connection from pid %d: its request ring is broken\n",
                            mPeer.pid);
                    return close(token);
                case RingReader::Status::kEmpty:
                    break;
            }
            if (mSocketMessageReady) return close(token);  // a socket message no marker announced
            if (Looper::instance().stopRequested()) return rearm(token);
            if (lastWork - arrived >= kServerStayNs) {
                // Back of epoll's queue, awake: the socket is writable, so it comes back at once
                // unless another connection was waiting.
                return rearm(token, EPOLLOUT);
            }
            // Poll the shared ring alone, no system calls, for a while after the last call.
            bool more = false;
            while (!(more = mRings->hasData()) && monotonicNs() - lastWork < kServerPollNs) {
                for (int i = 0; i < 16; ++i) cpuRelax();
            }
            if (more) continue;
            if (!mRings->prepareSleep()) continue;
            return rearm(token);
        }
    }

    bool handleSocketMessage() {
        const WireHeader h = mReader.header();
        const bool descriptorsBad = mReader.descriptorsBad();
        const bool fdsDropped = mReader.fdsDropped();
        return handleMessage(h, mReader.payload(), mReader.length(), mReader.takeFds(), descriptorsBad, fdsDropped);
    }

    bool handleRingMessage() {
        RingMessage m;
        if (!mRings->parse(&m)) {
            fprintf(stderr, "hwbinder: closing a connection from pid %d: a ring entry is not a message\n",
                    mPeer.pid);
            return false;
        }
        // Descriptors cannot come through a ring: one that claims some is refused like a
        // socket message whose descriptors do not match.
        return handleMessage(m.header, m.payload, m.length, {}, m.header.fdCount != 0, false);
    }

    // False when the connection must close.
    bool handleMessage(const WireHeader& h, const uint8_t* payload, size_t length, std::vector<UniqueFd> fds,
                       bool descriptorsBad, bool fdsDropped) {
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

    // Answers OK only when this side has the mode and the memory is safe to map; anything
    // else leaves the connection a plain socket one.
    void setUpRings(std::vector<UniqueFd> fds, bool descriptorsBad) {
        if (!settings().lowLatency) return sendStatus(MessageKind::kHelloAck, android::INVALID_OPERATION);
        std::unique_ptr<ServerRings> rings;
        if (descriptorsBad || fds.size() != 1 || ServerRings::attach(fds[0].get(), &rings) != 0) {
            fprintf(stderr, "hwbinder: refused the shared rings of pid %d\n", mPeer.pid);
            return sendStatus(MessageKind::kHelloAck, BAD_VALUE);
        }
        // Acknowledged on the socket; from the next message on, both sides use the rings.
        sendStatus(MessageKind::kHelloAck, OK);
        if (!mFailed) mRings = std::move(rings);
    }

    static status_t objectStatus(uint64_t objectId) {
        return (objectId == 0 || findExport(objectId) != nullptr) ? OK : NAME_NOT_FOUND;
    }

    void dispatch(const WireHeader& h, const uint8_t* payload, size_t length, std::vector<UniqueFd> fds,
                  bool descriptorsBad, bool fdsDropped) {
        const bool oneway = (h.flags & IBinder::FLAG_ONEWAY) != 0;
        if (fdsDropped) {
            // Its descriptors were closed while it was unfinished: out of room, try again later.
            if (!oneway) sendError(android::NO_MEMORY);
            return;
        }
        if (descriptorsBad) {
            fprintf(stderr, "hwbinder: refused a transaction from pid %d: %zu descriptors for %u described\n",
                    mPeer.pid, fds.size(), h.fdCount);
            fds.clear();  // closed before the answer, so the peer sees them gone when it has one
            if (!oneway) sendError(BAD_VALUE);
            return;
        }
        sp<BHwBinder> target = findExport(h.objectId);
        if (target == nullptr) {
            fds.clear();
            if (!oneway) sendError(DEAD_OBJECT);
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
        dispatchTransaction(std::move(target), std::move(call), *this);
    }

    TrackedFd mFd;
    const ucred mPeer;
    const uint64_t mIncarnation;
    MessageReader mReader;
    bool mGreeted = false;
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
};

void Sweeper::onEvent(uint64_t token, uint32_t /*events*/) {
    uint64_t expirations;
    (void)!::read(mTimer.get(), &expirations, sizeof(expirations));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mArmedFor = 0;  // a deadline set from here on arms the timer itself
    }
    const int64_t now = nowNs();
    int64_t next = 0;
    size_t expired = 0;
    {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.connectionsMutex);
        for (ServerConnection* c : s.connections) {
            if (c->expireIfDue(now, &next)) ++expired;
        }
    }
    if (expired > 0) {
        fprintf(stderr, "hwbinder: closed %zu connection(s) that did not complete a handshake, a "
                "message or the taking of a reply in time\n", expired);
    }
    if (next != 0) sweepBy(next);
    Looper::instance().rearm(token, mTimer.get(), EPOLLIN);
}

class Listener : public EventHandler {
public:
    Listener(TrackedFd fd, uint64_t incarnation) : mFd(std::move(fd)), mIncarnation(incarnation) {}

    void onEvent(uint64_t token, uint32_t /*events*/) override {
        for (;;) {
            const int fd = socketSys().accept4(mFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == ECONNABORTED) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                if (!mFailing.exchange(true)) fprintf(stderr, "hwbinder: accept failed: %s\n", strerror(err));
                if (err == EMFILE || err == ENFILE) {
                    const int refused = refuseWithReserve();
                    if (refused > 0) continue;
                    if (refused == 0) break;
                }
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    // The waiting connection keeps the socket readable, so re-arming at once would
                    // spin this thread until a descriptor frees up: back off a little first (the
                    // other binder threads go on serving).
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            }
            mFailing.store(false);
            admit(TrackedFd(fd));
        }
        Looper::instance().rearm(token, mFd.get(), EPOLLIN);
    }

private:
    // Out of descriptors: gives up the reserve to accept one waiting client and close it at
    // once (it sees a closed connection, not a silence), then takes the reserve back. 1 when
    // one was closed, 0 when none was waiting, -1 when that did not work.
    int refuseWithReserve() {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.reserveMutex);
        if (!s.reserve.ok()) return -1;
        s.reserve.reset();
        const int fd = socketSys().accept4(mFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        const bool noneWaiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        const int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (reserve >= 0) s.reserve = TrackedFd(reserve);
        if (fd >= 0) fprintf(stderr, "hwbinder: out of descriptors: closed a new connection\n");
        if (reserve < 0) return -1;
        return noneWaiting ? 0 : (fd >= 0 ? 1 : -1);
    }

    void admit(TrackedFd fd) {
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
        // Only our own user, or one the settings name, may call our binders.
        if (!peerAllowed(peer.uid)) {
            fprintf(stderr,
                    "hwbinder: refused a connection from uid %u (pid %d): this process (uid %u) admits only "
                    "the uids its HWBINDER_ALLOW_UIDS names\n",
                    peer.uid, peer.pid, geteuid());
            return;
        }
        const TransportLimits limits = transportLimits();
        const int raw = fd.get();
        auto connection = std::make_shared<ServerConnection>(std::move(fd), peer, mIncarnation);
        bool admitted = false;
        {
            ServerState& s = server();
            std::lock_guard<std::mutex> lock(s.connectionsMutex);
            size_t& ofPeer = s.connectionsPerPeer[peer.pid];
            if (s.connections.size() < limits.maxConnections && ofPeer < limits.maxConnectionsPerPeer) {
                s.connections.insert(connection.get());
                ++ofPeer;
                admitted = true;
                mCapped.store(false);
            } else {
                if (!mCapped.exchange(true)) {
                    fprintf(stderr, "hwbinder: refused a connection from pid %d: %zu served, %zu of "
                            "them its (caps %zu, %zu per peer)\n", peer.pid, s.connections.size(),
                            ofPeer, limits.maxConnections, limits.maxConnectionsPerPeer);
                }
                if (ofPeer == 0) s.connectionsPerPeer.erase(peer.pid);
            }
        }
        // Refused: closed here, outside the lock its destructor takes.
        if (!admitted) return;
        connection->startHandshakeDeadline(limits.messageDeadlineMs);
        if (Looper::instance().add(raw, std::move(connection), EPOLLIN | EPOLLRDHUP) == 0) {
            fprintf(stderr, "hwbinder: cannot watch a connection: %s\n", strerror(errno));
        }
    }

    TrackedFd mFd;
    const uint64_t mIncarnation;
    std::atomic<bool> mFailing{false};  // one message per run of failed accepts, not one each
    std::atomic<bool> mCapped{false};   // one message per run of refusals over a cap
};

uint64_t randomIncarnation() {
    uint64_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof(value), 0) != sizeof(value)) {
            value = 0;
            if (errno != EINTR) return 0;
        }
    }
    return value;
}

// Makes `<runtimeDir>/ep` ours and private (traversable by the admitted users, if any).
status_t prepareEndpointDir(const std::string& dir, bool shared) {
    const mode_t mode = shared ? 0711 : 0700;
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        const int err = errno;  // fprintf may change errno
        fprintf(stderr, "hwbinder: cannot create %s: %s\n", dir.c_str(), strerror(err));
        return -err;
    }
    struct stat st {};
    // A symlink or someone else's directory would let another user place or read our sockets.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0022) != 0) {
        fprintf(stderr, "hwbinder: refusing endpoint directory %s: not a private directory of uid %u\n",
                dir.c_str(), geteuid());
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & 07777) != mode && chmod(dir.c_str(), mode) != 0) return -errno;
    return OK;
}

// Opens and starts serving this process's endpoint under `runtimeDir`; state mutex held.
status_t createEndpointLocked(const std::string& runtimeDir, Endpoint* out) {
    const bool shared = !settings().allowUids.empty();
    const std::string dir = runtimeDir + "/ep";
    if (status_t st = prepareEndpointDir(dir, shared); st != OK) return st;

    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t incarnation = randomIncarnation();
        if (incarnation == 0) return -errno;
        char name[64];
        snprintf(name, sizeof(name), "/%d-%016" PRIx64, getpid(), incarnation);
        const std::string path = dir + name;
        if (path.size() > kMaxSocketPath) {
            fprintf(stderr, "hwbinder: endpoint path %s is %zu bytes, more than a socket path holds (%zu)\n",
                    path.c_str(), path.size(), kMaxSocketPath);
            return BAD_VALUE;
        }
        const int raw = socketSys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (raw < 0) return -errno;
        TrackedFd fd(raw);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (errno == EADDRINUSE) continue;  // a stale socket of a dead process with our pid
            const int err = errno;  // fprintf may change errno
            fprintf(stderr, "hwbinder: cannot bind %s: %s\n", path.c_str(), strerror(err));
            return -err;
        }
        // Admission is by credentials at accept; the mode only lets admitted users connect.
        if (chmod(path.c_str(), shared ? 0666 : 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
            const int err = errno;
            unlink(path.c_str());
            return -err;
        }
        if (server().sweeper == nullptr) server().sweeper = Sweeper::make();
        if (server().sweeper == nullptr) {
            const int err = errno;
            unlink(path.c_str());
            return -err;
        }
        {
            ServerState& s = server();
            std::lock_guard<std::mutex> reserveLock(s.reserveMutex);
            if (!s.reserve.ok()) {
                const int reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (reserve >= 0) s.reserve = TrackedFd(reserve);
            }
        }
        const int listenFd = fd.get();
        auto listener = std::make_shared<Listener>(std::move(fd), incarnation);
        const uint64_t token = Looper::instance().add(listenFd, std::move(listener), EPOLLIN);
        if (token == 0) {
            const int err = errno;
            unlink(path.c_str());
            return -err;
        }
        out->path = path;
        out->incarnation = incarnation;
        out->listenerToken = token;
        out->listenFd = listenFd;
        return OK;
    }
    return android::ALREADY_EXISTS;
}

}  // namespace

bool isLocalEndpoint(const EndpointAddress& address) {
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [dir, ep] : s.endpoints) {
        if (ep.path == address.path && ep.incarnation == address.incarnation) return true;
    }
    return false;
}

void closeEndpoints() {
    std::map<std::string, Endpoint> closing;
    {
        ServerState& s = server();
        std::lock_guard<std::mutex> lock(s.mutex);
        closing.swap(s.endpoints);
    }
    for (const auto& [dir, ep] : closing) {
        // The file goes first: a lookup from now on finds the endpoint gone, not refusing.
        if (unlink(ep.path.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "hwbinder: cannot remove endpoint %s: %s\n", ep.path.c_str(), strerror(errno));
        }
        // Dropping the listener closes the socket once a thread accepting on it is done.
        Looper::instance().remove(ep.listenerToken, ep.listenFd);
    }
}

sp<BHwBinder> findExport(uint64_t objectId) {
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.exports.find(objectId);
    return it == s.exports.end() ? nullptr : it->second;
}

}  // namespace transport

android::status_t exportBinder(const android::sp<android::hardware::BHwBinder>& binder,
                               const std::string& runtimeDir, EndpointAddress* address, uint64_t* objectId) {
    using namespace transport;
    if (binder == nullptr || address == nullptr || objectId == nullptr || runtimeDir.empty()) return BAD_VALUE;
    ServerState& s = server();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto ep = s.endpoints.find(runtimeDir);
        if (ep == s.endpoints.end()) {
            Endpoint created;
            if (status_t st = createEndpointLocked(runtimeDir, &created); st != OK) return st;
            ep = s.endpoints.emplace(runtimeDir, created).first;
        }
        auto known = s.idsByBinder.find(binder.get());
        uint64_t id;
        if (known != s.idsByBinder.end()) {
            id = known->second;
        } else {
            id = s.nextObjectId++;
            s.exports.emplace(id, binder);
            s.idsByBinder.emplace(binder.get(), id);
        }
        *address = EndpointAddress{ep->second.path, ep->second.incarnation};
        *objectId = id;
    }
    // Served at once, before (or without) a joined thread pool.
    if (!Looper::instance().ensureThreads(1)) return android::NO_MEMORY;
    return OK;
}

void unexportBinder(uint64_t objectId) {
    using namespace transport;
    android::sp<android::hardware::BHwBinder> dropped;  // released outside the lock: its destructor is user code
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.exports.find(objectId);
    if (it == s.exports.end()) return;
    dropped = std::move(it->second);
    s.idsByBinder.erase(dropped.get());
    s.exports.erase(it);
}

}  // namespace hwhost
