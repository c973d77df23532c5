// The baseline of the cross-process benchmarks: one message out with its descriptors and
// one message back, on a SOCK_SEQPACKET socket as the runtime's transport uses.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace camres_bench {

// The request's first four bytes hold the size of the reply the server sends back.
constexpr size_t kMaxRawMessage = 64 * 1024;
constexpr size_t kMaxRawFds = 4;

// One round trip from the client side; false on any failure.
inline bool rawRoundTrip(int sock, const std::vector<uint8_t>& request, const int* fds,
                         size_t fdCount, std::vector<uint8_t>* replyBuf) {
    iovec iov{const_cast<uint8_t*>(request.data()), request.size()};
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
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    iovec riov{replyBuf->data(), replyBuf->size()};
    msghdr reply{};
    reply.msg_iov = &riov;
    reply.msg_iovlen = 1;
    return recvmsg(sock, &reply, MSG_CMSG_CLOEXEC) > 0;
}

// Serves round trips on `sock` until the peer goes: closes the descriptors received, as the
// runtime does with those of a finished call, and answers with the size asked for.
inline void serveRawPingPong(int sock) {
    std::vector<uint8_t> buf(kMaxRawMessage);
    std::vector<uint8_t> reply(kMaxRawMessage, 0x5A);
    for (;;) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxRawFds)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 4) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(fd);
            }
        }
        uint32_t replySize = 0;
        std::memcpy(&replySize, buf.data(), sizeof(replySize));
        if (replySize == 0 || replySize > reply.size()) break;
        if (send(sock, reply.data(), replySize, MSG_NOSIGNAL) != static_cast<ssize_t>(replySize))
            break;
    }
    close(sock);
}

}  // namespace camres_bench
