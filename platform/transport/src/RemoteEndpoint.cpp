// Connections to other processes' endpoints: the handshake, the pool of idle connections,
// and the watched connection whose hang-up is the peer's death notice.
#include "RemoteEndpoint.h"

#include <log/log.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <hwhost/ClientDeadlines.h>
#include <hwhost/TransportLimits.h>
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>
#include <hwhost/Trace.h>
#include <hwhost/TransportCalls.h>

#include "EndpointServer.h"
#include "Looper.h"

namespace hwhost {
namespace transport {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::FAILED_TRANSACTION;
using android::NAME_NOT_FOUND;
using android::NO_MEMORY;
using android::OK;
using android::status_t;
using android::TIMED_OUT;

namespace {

// Idle connections kept per endpoint; more concurrent callers open and close their own.
constexpr size_t kMaxIdleConnections = 8;

struct RemoteTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<RemoteEndpoint>> endpoints;

    RemoteTable() {
        Looper::instance();
        registerForkMutex(&mutex);
        // The inherited endpoints stay reachable through inherited proxies, which see
        // themselves dead by their fork generation; new lookups start afresh.
        onForkChild([this] { new auto(std::move(endpoints)); endpoints.clear(); });
    }
};

RemoteTable& remotes() {
    static RemoteTable* t = new RemoteTable();  // never destroyed: binder threads use it
    return *t;
}

std::string keyOf(const EndpointAddress& a) { return a.path + '#' + std::to_string(a.incarnation); }

// The one connection per endpoint that is never used for calls: when the peer process goes
// away the kernel hangs it up, and that is the death notice.
class Watch : public EventHandler {
public:
    Watch(std::unique_ptr<ClientConnection> connection, std::weak_ptr<RemoteEndpoint> endpoint)
        : mConnection(std::move(connection)), mEndpoint(std::move(endpoint)) {}

    int fd() const { return mConnection->fd.get(); }

    void onEvent(uint64_t token, uint32_t events) override {
        if ((events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) == 0) {
            char byte;
            const ssize_t n = ::recv(fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                Looper::instance().rearm(token, fd(), EPOLLIN | EPOLLRDHUP);
                return;
            }
            // Anything else, data included, means the peer is not the endpoint we greeted.
        }
        if (std::shared_ptr<RemoteEndpoint> ep = mEndpoint.lock()) {
            ep->onHangUp();
        } else {
            Looper::instance().remove(token, fd());
        }
    }

private:
    std::unique_ptr<ClientConnection> mConnection;
    std::weak_ptr<RemoteEndpoint> mEndpoint;
};

// The errors of a socket call that mean the peer closed the connection (or never had one).
bool isLoss(int err) {
    return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ENOENT || err == ENOTCONN;
}

// This thread's mark on the connections it used: an address unique among live threads (one
// reused after a thread's exit only misplaces a preference).
const void* callerTag() {
    static thread_local char tag;
    return &tag;
}

std::atomic<uint64_t> gNextSerial{1};

// A thread's slots, one per endpoint it called. At its exit each kept connection goes back to
// its endpoint's pool; in a forked child the inherited slots are left untouched (their
// endpoints' locks are the parent's).
struct ThreadSlots {
    uint64_t generation = forkGeneration();
    std::vector<std::shared_ptr<ThreadSlot>> slots;

    // Empty in a child made since they were filled: the parent's are abandoned as they are.
    void forkCheck() {
        if (generation == forkGeneration()) return;
        new auto(std::move(slots));
        slots.clear();
        generation = forkGeneration();
    }
    ~ThreadSlots() {
        if (generation != forkGeneration()) {
            new auto(std::move(slots));
            return;
        }
        for (const std::shared_ptr<ThreadSlot>& s : slots) {
            if (std::shared_ptr<RemoteEndpoint> ep = s->endpoint.lock()) ep->leaveSlot(s);
        }
    }
};

ThreadSlots& threadSlots() {
    thread_local ThreadSlots slots;
    return slots;
}

status_t sendFailure(int err) { return isLoss(err) ? kConnectionLost : statusFromErrno(err); }

status_t readFailure(MessageReader::Result r, int err) {
    switch (r) {
        case MessageReader::Result::kClosed:
            return kConnectionLost;
        case MessageReader::Result::kWouldBlock:
            return TIMED_OUT;
        case MessageReader::Result::kError:
            return isLoss(err) ? kConnectionLost : statusFromErrno(err);
        default:  // the peer broke the framing: this connection is done
            return FAILED_TRANSACTION;
    }
}

// An answer naming another request: a peer that answered a call twice, answered nothing that
// was asked, or does not number its answers. The connection cannot be trusted any more.
status_t misnumbered(int fd, uint64_t expected, uint64_t got) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len);
    __android_log_print(ANDROID_LOG_WARN, "hwbinder",
            "dropping a connection to pid %d: an answer names request %" PRIu64 ", not %" PRIu64 "%s",
            peer.pid, got, expected, got == 0 ? " (a runtime that does not number its answers?)" : "");
    return FAILED_TRANSACTION;
}

// A message received on a client connection, from its socket or its reply ring; valid until
// the connection's next read.
struct Received {
    WireHeader header{};
    const uint8_t* payload = nullptr;
    size_t length = 0;
    std::vector<UniqueFd> fds;
    bool descriptorsBad = false;
};

status_t sendOn(ClientConnection& c, const WireHeader& h, const iovec* pieces, size_t pieceCount, const int* fds,
                size_t fdCount, const Deadline& deadline) {
    const int err = c.rings != nullptr
                        ? c.rings->send(c.fd.get(), h, pieces, pieceCount, fds, fdCount, deadline)
                        : sendMessagePieces(c.fd.get(), h, pieces, pieceCount, fds, fdCount, deadline);
    return err == 0 ? OK : sendFailure(err);
}

// One answer, within `deadline`; once it has begun (its first packet, or the marker that
// announces it on the socket) it must be whole within `restWithinMs` too (0: no such bound).
status_t receiveOn(ClientConnection& c, const Deadline& deadline, int64_t restWithinMs, Received* out) {
    Deadline bound = deadline;
    if (c.rings != nullptr) {
        switch (c.rings->awaitReply(c.fd.get(), deadline)) {
            case ClientRings::Wait::kRingMessage: {
                const RingMessage& m = c.rings->message();
                out->header = m.header;
                out->payload = m.payload;
                out->length = m.length;
                out->descriptorsBad = m.header.fdCount != 0;  // none can come through a ring
                return OK;
            }
            case ClientRings::Wait::kOnSocket:
                if (restWithinMs > 0) bound = bound.min(Deadline::after(restWithinMs));
                break;
            case ClientRings::Wait::kDead:
                return DEAD_OBJECT;
            case ClientRings::Wait::kHungUp:
                return kConnectionLost;
            case ClientRings::Wait::kTimedOut:
                return TIMED_OUT;
            case ClientRings::Wait::kBroken:
                return FAILED_TRANSACTION;
        }
    }
    int err = 0;
    const MessageReader::Result r = c.reader.readMessage(c.fd.get(), &err, bound, restWithinMs);
    if (r != MessageReader::Result::kComplete) return readFailure(r, err);
    out->header = c.reader.header();
    out->payload = c.reader.payload();
    out->length = c.reader.length();
    out->descriptorsBad = c.reader.descriptorsBad();
    out->fds = c.reader.takeFds();
    return OK;
}

bool isClosingNotice(const WireHeader& h) { return h.kind == static_cast<uint16_t>(MessageKind::kClosing); }

// The connection was found closed: an endpoint that evicted it, or refused it at its cap,
// says so in a notice that comes before the hang-up, or soon after a send fails (`afterSend`:
// waited for then, within the message deadline). A close with our message unread reports a
// reset first and leaves what it had sent to read after it.
status_t closingOrLost(ClientConnection& c, const Deadline& deadline, bool afterSend) {
    if (c.rings != nullptr) return kConnectionLost;  // connections in the mode are never evicted
    int err = 0;
    MessageReader::Result r = MessageReader::Result::kClosed;
    if (afterSend) {
        const Deadline bound = deadline.min(Deadline::after(currentMessageDeadlineMs()));
        r = c.reader.readMessage(c.fd.get(), &err, bound, currentMessageDeadlineMs());
    }
    if (r == MessageReader::Result::kClosed) r = c.reader.readPacket(c.fd.get(), MSG_DONTWAIT, &err);
    if (r != MessageReader::Result::kComplete) return kConnectionLost;
    c.reader.takeFds();
    return isClosingNotice(c.reader.header()) ? kConnectionClosing : kConnectionLost;
}

status_t exchange(ClientConnection& c, const WireHeader& request, const Deadline& deadline, const int* fds = nullptr,
                  size_t fdCount = 0) {
    if (status_t st = sendOn(c, request, nullptr, 0, fds, fdCount, deadline); st != OK) {  // no payload
        return st == kConnectionLost ? closingOrLost(c, deadline, true) : st;
    }
    Received r;
    if (status_t st = receiveOn(c, deadline, 0, &r); st != OK) {
        return st == kConnectionLost ? closingOrLost(c, deadline, false) : st;
    }
    if (isClosingNotice(r.header)) return kConnectionClosing;
    if (r.header.kind != static_cast<uint16_t>(MessageKind::kHelloAck)) return FAILED_TRANSACTION;
    if (r.header.incarnation != request.incarnation) {
        return misnumbered(c.fd.get(), request.incarnation, r.header.incarnation);
    }
    // A peer's status is never taken for the notice.
    return r.header.status == kConnectionClosing ? FAILED_TRANSACTION : r.header.status;
}

// connect() honours the send timeout while the listener's backlog is full; a non-blocking
// connect would fail at once instead of waiting. false once the deadline has passed.
bool setSendTimeout(int fd, const Deadline& deadline) {
    timeval tv{};
    if (deadline.bounded()) {
        const int ms = deadline.pollTimeoutMs();
        if (ms <= 0) return false;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return true;
}

}  // namespace

status_t statusFromErrno(int err) {
    // No errno proves the peer dead: only its death watch does (see lost()).
    switch (err) {
        case EAGAIN:
        case ETIMEDOUT:
            return TIMED_OUT;
        case ENOMEM:
        case ENOBUFS:
        case EMFILE:
        case ENFILE:
            return NO_MEMORY;
        default:
            return FAILED_TRANSACTION;
    }
}

status_t openConnection(const EndpointAddress& address, uint64_t objectId, std::unique_ptr<ClientConnection>* out,
                        const Deadline& deadline, bool deathWatch) {
    sockaddr_un addr{};
    if (address.path.empty() || address.path.size() >= sizeof(addr.sun_path)) return BAD_VALUE;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, address.path.c_str(), address.path.size() + 1);

    const int raw = socketSys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (raw < 0) return statusFromErrno(errno);
    auto c = std::make_unique<ClientConnection>();
    c->fd = TrackedFd(raw);
    if (deadline.bounded() && !setSendTimeout(raw, deadline)) return TIMED_OUT;
    if (socketSys().connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ECONNREFUSED) return NAME_NOT_FOUND;  // nobody listens there
        return err == EAGAIN ? TIMED_OUT : statusFromErrno(err);
    }
    if (deadline.bounded()) setSendTimeout(raw, Deadline());  // later calls decide their own bound
    WireHeader hello{};
    hello.kind = static_cast<uint16_t>(MessageKind::kHello);
    hello.incarnation = address.incarnation;  // also the number the answer echoes
    hello.objectId = objectId;
    if (deathWatch) hello.flags = kHelloDeathWatch;
    if (status_t st = exchange(*c, hello, deadline); st != OK) return st;
    *out = std::move(c);
    return OK;
}

std::shared_ptr<RemoteEndpoint> RemoteEndpoint::connect(const EndpointAddress& address, uint64_t objectId,
                                                        const Deadline& deadline, status_t* status) {
    *status = NAME_NOT_FOUND;
    if (objectId == 0) return nullptr;

    RemoteTable& t = remotes();
    const std::string key = keyOf(address);
    std::shared_ptr<RemoteEndpoint> ep;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.endpoints.find(key);
        if (it != t.endpoints.end()) ep = it->second.lock();
    }
    if (ep != nullptr && !ep->isDead()) {
        const status_t st = ep->probe(objectId, deadline);
        if (st == OK) {
            *status = OK;
            return ep;
        }
        // A peer found dead meanwhile is looked up afresh below; anything else ends the lookup.
        if (st != android::DEAD_OBJECT) {
            *status = st;
            return nullptr;
        }
    }
    // ep (dead, or none) is dropped here, outside the table lock: its destructor takes it.
    ep.reset();

    std::unique_ptr<ClientConnection> first;
    if (status_t st = openConnection(address, objectId, &first, deadline, /*deathWatch=*/true); st != OK) {
        // Closed in the handshake: at its connection cap, or dying; not known to be absent.
        *status = (st == kConnectionLost || st == kConnectionClosing) ? FAILED_TRANSACTION : st;
        return nullptr;
    }
    auto fresh = std::make_shared<RemoteEndpoint>(address, forkGeneration());
    if (!fresh->startWatch(std::move(first))) {
        *status = android::NO_MEMORY;
        return nullptr;
    }

    std::shared_ptr<RemoteEndpoint> previous;  // dropped after the lock
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        std::weak_ptr<RemoteEndpoint>& slot = t.endpoints[key];
        previous = slot.lock();
        if (previous != nullptr && !previous->isDead()) {
            std::swap(previous, fresh);  // another thread connected first: use its endpoint
        } else {
            slot = fresh;
        }
    }
    *status = OK;
    return fresh;
}

RemoteEndpoint::RemoteEndpoint(EndpointAddress address, uint64_t generation)
    : mAddress(std::move(address)),
      mGeneration(generation),
      mSerial(gNextSerial.fetch_add(1)),
      mObjects(upcalls().makeRemoteObjects()) {}

RemoteEndpoint::~RemoteEndpoint() {
    // An endpoint inherited through fork touches nothing: its locks and descriptors are the parent's.
    if (isInherited()) {
        new auto(std::move(mSlots));
        return;
    }
    // Connections still kept by threads close now, not at those threads' next call or exit.
    for (const std::shared_ptr<ThreadSlot>& s : mSlots) delete s->connection.exchange(nullptr);
    if (const uint64_t token = mWatchToken.exchange(0)) Looper::instance().remove(token, mWatchFd);
    RemoteTable& t = remotes();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.endpoints.find(keyOf(mAddress));
    if (it != t.endpoints.end() && it->second.expired()) t.endpoints.erase(it);
}

bool RemoteEndpoint::startWatch(std::unique_ptr<ClientConnection> connection) {
    const int fd = connection->fd.get();
    auto watch = std::make_shared<Watch>(std::move(connection), weak_from_this());
    mWatchFd = fd;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mWatch = watch;
    }
    const uint64_t token = Looper::instance().add(fd, std::move(watch), EPOLLIN | EPOLLRDHUP);
    if (token == 0) return false;
    mWatchToken.store(token);
    // A hang-up that came first found no token to remove: the watch goes with this endpoint.
    // Somebody must be reading the watch: a binder thread, started here if no pool runs.
    return Looper::instance().ensureThreads(1);
}

bool RemoteEndpoint::isDead() const { return mDead.load(std::memory_order_acquire) || isInherited(); }

bool RemoteEndpoint::isInherited() const { return mGeneration != forkGeneration(); }

status_t RemoteEndpoint::probe(uint64_t objectId, const Deadline& deadline) {
    for (bool fresh = false;; fresh = true) {
        std::unique_ptr<ClientConnection> c;
        status_t st = acquire(&c, deadline, fresh);
        if (st == OK) {
            WireHeader request{};
            request.kind = static_cast<uint16_t>(MessageKind::kProbe);
            request.objectId = objectId;
            request.incarnation = c->nextNumber++;
            st = exchange(*c, request, deadline);
            if (st == OK || st == NAME_NOT_FOUND) release(std::move(c));
        }
        // Evicted before it was read: asked again, once, on a new connection.
        if (st == kConnectionClosing) {
            if (!fresh) continue;
            return FAILED_TRANSACTION;
        }
        return st == kConnectionLost ? lost(deadline) : st;
    }
}

ThreadSlot* RemoteEndpoint::threadSlot(bool make) {
    ThreadSlots& mine = threadSlots();
    mine.forkCheck();
    for (const std::shared_ptr<ThreadSlot>& s : mine.slots) {
        if (s->serial == mSerial) return s.get();
    }
    if (!make) return nullptr;
    // Slots of endpoints gone since are dropped as a new one is made.
    mine.slots.erase(std::remove_if(mine.slots.begin(), mine.slots.end(),
                                    [](const auto& s) { return s->endpoint.expired(); }),
                     mine.slots.end());
    auto slot = std::make_shared<ThreadSlot>();
    slot->endpoint = weak_from_this();
    slot->serial = mSerial;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSlots.push_back(slot);
    }
    mine.slots.push_back(slot);
    return slot.get();
}

void RemoteEndpoint::leaveSlot(const std::shared_ptr<ThreadSlot>& slot) {
    std::unique_ptr<ClientConnection> kept(slot->connection.exchange(nullptr));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSlots.erase(std::remove(mSlots.begin(), mSlots.end(), slot), mSlots.end());
    }
    if (slot->counted) mThreadKept.fetch_sub(1);
    slot->counted = false;
    // Straight to the pool: the ending thread's slots are being destroyed, not to be refilled.
    if (kept != nullptr && !isDead()) releaseToPool(std::move(kept));
}

status_t RemoteEndpoint::acquire(std::unique_ptr<ClientConnection>* out, const Deadline& deadline, bool fresh) {
    if (isDead()) return DEAD_OBJECT;
    if (!fresh) {
        // The thread's own first: no lock, and the serving thread parked on it is waiting for us.
        if (ThreadSlot* slot = threadSlot(false)) {
            if (ClientConnection* c = slot->connection.exchange(nullptr, std::memory_order_acquire)) {
                out->reset(c);
                return OK;
            }
        }
    }
    if (!fresh) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mIdle.empty()) {
            auto own = std::find_if(mIdle.rbegin(), mIdle.rend(),
                                    [me = callerTag()](const auto& c) { return c->lastCaller == me; });
            if (own != mIdle.rend()) std::iter_swap(own, mIdle.rbegin());
            *out = std::move(mIdle.back());
            mIdle.pop_back();
            return OK;
        }
    }
    status_t st = openConnection(mAddress, 0, out, deadline);
    if (st == OK) st = offerRings(**out, deadline);
    // Refused or closed: dead only if the watch says so (nobody listening at our endpoint's
    // path is another incarnation's matter, NAME_NOT_FOUND, or a dying peer's).
    if (st == kConnectionLost || st == NAME_NOT_FOUND) return lost(deadline);
    return st;
}

status_t RemoteEndpoint::offerRings(ClientConnection& c, const Deadline& deadline) {
    if (!settings().lowLatency) return OK;
    std::shared_ptr<ClientRings> rings;
    UniqueFd memfd;
    if (ClientRings::create(&rings, &memfd) != 0) return OK;  // no memory for it: a plain connection
    WireHeader setup{};
    setup.kind = static_cast<uint16_t>(MessageKind::kRingSetup);
    setup.incarnation = c.nextNumber++;
    const int fd = memfd.get();
    const status_t st = exchange(c, setup, deadline, &fd, 1);
    if (st != OK) {
        // A server without the mode (or unable to map it) says no; a failed exchange fails the call.
        return (st == android::INVALID_OPERATION || st == BAD_VALUE) ? OK : st;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRings.erase(std::remove_if(mRings.begin(), mRings.end(), [](const auto& w) { return w.expired(); }),
                     mRings.end());
        mRings.push_back(rings);
    }
    c.rings = std::move(rings);
    // The watch may have hung up before the rings were listed.
    if (isDead()) c.rings->markDead();
    return OK;
}

status_t RemoteEndpoint::lost(const Deadline& deadline) {
    if (isDead()) return DEAD_OBJECT;  // before the lock: an inherited one may be held for ever
    std::shared_ptr<EventHandler> watch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        watch = mWatch;  // keeps mWatchFd open while it is polled
    }
    if (isDead() || watch == nullptr) return DEAD_OBJECT;
    // A dying process closes its sockets one by one: the watch may hang up a moment later.
    const Deadline grace = Deadline::after(clientDeadlines().hangUpGraceMs).min(deadline);
    // The watch carries nothing, so anything on it (hang-up or data) is the peer's end.
    if (waitReady(mWatchFd, POLLIN | POLLRDHUP, grace) == 0) return DEAD_OBJECT;
    return isDead() ? DEAD_OBJECT : FAILED_TRANSACTION;
}

void RemoteEndpoint::release(std::unique_ptr<ClientConnection> connection) {
    if (isDead()) return;
    // Kept by the thread while the endpoint's bound allows: a thread that keeps one counts
    // once, however many calls it makes.
    if (ThreadSlot* slot = threadSlot(true)) {
        if (!slot->counted) {
            if (mThreadKept.fetch_add(1) < kMaxIdleConnections) {
                slot->counted = true;
            } else {
                mThreadKept.fetch_sub(1);
            }
        }
        // (Full only after a nested call on this thread: then the pool takes this one.)
        ClientConnection* empty = nullptr;
        if (slot->counted && slot->connection.compare_exchange_strong(empty, connection.get(), std::memory_order_release)) {
            (void)connection.release();
            // A death that swept the slots before this store: taken back and closed here.
            if (isDead()) delete slot->connection.exchange(nullptr);
            return;
        }
    }
    releaseToPool(std::move(connection));
}

void RemoteEndpoint::releaseToPool(std::unique_ptr<ClientConnection> connection) {
    connection->lastCaller = callerTag();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mIdle.size() < kMaxIdleConnections) mIdle.push_back(std::move(connection));
    // else: closed as it goes out of scope, after the lock (a close never takes it)
}

void RemoteEndpoint::onHangUp() {
    if (mDead.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::unique_ptr<ClientConnection>> idle;
    std::vector<std::shared_ptr<ClientRings>> rings;
    std::shared_ptr<EventHandler> watch;  // closed after the lock, once the looper lets go too
    {
        std::lock_guard<std::mutex> lock(mMutex);
        idle.swap(mIdle);
        watch.swap(mWatch);
        // Kept by threads: closed now, whether or not those threads call again.
        for (const std::shared_ptr<ThreadSlot>& s : mSlots) {
            if (ClientConnection* c = s->connection.exchange(nullptr)) idle.emplace_back(c);
        }
        for (const std::weak_ptr<ClientRings>& w : mRings) {
            if (std::shared_ptr<ClientRings> r = w.lock()) rings.push_back(std::move(r));
        }
        mRings.clear();
    }
    // A caller asleep on its reply futex returns DEAD_OBJECT now, not at its next slice.
    for (const std::shared_ptr<ClientRings>& r : rings) r->markDead();
    rings.clear();
    idle.clear();
    if (const uint64_t token = mWatchToken.exchange(0)) Looper::instance().remove(token, mWatchFd);
    upcalls().peerDied(*this);
    // The library's proxies may be the last references to this endpoint: the caller (the
    // watch) holds us alive until we return.
}

namespace {

// One attempt of a transaction; kConnectionClosing when it was not read and may be sent again.
status_t sendAndReceive(RemoteEndpoint& endpoint, bool fresh, uint64_t objectId, uint32_t code, uint32_t flags,
                        const iovec* pieces, size_t pieceCount, const int* fds, size_t fdCount, ReplyReader reader,
                        void* context, const Deadline& deadline, int32_t traceFlow) {
    std::unique_ptr<ClientConnection> c;
    if (status_t st = endpoint.acquire(&c, deadline, fresh); st != OK) return st;

    // Any failure below drops the connection (c goes out of scope): its state is unknown.
    WireHeader request{};
    request.kind = static_cast<uint16_t>(MessageKind::kTransaction);
    request.code = code;
    request.flags = flags;
    request.objectId = objectId;
    request.incarnation = c->nextNumber++;
    request.status = traceFlow;
    if (status_t st = sendOn(*c, request, pieces, pieceCount, fds, fdCount, deadline); st != OK) {
        if (st == kConnectionLost) {
            // A packet goes whole or not at all: a request of one packet whose send failed was
            // not read, whatever closed its connection. (Through the rings it may have been.)
            size_t length = 0;
            for (size_t i = 0; i < pieceCount; ++i) length += pieces[i].iov_len;
            if (c->rings == nullptr && length <= kMaxPacketBytes - sizeof(WireHeader)) return kConnectionClosing;
            st = closingOrLost(*c, deadline, true);
        }
        return st == kConnectionLost ? endpoint.lost(deadline) : st;
    }
    if ((flags & kOneWayFlag) != 0) {
        endpoint.release(std::move(c));
        return OK;
    }

    Received r;
    if (status_t st = receiveOn(*c, deadline, currentMessageDeadlineMs(), &r); st != OK) {
        // (A notice before the hang-up would have been read as the answer.)
        return st == kConnectionLost ? endpoint.lost(deadline) : st;
    }
    if (isClosingNotice(r.header)) return kConnectionClosing;
    if (r.header.incarnation != request.incarnation) {
        return misnumbered(c->fd.get(), request.incarnation, r.header.incarnation);
    }
    status_t result;
    if (r.header.kind == static_cast<uint16_t>(MessageKind::kErrorReply)) {
        result = r.header.status == OK ? android::UNKNOWN_ERROR : r.header.status;  // an error reply is never success
    } else if (r.header.kind != static_cast<uint16_t>(MessageKind::kReply)) {
        return FAILED_TRANSACTION;
    } else {
        result = reader(context, r.payload, r.length, std::move(r.fds), r.descriptorsBad);
    }
    endpoint.release(std::move(c));
    return result;
}

}  // namespace

status_t transactRemote(RemoteEndpoint& endpoint, uint64_t objectId, uint32_t code, uint32_t flags,
                        const iovec* pieces, size_t pieceCount, const int* fds, size_t fdCount, ReplyReader reader,
                        void* context) {
    // Unset, the call waits for ever (as on the device) and makes only the plain blocking calls.
    const int64_t timeoutMs = currentCallTimeoutMs();
    const Deadline deadline = timeoutMs > 0 ? Deadline::after(timeoutMs) : Deadline();
    // A request that meets the closing notice of an evicted connection, or whose send failed
    // before any of it went, was never read: it goes once more, on a new connection, so an
    // eviction neither fails a call nor runs it twice.
    const int32_t traceFlow = trace_detail::startCallFlow();  // one flow, whichever attempt is served
    for (bool fresh = false;; fresh = true) {
        const status_t st = sendAndReceive(endpoint, fresh, objectId, code, flags, pieces, pieceCount, fds,
                                           fdCount, reader, context, deadline, traceFlow);
        if (st != kConnectionClosing) return st;
        if (fresh) return FAILED_TRANSACTION;
    }
}

bool isRemoteDead(const RemoteEndpoint& endpoint) { return endpoint.isDead(); }

bool isRemoteInherited(const RemoteEndpoint& endpoint) { return endpoint.isInherited(); }

std::shared_ptr<RemoteEndpoint> connectRemote(const EndpointAddress& address, uint64_t objectId,
                                              std::chrono::steady_clock::time_point deadline, status_t* status) {
    return RemoteEndpoint::connect(address, objectId, Deadline(deadline), status);
}

RemoteObjects& remoteObjects(RemoteEndpoint& endpoint) { return endpoint.objects(); }

}  // namespace transport
}  // namespace hwhost
