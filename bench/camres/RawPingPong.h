// The baseline of the cross-process rows: a message out with its descriptors, in packets of
// at most 64 KiB as the runtime's transport splits it, and one message back, on a
// SOCK_SEQPACKET socket between the same two processes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace camres_bench {

// A request starts with the size of the reply to send back and its own total size.
struct RawHead {
    uint32_t replySize;
    uint32_t totalSize;
};

constexpr size_t kRawPacketBytes = 64 * 1024;
constexpr size_t kMaxRawMessage = (1u << 20) + 128 * 1024;
constexpr size_t kMaxRawFds = 4;

inline std::vector<uint8_t> rawRequest(size_t totalSize, size_t replySize) {
    std::vector<uint8_t> raw(std::max(totalSize, sizeof(RawHead)), 0xA5);
    const RawHead head{static_cast<uint32_t>(replySize), static_cast<uint32_t>(raw.size())};
    std::memcpy(raw.data(), &head, sizeof(head));
    return raw;
}

inline bool sendPacket(int sock, const uint8_t* bytes, size_t length, const int* fds,
                       size_t fdCount) {
    iovec iov{const_cast<uint8_t*>(bytes), length};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRawFds)] = {};
    if (fdCount > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fdCount);
    }
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// One round trip from the client side; false on any failure. The descriptors ride on the
// first packet.
inline bool rawRoundTrip(int sock, const std::vector<uint8_t>& request, const int* fds,
                         size_t fdCount, std::vector<uint8_t>* replyBuf) {
    for (size_t sent = 0; sent < request.size();) {
        const size_t piece = std::min(request.size() - sent, kRawPacketBytes);
        if (!sendPacket(sock, request.data() + sent, piece, sent == 0 ? fds : nullptr,
                        sent == 0 ? fdCount : 0)) {
            return false;
        }
        sent += piece;
    }
    return recv(sock, replyBuf->data(), replyBuf->size(), 0) > 0;
}

// Serves round trips on `sock` until the peer goes: takes every packet of a request into one
// buffer, closes the descriptors received (as the runtime does with those of a finished
// call) and answers with the size asked for. As the runtime's server does, it blocks only for
// a request's first packet and reads the rest without blocking, waiting for readiness when
// they have not come yet.
inline void serveRawPingPong(int sock) {
    std::vector<uint8_t> buf(kMaxRawMessage);
    std::vector<uint8_t> reply(kRawPacketBytes, 0x5A);
    for (;;) {
        size_t received = 0;
        RawHead head{};
        for (;;) {
            iovec iov{buf.data() + received, std::min(buf.size() - received, kRawPacketBytes)};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRawFds)];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t n =
                recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | (received == 0 ? 0 : MSG_DONTWAIT));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            if (n <= 0) {
                close(sock);
                return;
            }
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    close(fd);
                }
            }
            if (received == 0) {
                if (static_cast<size_t>(n) < sizeof(head)) break;
                std::memcpy(&head, buf.data(), sizeof(head));
            }
            received += static_cast<size_t>(n);
            if (received >= head.totalSize || received >= buf.size()) break;
        }
        if (head.replySize == 0 || head.replySize > reply.size() || received != head.totalSize)
            break;
        if (send(sock, reply.data(), head.replySize, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.replySize))
            break;
    }
    close(sock);
}

}  // namespace camres_bench
