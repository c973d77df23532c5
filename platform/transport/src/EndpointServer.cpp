// The serving side of the socket transport: listening endpoints, the peer check at accept,
// the connection handshake, and the dispatch of incoming transactions to exported binders.
#include "EndpointServer.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <utility>
#include <vector>

#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>
#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportWire.h>

#include "LowLatency.h"
#include "Looper.h"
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
// A client that stops reading its reply must not hold a binder thread for ever.
constexpr int kReplySendTimeoutSeconds = 10;

struct Endpoint {
    std::string path;
    uint64_t incarnation = 0;
    uint64_t listenerToken = 0;  // the listening socket in the looper
    int listenFd = -1;           // owned by the listener
};

struct ServerState {
    std::mutex mutex;  // guards everything below
    std::map<std::string, Endpoint> endpoints;  // by runtime directory
    std::unordered_map<uint64_t, sp<BHwBinder>> exports;
    std::unordered_map<BHwBinder*, uint64_t> idsByBinder;
    uint64_t nextObjectId = 1;

    ServerState() {
        Looper::instance();  // made before our mutex is registered: see registerForkMutex
        registerForkMutex(&mutex);
        onForkChild([this] {
            // The parent's objects are left as they are (their destructors are user code,
            // not to be run inside fork); the child serves only what it exports itself.
            new auto(std::move(exports));
            exports.clear();
            idsByBinder.clear();
            endpoints.clear();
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

// One accepted connection: a handshake first, then transactions, one at a time. In the
// low-latency mode the requests come through the shared rings and the socket carries only
// doorbells and the messages that a marker in the ring announces.
class ServerConnection : public EventHandler, public ReplySink {
public:
    ServerConnection(TrackedFd fd, ucred peer, uint64_t incarnation)
        : mFd(std::move(fd)), mPeer(peer), mIncarnation(incarnation) {}

    int fd() const { return mFd.get(); }

    void onEvent(uint64_t token, uint32_t /*events*/) override {
        if (mRings != nullptr) {
            serveRings(token);
            return;
        }
        for (;;) {
            int err = 0;
            switch (mReader.readPacket(mFd.get(), MSG_DONTWAIT, &err)) {
                case MessageReader::Result::kNeedMore:
                    continue;
                case MessageReader::Result::kWouldBlock:
                    Looper::instance().rearm(token, mFd.get(), EPOLLIN | EPOLLRDHUP);
                    return;
                case MessageReader::Result::kComplete:
                    // Re-armed only after the whole message is handled and answered, so no
                    // other thread reads this connection meanwhile.
                    if (handleSocketMessage()) {
                        Looper::instance().rearm(token, mFd.get(), EPOLLIN | EPOLLRDHUP);
                    } else {
                        close(token);
                    }
                    return;
                case MessageReader::Result::kClosed:
                case MessageReader::Result::kBroken:
                case MessageReader::Result::kError:
                    close(token);
                    return;
            }
        }
    }

    void sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) override {
        WireHeader h{};
        h.kind = static_cast<uint16_t>(MessageKind::kReply);
        send(h, bytes, length, fds, fdCount);
    }

    void sendError(status_t status) override { sendStatus(MessageKind::kErrorReply, status); }

    void sendStatus(MessageKind kind, status_t status) {
        WireHeader h{};
        h.kind = static_cast<uint16_t>(kind);
        h.status = status;
        send(h, nullptr, 0, nullptr, 0);
    }

private:
    void send(const WireHeader& h, const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) {
        const int err = mRings != nullptr ? mRings->send(mFd.get(), h, bytes, length, fds, fdCount)
                                          : sendMessage(mFd.get(), h, bytes, length, fds, fdCount);
        if (err != 0) mFailed = true;
    }

    void close(uint64_t token) {
        if (mRings != nullptr) {
            // A caller asleep on the futex is woken to find its socket hung up.
            ::shutdown(mFd.get(), SHUT_RDWR);
            mRings->wakeClient();
        }
        Looper::instance().remove(token, mFd.get());
    }

    // The rings' loop: the thread that got this connection from epoll owns it while it
    // polls, and gives it back to epoll once it has been quiet for kServerPollNs.
    void serveRings(uint64_t token) {
        mRings->endSleep();
        bool readSocket = true;  // system calls only when the socket may hold something for us
        int64_t lastWork = monotonicNs();
        for (;;) {
            if (readSocket && !mSocketMessageReady) {
                int err = 0;
                switch (mReader.readPacket(mFd.get(), MSG_DONTWAIT, &err)) {
                    case MessageReader::Result::kNeedMore:
                        continue;
                    case MessageReader::Result::kComplete:
                        if (mReader.header().kind == static_cast<uint16_t>(MessageKind::kDoorbell)) {
                            mReader.takeFds();
                            continue;
                        }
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
                    // The announced message is still on its way; epoll tells when it comes.
                    Looper::instance().rearm(token, mFd.get(), EPOLLIN | EPOLLRDHUP);
                    return;
                }
                mAwaitingSocket = false;
                mSocketMessageReady = false;
                if (!handleSocketMessage()) return close(token);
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
            // Poll the shared ring alone, no system calls, for a while after the last call.
            bool more = false;
            while (!(more = mRings->hasData()) && monotonicNs() - lastWork < kServerPollNs) {
                for (int i = 0; i < 16; ++i) cpuRelax();
            }
            if (more) continue;
            if (!mRings->prepareSleep()) continue;
            Looper::instance().rearm(token, mFd.get(), EPOLLIN | EPOLLRDHUP);
            return;
        }
    }

    bool handleSocketMessage() {
        const WireHeader h = mReader.header();
        const bool descriptorsBad = mReader.descriptorsBad();
        return handleMessage(h, mReader.payload(), mReader.length(), mReader.takeFds(), descriptorsBad);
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
        return handleMessage(m.header, m.payload, m.length, {}, m.header.fdCount != 0);
    }

    // False when the connection must close.
    bool handleMessage(const WireHeader& h, const uint8_t* payload, size_t length, std::vector<UniqueFd> fds,
                       bool descriptorsBad) {
        switch (static_cast<MessageKind>(h.kind)) {
            case MessageKind::kHello:
                if (mGreeted) return false;
                // Another incarnation at a reused path: this endpoint must not answer for it.
                if (h.incarnation != mIncarnation) return false;
                mGreeted = true;
                sendStatus(MessageKind::kHelloAck, objectStatus(h.objectId));
                return !mFailed;
            case MessageKind::kProbe:
                if (!mGreeted) return false;
                sendStatus(MessageKind::kHelloAck, objectStatus(h.objectId));
                return !mFailed;
            case MessageKind::kRingSetup:
                if (!mGreeted || mRings != nullptr) return false;
                setUpRings(std::move(fds), descriptorsBad);
                return !mFailed;
            case MessageKind::kTransaction:
                if (!mGreeted) return false;
                dispatch(h, payload, length, std::move(fds), descriptorsBad);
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
                  bool descriptorsBad) {
        const bool oneway = (h.flags & IBinder::FLAG_ONEWAY) != 0;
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
    std::unique_ptr<ServerRings> mRings;  // set once the client's rings are accepted
    bool mAwaitingSocket = false;         // a marker was read: the next message is the socket's
    bool mSocketMessageReady = false;     // mReader holds a whole message not handled yet
};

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
        timeval timeout{kReplySendTimeoutSeconds, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        const int raw = fd.get();
        auto connection = std::make_shared<ServerConnection>(std::move(fd), peer, mIncarnation);
        if (Looper::instance().add(raw, std::move(connection), EPOLLIN | EPOLLRDHUP) == 0) {
            fprintf(stderr, "hwbinder: cannot watch a connection: %s\n", strerror(errno));
        }
    }

    TrackedFd mFd;
    const uint64_t mIncarnation;
    std::atomic<bool> mFailing{false};  // one message per run of failed accepts, not one each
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
