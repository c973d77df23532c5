// A one-off look at an endpoint for lists and diagnostics: whether its process is there and
// answers for the incarnation an entry names, or why not.
#include <hwhost/TransportEndpoint.h>
#include <hwhost/SocketSys.h>
#include <hwhost/TransportWire.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Message.h"
#include "TransportFd.h"

namespace hwhost {
namespace {

// The endpoint's name ends in the incarnation it was bound with, so a closed handshake at a
// path that names the entry's incarnation is a refusal or a limit, never another incarnation.
bool pathNamesIncarnation(const std::string& path, uint64_t incarnation) {
    char hex[18];
    snprintf(hex, sizeof(hex), "-%016" PRIx64, incarnation);
    const size_t n = strlen(hex);
    return path.size() > n && path.compare(path.size() - n, n, hex) == 0;
}

}  // namespace

EndpointProbe probeEndpoint(const EndpointAddress& address, int timeoutMs) {
    using namespace transport;
    EndpointProbe probe;
    sockaddr_un addr{};
    if (address.path.empty() || address.path.size() >= sizeof(addr.sun_path)) {
        probe.state = EndpointState::kGone;
        return probe;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, address.path.c_str(), address.path.size() + 1);
    const int raw = socketSys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) {
        probe.error = errno;
        return probe;
    }
    TrackedFd fd(raw);
    if (socketSys().connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        probe.error = errno;
        // A socket file nobody listens on is what a killed process leaves behind.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR)
            probe.state = EndpointState::kGone;
        if (errno == EACCES || errno == EPERM) probe.state = EndpointState::kRefused;
        return probe;
    }
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (getsockopt(raw, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) {
        probe.peerPid = peer.pid;
        probe.peerUid = peer.uid;
    }
    WireHeader hello{};
    hello.kind = static_cast<uint16_t>(MessageKind::kHello);
    hello.incarnation = address.incarnation;
    // The peer may close at once, before our hello is even sent.
    const auto closedWithoutAnswer = [&] {
        if (probe.peerUid != geteuid()) {
            probe.state = EndpointState::kRefused;
        } else if (!pathNamesIncarnation(address.path, address.incarnation)) {
            probe.state = EndpointState::kOtherIncarnation;
        }
        return probe;
    };
    if (int err = sendMessage(raw, hello, nullptr, 0, nullptr, 0); err != 0) {
        probe.error = err;
        // Closed at once: a refusal at the cap leaves its notice to read first.
        if (err != EPIPE && err != ECONNRESET) return probe;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MessageReader reader;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return probe;
        pollfd p{raw, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return probe;
        int err = 0;
        switch (reader.readPacket(raw, MSG_DONTWAIT, &err)) {
            case MessageReader::Result::kNeedMore:
            case MessageReader::Result::kWouldBlock:
                continue;
            case MessageReader::Result::kComplete:
                reader.takeFds();
                if (reader.header().kind == static_cast<uint16_t>(MessageKind::kClosing)) {
                    probe.connectionCap = reader.header().code;  // a live endpoint at its cap
                    probe.error = 0;
                    return probe;
                }
                if (reader.header().kind == static_cast<uint16_t>(MessageKind::kHelloAck)) {
                    // The hello names no object, so "not found" can only mean that the process
                    // at this path is another incarnation, answering before it closes.
                    probe.state = reader.header().status == android::NAME_NOT_FOUND
                                      ? EndpointState::kOtherIncarnation
                                      : EndpointState::kLive;
                }
                return probe;
            case MessageReader::Result::kClosed: {
                // Closed with our hello unread reports a reset before the notice it sent.
                WireHeader notice{};
                if (::recv(raw, &notice, sizeof(notice), MSG_DONTWAIT) == sizeof(notice) &&
                    notice.magic == kWireMagic && notice.kind == static_cast<uint16_t>(MessageKind::kClosing)) {
                    probe.connectionCap = notice.code;
                    probe.error = 0;
                    return probe;
                }
                return closedWithoutAnswer();
            }
            case MessageReader::Result::kBroken:
                return probe;
            case MessageReader::Result::kError:
                probe.error = err;
                if (err == ECONNRESET || err == EPIPE) return closedWithoutAnswer();
                return probe;
        }
    }
}

}  // namespace hwhost
