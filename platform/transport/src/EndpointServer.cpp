// This process's endpoints: the listening socket per runtime directory with its peer check and
// caps at accept, and the making of the endpoint.
#include "EndpointServer.h"

#include <fcntl.h>
#include <log/log.h>
#include <sys/epoll.h>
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
#include <utility>
#include <vector>

#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/TransportLimits.h>
#include <hwhost/TransportWire.h>

#include "Looper.h"
#include "ServerConnection.h"
#include "ServerState.h"
#include "TransportFd.h"

namespace hwhost {
namespace transport {

using android::BAD_VALUE;
using android::OK;
using android::PERMISSION_DENIED;
using android::status_t;
using serving::Endpoint;
using serving::server;
using serving::ServerConnection;
using serving::ServerState;
using serving::Sweeper;
using serving::evictIdleConnectionLocked;
using serving::sendCapNotice;

namespace {

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107

bool peerAllowed(uid_t uid) {
    if (uid == geteuid()) return true;
    const std::vector<uid_t> allowed = settings().allowUids;
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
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
                if (!mFailing.exchange(true)) __android_log_print(ANDROID_LOG_WARN, "hwbinder", "accept failed: %s", strerror(err));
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
        if (fd >= 0) __android_log_print(ANDROID_LOG_WARN, "hwbinder", "out of descriptors: closed a new connection");
        if (reserve < 0) return -1;
        return noneWaiting ? 0 : (fd >= 0 ? 1 : -1);
    }

    void admit(TrackedFd fd) {
        ucred peer{};
        socklen_t len = sizeof(peer);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
        // Only our own user, or one the settings name, may call our binders.
        if (!peerAllowed(peer.uid)) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder",
                    "refused a connection from uid %u (pid %d): this process (uid %u) admits only "
                    "the uids its HWBINDER_ALLOW_UIDS names",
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
            if (s.admissionClosed) return;  // closed here, outside the lock
            const auto known = s.connectionsPerPeer.find(peer.pid);
            const size_t ofPeer = known != s.connectionsPerPeer.end() ? known->second : 0;
            const bool peerCapped = ofPeer >= limits.maxConnectionsPerPeer;
            // At the total cap an idle connection of the peer holding the most makes room.
            const bool under = s.connections.size() - s.evicted < limits.maxConnections;
            const pid_t evicted = peerCapped || under ? 0 : evictIdleConnectionLocked();
            if (evicted != 0 && !mEvicting.exchange(true)) {
                __android_log_print(ANDROID_LOG_WARN, "hwbinder", "at its connection cap (%zu): evicted an idle connection of pid %d "
                        "for a new one (further evictions unreported until below the cap)",
                        limits.maxConnections, evicted);
            }
            if (under) mEvicting.store(false);
            if (!peerCapped && (under || evicted != 0)) {
                connection->setSequence(s.nextSequence++);
                s.connections.insert(connection.get());
                ++s.connectionsPerPeer[peer.pid];
                if (peer.pid != getpid()) ++s.peersAdmitted;
                admitted = true;
                mCapped.store(false);
            } else {
                const size_t cap = peerCapped ? limits.maxConnectionsPerPeer : limits.maxConnections;
                sendCapNotice(raw, cap);
                if (!mCapped.exchange(true)) {
                    __android_log_print(ANDROID_LOG_WARN, "hwbinder", "refused a connection from pid %d: at its connection cap (%zu%s): "
                            "%zu served, %zu of them its%s", peer.pid, cap, peerCapped ? " per peer" : "",
                            s.connections.size() - s.evicted, ofPeer, peerCapped ? "" : ", none idle to evict");
                }
            }
        }
        // Refused: closed here, outside the lock its destructor takes.
        if (!admitted) return;
        connection->startHandshakeDeadline(limits.messageDeadlineMs);
        if (Looper::instance().add(raw, std::move(connection), EPOLLIN | EPOLLRDHUP) == 0) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot watch a connection: %s", strerror(errno));
        }
    }

    TrackedFd mFd;
    const uint64_t mIncarnation;
    std::atomic<bool> mFailing{false};  // one message per run of failed accepts, not one each
    std::atomic<bool> mCapped{false};   // one message per run of refusals over a cap
    std::atomic<bool> mEvicting{false};  // and of evictions at it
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
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot create %s: %s", dir.c_str(), strerror(err));
        return -err;
    }
    struct stat st {};
    // A symlink or someone else's directory would let another user place or read our sockets.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0022) != 0) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "refusing endpoint directory %s: not a private directory of uid %u",
                dir.c_str(), geteuid());
        return PERMISSION_DENIED;
    }
    if ((st.st_mode & 07777) != mode && chmod(dir.c_str(), mode) != 0) return -errno;
    return OK;
}

// Opens and starts serving this process's endpoint under `runtimeDir`; state mutex held.
// The socket is bound in `<runtimeDir>/tmp/` and renamed into ep/ only once it listens, so a
// socket in ep/ whose process lives always has a listener: a prune that finds one refusing
// connections knows its process is gone, never merely starting.
status_t createEndpointLocked(const std::string& runtimeDir, Endpoint* out) {
    const bool shared = !settings().allowUids.empty();
    const std::string dir = runtimeDir + "/ep";
    if (status_t st = prepareEndpointDir(dir, shared); st != OK) return st;
    const std::string stagingDir = runtimeDir + "/tmp";
    if (status_t st = prepareEndpointDir(stagingDir, false); st != OK) return st;

    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t incarnation = randomIncarnation();
        if (incarnation == 0) return -errno;
        char name[64];
        snprintf(name, sizeof(name), "/%d-%016" PRIx64, getpid(), incarnation);
        const std::string path = dir + name;
        if (path.size() > kMaxSocketPath) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "endpoint path %s is %zu bytes, more than a socket path holds (%zu)",
                    path.c_str(), path.size(), kMaxSocketPath);
            return BAD_VALUE;
        }
        // One byte longer than `path` ("tmp" against "ep"): the staged name drops the last
        // hex digit so that every runtime directory that fits its endpoint fits this too.
        const std::string staged = stagingDir + std::string(name, strlen(name) - 1);
        const int raw = socketSys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (raw < 0) return -errno;
        TrackedFd fd(raw);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (errno == EADDRINUSE) continue;  // a stale socket of a dead process with our pid
            const int err = errno;  // fprintf may change errno
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot bind %s: %s", staged.c_str(), strerror(err));
            return -err;
        }
        // Admission is by credentials at accept; the mode only lets admitted users connect.
        if (chmod(staged.c_str(), shared ? 0666 : 0600) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
            const int err = errno;
            unlink(staged.c_str());
            return -err;
        }
        // Never over another socket: a stale one of a dead process with our pid and this
        // incarnation would otherwise be replaced unseen.
        if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            const int err = errno;
            unlink(staged.c_str());
            if (err == EEXIST) continue;
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot move endpoint %s to %s: %s", staged.c_str(), path.c_str(),
                    strerror(err));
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
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot remove endpoint %s: %s", ep.path.c_str(), strerror(errno));
        }
        // Dropping the listener closes the socket once a thread accepting on it is done.
        Looper::instance().remove(ep.listenerToken, ep.listenFd);
    }
}

namespace {

// Until the library installs its upcalls: no object is exported, and there is no proxy to tell.
class NoUpcalls final : public Upcalls {
public:
    bool isExported(uint64_t /*objectId*/) override { return false; }
    void dispatch(uint64_t /*objectId*/, TargetSlot& /*slot*/, IncomingTransaction& call, ReplySink& sink) override {
        call.fds.clear();
        if ((call.flags & kOneWayFlag) == 0) sink.sendError(android::DEAD_OBJECT);
    }
    void releaseTarget(void* /*target*/) override {}
    std::unique_ptr<RemoteObjects> makeRemoteObjects() override { return std::make_unique<RemoteObjects>(); }
    void peerDied(RemoteEndpoint& /*endpoint*/) override {}
};

std::atomic<Upcalls*> gUpcalls{nullptr};

}  // namespace

void installUpcalls(Upcalls* installed) { gUpcalls.store(installed, std::memory_order_release); }

Upcalls& upcalls() {
    static NoUpcalls none;
    Upcalls* installed = gUpcalls.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : none;
}

status_t listenAt(const std::string& runtimeDir, EndpointAddress* address) {
    if (address == nullptr || runtimeDir.empty()) return BAD_VALUE;
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto ep = s.endpoints.find(runtimeDir);
    if (ep == s.endpoints.end()) {
        Endpoint created;
        if (status_t st = createEndpointLocked(runtimeDir, &created); st != OK) return st;
        ep = s.endpoints.emplace(runtimeDir, created).first;
    }
    *address = EndpointAddress{ep->second.path, ep->second.incarnation};
    return OK;
}

void takeCachedTargets(uint64_t objectId, std::vector<void*>* out) {
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.connectionsMutex);
    for (ServerConnection* c : s.connections) c->takeTarget(objectId, out);
}

}  // namespace transport
}  // namespace hwhost
