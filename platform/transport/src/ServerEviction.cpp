// The connection cap yields to a new client: at the cap an idle connection of the peer process
// holding the most is evicted with a closing notice, so processes that hold idle connections
// (a forking client, or an attacker) cannot keep everyone else out for as long as they live.
#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <utility>
#include <vector>

#include <hwhost/TransportWire.h>

#include "ServerConnection.h"
#include "ServerState.h"

namespace hwhost {
namespace transport {
namespace serving {
namespace {

// After a look at the cap found nothing to evict, the next look waits this long: new
// connections meanwhile are refused at once.
constexpr int64_t kEvictionRetryNs = 1'000'000;  // 1 ms

// The notice is one header; a socket that cannot take it at once belongs to a peer that does
// not read, which then sees only the hang-up.
void sendNotice(int fd, uint32_t cap) {
    WireHeader h{};
    h.magic = kWireMagic;
    h.kind = static_cast<uint16_t>(MessageKind::kClosing);
    h.code = cap;
    (void)!::send(fd, &h, sizeof(h), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// True when the socket holds nothing unread.
bool nothingUnread(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool ServerConnection::tryEvict() {
    if (mUse.load() != kIdle || !nothingUnread(mFd.get())) return false;
    int idle = kIdle;
    if (!mUse.compare_exchange_strong(idle, kEvicted)) return false;
    // No thread has it now, and none reads anything sent from here on: the peer's sends fail.
    // The hang-up wakes a binder thread, which serves what came before and sends the notice;
    // the descriptor is closed only by that thread, as any other connection's.
    ::shutdown(mFd.get(), SHUT_RD);
    ServerState& s = server();
    auto it = s.connectionsPerPeer.find(mPeer.pid);
    if (it != s.connectionsPerPeer.end() && --it->second == 0) s.connectionsPerPeer.erase(it);
    ++s.evicted;
    return true;
}

void ServerConnection::markWatch() {
    ServerState& s = server();
    std::lock_guard<std::mutex> lock(s.connectionsMutex);
    if (s.connections.count(this) == 0) return;  // from before a fork
    mWatchMark = true;
    s.watches.emplace(std::make_pair(mPeer.pid, mIncarnation), this);  // a second mark is ignored
}

void ServerConnection::sendClosingNotice() { sendNotice(mFd.get(), 0); }

void ServerConnection::leaveLocked() {
    ServerState& s = server();
    if (s.connections.erase(this) == 0) return;  // never admitted, or from before a fork
    if (evicted()) {
        --s.evicted;
    } else {
        auto it = s.connectionsPerPeer.find(mPeer.pid);
        if (it != s.connectionsPerPeer.end() && --it->second == 0) s.connectionsPerPeer.erase(it);
    }
    auto watch = s.watches.find(std::make_pair(mPeer.pid, mIncarnation));
    if (watch == s.watches.end() || watch->second != this) return;
    // The peer's next marked connection, the oldest, is its watch now (two threads of a
    // client may each have opened one; the one it keeps may be the later).
    ServerConnection* next = nullptr;
    for (ServerConnection* c : s.connections) {
        if (c->mPeer.pid == mPeer.pid && c->mIncarnation == mIncarnation && c->mWatchMark && !c->evicted() &&
            (next == nullptr || c->mSequence < next->mSequence)) {
            next = c;
        }
    }
    if (next != nullptr) {
        watch->second = next;
    } else {
        s.watches.erase(watch);
    }
}

pid_t evictIdleConnectionLocked() {
    ServerState& s = server();
    // A flood of connections at a cap held by busy ones would otherwise pay a scan each.
    const int64_t now = nowNs();
    if (now < s.noEvictionUntilNs) return 0;
    std::unordered_map<pid_t, std::vector<ServerConnection*>> byPeer;
    for (ServerConnection* c : s.connections) {
        if (!c->evicted()) byPeer[c->peerPid()].push_back(c);
    }
    std::vector<std::pair<size_t, pid_t>> peers;
    peers.reserve(byPeer.size());
    for (const auto& [pid, own] : byPeer) peers.emplace_back(own.size(), pid);
    std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [n, pid] : peers) {
        std::vector<ServerConnection*>& own = byPeer[pid];
        std::sort(own.begin(), own.end(), [](auto* a, auto* b) { return a->sequence() > b->sequence(); });
        // Its watch is the one it marked; a peer that marked none (a runtime that predates the
        // mark) keeps its oldest, which is where such a runtime has its watch.
        std::vector<const ServerConnection*> kept;
        for (auto w = s.watches.lower_bound(std::make_pair(pid, uint64_t{0}));
             w != s.watches.end() && w->first.first == pid; ++w) {
            kept.push_back(w->second);
        }
        if (kept.empty()) kept.push_back(own.back());
        // The newest first: a pooled connection opened for a burst of calls goes before
        // the ones its process has kept for longer.
        for (ServerConnection* c : own) {
            if (std::find(kept.begin(), kept.end(), c) == kept.end() && c->tryEvict()) return pid;
        }
    }
    s.noEvictionUntilNs = now + kEvictionRetryNs;
    return 0;
}

void sendCapNotice(int fd, size_t cap) { sendNotice(fd, static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX))); }

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
