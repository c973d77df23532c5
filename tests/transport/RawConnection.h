// A hand-made client connection to an endpoint, for sending what a well-behaved client never would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <hwhost/ParcelWire.h>
#include <hwhost/TransportWire.h>

namespace transport_test {

class RawConnection {
public:
    explicit RawConnection(const std::string& path) {
        mFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        mConnected = connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawConnection() { close(mFd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return mConnected; }
    int fd() const { return mFd; }

    // One packet: the header (sent as given), then `payload`, with `fds` attached.
    bool sendPacket(const void* bytes, size_t len, const std::vector<int>& fds = {}) {
        iovec iov{const_cast<void*>(bytes), len};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * hwhost::kMaxFdsPerMessage)];
        if (fds.size() > hwhost::kMaxFdsPerMessage) return false;
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c == nullptr) return false;
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        return sendmsg(mFd, &msg, MSG_NOSIGNAL | mSendFlags) == static_cast<ssize_t>(len);
    }
    // Later sends fail with EAGAIN instead of waiting for the peer to read.
    void setNonBlockingSends() { mSendFlags = MSG_DONTWAIT; }
    // A whole message in as many packets as its size needs, `fds` on the first.
    bool sendSplit(hwhost::WireHeader h, const std::vector<uint8_t>& payload, const std::vector<int>& fds = {}) {
        std::vector<uint8_t> wire(sizeof(h) + payload.size());
        memcpy(wire.data(), &h, sizeof(h));
        if (!payload.empty()) memcpy(wire.data() + sizeof(h), payload.data(), payload.size());
        for (size_t at = 0; at < wire.size(); at += hwhost::kMaxPacketBytes) {
            const size_t piece = std::min(wire.size() - at, hwhost::kMaxPacketBytes);
            if (!sendPacket(wire.data() + at, piece, at == 0 ? fds : std::vector<int>{})) return false;
        }
        return true;
    }
    bool sendMessage(hwhost::WireHeader h, const std::vector<uint8_t>& payload, const std::vector<int>& fds = {}) {
        std::vector<uint8_t> packet(sizeof(h) + payload.size());
        memcpy(packet.data(), &h, sizeof(h));
        if (!payload.empty()) memcpy(packet.data() + sizeof(h), payload.data(), payload.size());
        return sendPacket(packet.data(), packet.size(), fds);
    }
    static hwhost::WireHeader header(hwhost::MessageKind kind, uint32_t length = 0) {
        hwhost::WireHeader h{};
        h.magic = hwhost::kWireMagic;
        h.kind = static_cast<uint16_t>(kind);
        h.length = length;
        return h;
    }
    bool hello(uint64_t incarnation) {
        hwhost::WireHeader h = header(hwhost::MessageKind::kHello);
        h.incarnation = incarnation;
        hwhost::WireHeader ack{};
        return sendMessage(h, {}) && receive(&ack) && ack.kind == static_cast<uint16_t>(hwhost::MessageKind::kHelloAck);
    }

    // One reply packet (small replies only); false when nothing comes within the bound or
    // the peer closed. The bound only keeps a broken test from hanging.
    bool receive(hwhost::WireHeader* h, std::vector<uint8_t>* payload = nullptr) {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, mWaitMs) != 1) return false;
        std::vector<uint8_t> buf(hwhost::kMaxPacketBytes);
        const ssize_t n = recv(mFd, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(*h))) return false;
        memcpy(h, buf.data(), sizeof(*h));
        if (payload != nullptr) payload->assign(buf.begin() + sizeof(*h), buf.begin() + n);
        return true;
    }
    // A whole message of any size: header and all of its payload.
    bool receiveWhole(hwhost::WireHeader* h, std::vector<uint8_t>* payload) {
        if (!receive(h, payload)) return false;
        std::vector<uint8_t> buf(hwhost::kMaxPacketBytes);
        while (payload->size() < h->length) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, mWaitMs) != 1) return false;
            const ssize_t n = recv(mFd, buf.data(), buf.size(), 0);
            if (n <= 0) return false;
            payload->insert(payload->end(), buf.begin(), buf.begin() + n);
        }
        return payload->size() == h->length;
    }
    // Probes for `objectId`: true when the endpoint answers.
    bool probe(uint64_t objectId) {
        hwhost::WireHeader h = header(hwhost::MessageKind::kProbe);
        h.objectId = objectId;
        hwhost::WireHeader ack{};
        return sendMessage(h, {}) && receive(&ack) && ack.kind == static_cast<uint16_t>(hwhost::MessageKind::kHelloAck);
    }
    bool writableWithin(int ms) {
        pollfd p{mFd, POLLOUT, 0};
        return poll(&p, 1, ms) == 1 && (p.revents & POLLOUT) != 0;
    }
    // True while the connection shows neither data nor a hang-up.
    bool quiet() {
        pollfd p{mFd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    // How long a receive waits; the bound only keeps a broken test from hanging.
    void setWaitMs(int ms) { mWaitMs = ms; }
    // True when the peer has closed this connection (waits for it, within the bound), after
    // any answers it sent first (a refusal).
    bool closedByPeer() {
        for (;;) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, mWaitMs) != 1) return false;
            char c;
            const ssize_t n = recv(mFd, &c, 1, MSG_DONTWAIT);
            if (n <= 0) return n == 0;
        }
    }
    // The same, reading past whatever the peer sent before it closed.
    bool closedByPeerAfterData() {
        std::vector<uint8_t> buf(hwhost::kMaxPacketBytes);
        for (;;) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, mWaitMs) != 1) return false;
            const ssize_t n = recv(mFd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }

private:
    int mFd = -1;
    bool mConnected = false;
    int mSendFlags = 0;
    int mWaitMs = 20000;
};

}  // namespace transport_test
