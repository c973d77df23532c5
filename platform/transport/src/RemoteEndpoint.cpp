// Connections to other processes' endpoints: the handshake, the pool of idle connections,
// and the watched connection whose hang-up is the peer's death notice.
#include "RemoteEndpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <hwhost/ClientDeadlines.h>
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>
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
using android::sp;
using android::status_t;
using android::TIMED_OUT;
using android::hardware::BpHwBinder;
using android::hardware::IBinder;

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
    fprintf(stderr,
            "hwbinder: dropping a connection to pid %d: an answer names request %" PRIu64 ", not %" PRIu64 "%s\n",
            peer.pid, got, expected, got == 0 ? " (a runtime that does not number its answers?)" : "");
    return FAILED_TRANSACTION;
}

status_t exchange(ClientConnection& c, const WireHeader& request, const Deadline& deadline) {
    if (int err = sendMessage(c.fd.get(), request, nullptr, 0, nullptr, 0, deadline)) return sendFailure(err);
    int err = 0;
    const MessageReader::Result r = c.reader.readMessage(c.fd.get(), &err, deadline);
    if (r != MessageReader::Result::kComplete) return readFailure(r, err);
    c.reader.takeFds();
    const WireHeader& h = c.reader.header();
    if (h.kind != static_cast<uint16_t>(MessageKind::kHelloAck)) return FAILED_TRANSACTION;
    if (h.incarnation != request.incarnation) return misnumbered(c.fd.get(), request.incarnation, h.incarnation);
    return h.status;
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
                        const Deadline& deadline) {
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
    if (status_t st = exchange(*c, hello, deadline); st != OK) return st;
    *out = std::move(c);
    return OK;
}

sp<IBinder> RemoteEndpoint::connect(const EndpointAddress& address, uint64_t objectId, const Deadline& deadline,
                                    status_t* status) {
    *status = NAME_NOT_FOUND;
    if (objectId == 0) return nullptr;
    if (isLocalEndpoint(address)) {
        sp<IBinder> local = findExport(objectId);
        if (local != nullptr) *status = OK;
        return local;
    }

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
            return ep->proxyFor(objectId);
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
    if (status_t st = openConnection(address, objectId, &first, deadline); st != OK) {
        // Closed in the handshake: at its connection cap, or dying; not known to be absent.
        *status = st == kConnectionLost ? FAILED_TRANSACTION : st;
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
    return fresh->proxyFor(objectId);
}

RemoteEndpoint::RemoteEndpoint(EndpointAddress address, uint64_t generation)
    : mAddress(std::move(address)), mGeneration(generation) {}

RemoteEndpoint::~RemoteEndpoint() {
    // An endpoint inherited through fork touches nothing: its locks and descriptors are the parent's.
    if (mGeneration != forkGeneration()) return;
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

bool RemoteEndpoint::isDead() const {
    return mDead.load(std::memory_order_acquire) || mGeneration != forkGeneration();
}

status_t RemoteEndpoint::probe(uint64_t objectId, const Deadline& deadline) {
    std::unique_ptr<ClientConnection> c;
    if (status_t st = acquire(&c, deadline); st != OK) return st;
    WireHeader request{};
    request.kind = static_cast<uint16_t>(MessageKind::kProbe);
    request.objectId = objectId;
    request.incarnation = c->nextNumber++;
    const status_t st = exchange(*c, request, deadline);
    if (st == OK || st == NAME_NOT_FOUND) release(std::move(c));
    return st == kConnectionLost ? lost(deadline) : st;
}

sp<BpHwBinder> RemoteEndpoint::proxyFor(uint64_t objectId) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mProxies.find(objectId);
    if (it != mProxies.end()) {
        if (sp<BpHwBinder> existing = it->second.second.promote()) return existing;
    }
    sp<BpHwBinder> proxy = new BpHwBinder(shared_from_this(), objectId);
    mProxies[objectId] = {proxy.get(), proxy};
    return proxy;
}

void RemoteEndpoint::forget(uint64_t objectId, BpHwBinder* proxy) {
    if (mGeneration != forkGeneration()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mProxies.find(objectId);
    // A newer proxy of the same object may have taken the slot while this one was dying.
    if (it != mProxies.end() && it->second.first == proxy) mProxies.erase(it);
}

status_t RemoteEndpoint::acquire(std::unique_ptr<ClientConnection>* out, const Deadline& deadline) {
    if (isDead()) return DEAD_OBJECT;
    {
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
    const status_t st = openConnection(mAddress, 0, out, deadline);
    // Refused or closed: dead only if the watch says so (nobody listening at our endpoint's
    // path is another incarnation's matter, NAME_NOT_FOUND, or a dying peer's).
    if (st == kConnectionLost || st == NAME_NOT_FOUND) return lost(deadline);
    return st;
}

status_t RemoteEndpoint::lost(const Deadline& deadline) {
    std::shared_ptr<EventHandler> watch;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        watch = mWatch;  // keeps mWatchFd open while it is polled
    }
    if (isDead() || watch == nullptr) return DEAD_OBJECT;
    // A dying process closes its sockets one by one: the watch may hang up a moment later.
    const Deadline grace = Deadline::after(clientDeadlines().hangUpGraceMs).min(deadline);
    for (;;) {
        pollfd p{mWatchFd, POLLIN | POLLRDHUP, 0};
        const int n = ::poll(&p, 1, grace.pollTimeoutMs());
        // The watch carries nothing, so anything on it (hang-up or data) is the peer's end.
        if (n > 0) return DEAD_OBJECT;
        if (n == 0 || errno != EINTR) break;
    }
    return isDead() ? DEAD_OBJECT : FAILED_TRANSACTION;
}

void RemoteEndpoint::release(std::unique_ptr<ClientConnection> connection) {
    if (isDead()) return;
    connection->lastCaller = callerTag();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mIdle.size() < kMaxIdleConnections) mIdle.push_back(std::move(connection));
    // else: closed as it goes out of scope, after the lock (a close never takes it)
}

void RemoteEndpoint::onHangUp() {
    if (mDead.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<std::unique_ptr<ClientConnection>> idle;
    std::vector<sp<BpHwBinder>> proxies;
    std::shared_ptr<EventHandler> watch;  // closed after the lock, once the looper lets go too
    {
        std::lock_guard<std::mutex> lock(mMutex);
        idle.swap(mIdle);
        watch.swap(mWatch);
        for (auto& [id, entry] : mProxies) {
            if (sp<BpHwBinder> p = entry.second.promote()) proxies.push_back(std::move(p));
        }
    }
    idle.clear();
    if (const uint64_t token = mWatchToken.exchange(0)) Looper::instance().remove(token, mWatchFd);
    for (const sp<BpHwBinder>& p : proxies) p->sendObituary();
    // The proxies may be the last references to this endpoint: they go after we return
    // from here, and the caller (the watch) holds us alive until then.
}

status_t transactRemote(RemoteEndpoint& endpoint, uint64_t objectId, uint32_t code, uint32_t flags,
                        const iovec* pieces, size_t pieceCount, const int* fds, size_t fdCount, ReplyReader reader,
                        void* context) {
    // Unset, the call waits for ever (as on the device) and makes only the plain blocking calls.
    const int64_t timeoutMs = currentCallTimeoutMs();
    const Deadline deadline = timeoutMs > 0 ? Deadline::after(timeoutMs) : Deadline();
    std::unique_ptr<ClientConnection> c;
    if (status_t st = endpoint.acquire(&c, deadline); st != OK) return st;

    // Any failure below drops the connection (c goes out of scope): its state is unknown.
    WireHeader request{};
    request.kind = static_cast<uint16_t>(MessageKind::kTransaction);
    request.code = code;
    request.flags = flags;
    request.objectId = objectId;
    request.incarnation = c->nextNumber++;
    if (int err = sendMessagePieces(c->fd.get(), request, pieces, pieceCount, fds, fdCount, deadline)) {
        const status_t st = sendFailure(err);
        return st == kConnectionLost ? endpoint.lost(deadline) : st;
    }
    if ((flags & IBinder::FLAG_ONEWAY) != 0) {
        endpoint.release(std::move(c));
        return OK;
    }

    int err = 0;
    const MessageReader::Result r =
        c->reader.readMessage(c->fd.get(), &err, deadline, clientDeadlines().replyDeadlineMs);
    if (r != MessageReader::Result::kComplete) {
        const status_t st = readFailure(r, err);
        return st == kConnectionLost ? endpoint.lost(deadline) : st;
    }
    const WireHeader& h = c->reader.header();
    if (h.incarnation != request.incarnation) {
        c->reader.takeFds();
        return misnumbered(c->fd.get(), request.incarnation, h.incarnation);
    }
    status_t result;
    if (h.kind == static_cast<uint16_t>(MessageKind::kErrorReply)) {
        c->reader.takeFds();
        result = h.status == OK ? android::UNKNOWN_ERROR : h.status;  // an error reply is never success
    } else if (h.kind != static_cast<uint16_t>(MessageKind::kReply)) {
        return FAILED_TRANSACTION;
    } else {
        const bool descriptorsBad = c->reader.descriptorsBad();
        result = reader(context, c->reader.payload(), c->reader.length(), c->reader.takeFds(), descriptorsBad);
    }
    endpoint.release(std::move(c));
    return result;
}

bool isRemoteDead(const RemoteEndpoint& endpoint) { return endpoint.isDead(); }

void forgetProxy(RemoteEndpoint& endpoint, uint64_t objectId, BpHwBinder* proxy) { endpoint.forget(objectId, proxy); }

}  // namespace transport

android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address, uint64_t objectId) {
    android::status_t status = android::OK;
    return transport::RemoteEndpoint::connect(
        address, objectId, transport::Deadline::after(clientDeadlines().tryLookupMs), &status);
}

android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address, uint64_t objectId,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      android::status_t* status) {
    return transport::RemoteEndpoint::connect(address, objectId, transport::Deadline(deadline), status);
}

}  // namespace hwhost
