// Framed messages over SOCK_SEQPACKET: a message larger than one packet is split, and its
// descriptors travel with the first packet only, so they stay with their message.
#include "Message.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <hwhost/SocketSys.h>

namespace hwhost {
namespace transport {

namespace {

constexpr size_t kFirstPayloadBytes = kMaxPacketBytes - sizeof(WireHeader);

int sendPacket(int fd, msghdr* msg, const Deadline& deadline) {
    // MSG_NOSIGNAL: a peer that went away is a failed call, not a SIGPIPE in the caller.
    // Bounded, the send never blocks: it waits for room in poll instead.
    const int flags = MSG_NOSIGNAL | (deadline.bounded() ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = socketSys().sendmsg(fd, msg, flags);
        if (n >= 0) return 0;  // a SOCK_SEQPACKET packet goes whole or not at all
        if (errno == EINTR) continue;
        if (!deadline.bounded() || (errno != EAGAIN && errno != EWOULDBLOCK)) return errno;
        if (int err = waitReady(fd, POLLOUT, deadline)) return err;
    }
}

}  // namespace

int sendMessage(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount, const Deadline& deadline) {
    if (length > kMaxPayloadBytes || fdCount > kMaxFdsPerMessage) return EMSGSIZE;
    header.magic = kWireMagic;
    header.length = static_cast<uint32_t>(length);
    header.fdCount = static_cast<uint16_t>(fdCount);

    const size_t first = std::min(length, kFirstPayloadBytes);
    iovec iov[2] = {{&header, sizeof(header)}, {const_cast<uint8_t*>(payload), first}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = first > 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    if (fdCount > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
    }
    if (int err = sendPacket(fd, &msg, deadline)) return err;

    for (size_t sent = first; sent < length;) {
        const size_t piece = std::min(length - sent, kMaxPacketBytes);
        iovec rest{const_cast<uint8_t*>(payload + sent), piece};
        msghdr more{};
        more.msg_iov = &rest;
        more.msg_iovlen = 1;
        if (int err = sendPacket(fd, &more, deadline)) return err;
        sent += piece;
    }
    return 0;
}

std::vector<uint8_t>& outgoingScratch() {
    // Above this a buffer is given back rather than kept for the thread's life.
    constexpr size_t kKeptCapacity = 256 * 1024;
    thread_local std::vector<uint8_t> scratch;
    if (scratch.capacity() > kKeptCapacity) {
        std::vector<uint8_t>().swap(scratch);
    }
    scratch.clear();
    return scratch;
}

void MessageReader::startMessage() {
    mInMessage = false;
    mReceived = 0;
    mDescriptorsBad = false;
    mFds.clear();
    if (mBuffer.size() < kFirstPayloadBytes) mBuffer.resize(kFirstPayloadBytes);
}

MessageReader::Result MessageReader::readPacket(int fd, int flags, int* err) {
    if (!mInMessage) startMessage();

    iovec iov[2];
    msghdr msg{};
    if (!mInMessage) {
        iov[0] = {&mHeader, sizeof(mHeader)};
        iov[1] = {mBuffer.data(), kFirstPayloadBytes};
        msg.msg_iovlen = 2;
    } else {
        iov[0] = {mBuffer.data() + mReceived, std::min(mHeader.length - mReceived, kMaxPacketBytes)};
        msg.msg_iovlen = 1;
    }
    msg.msg_iov = iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n;
    for (;;) {
        n = socketSys().recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::kWouldBlock;
        if (errno == ECONNRESET || errno == EPIPE) return Result::kClosed;
        *err = errno;
        return Result::kError;
    }

    // Own every received descriptor before any check, so that no path below can leak one.
    std::vector<UniqueFd> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            received.emplace_back(one);
        }
    }

    if (n == 0) return Result::kClosed;  // our peers never send an empty packet
    if ((msg.msg_flags & MSG_TRUNC) != 0) return Result::kBroken;
    const size_t got = static_cast<size_t>(n);

    if (!mInMessage) {
        if (got < sizeof(WireHeader) || mHeader.magic != kWireMagic || mHeader.length > kMaxPayloadBytes ||
            mHeader.fdCount > kMaxFdsPerMessage) {
            return Result::kBroken;
        }
        const size_t payloadGot = got - sizeof(WireHeader);
        if (payloadGot > mHeader.length) return Result::kBroken;
        // Descriptors beyond what the control buffer held were dropped by the kernel: the
        // message is refused, the connection goes on.
        mDescriptorsBad = (msg.msg_flags & MSG_CTRUNC) != 0 || received.size() != mHeader.fdCount;
        mFds = std::move(received);
        if (mBuffer.size() < mHeader.length) mBuffer.resize(mHeader.length);  // bounded above
        mReceived = payloadGot;
        mInMessage = true;
    } else {
        // Descriptors belong to a message's first packet; elsewhere the stream is not ours.
        if (!received.empty() || (msg.msg_flags & MSG_CTRUNC) != 0) return Result::kBroken;
        mReceived += got;
    }
    if (mReceived < mHeader.length) return Result::kNeedMore;
    mInMessage = false;
    return Result::kComplete;
}

MessageReader::Result MessageReader::readMessage(int fd, int* err, const Deadline& deadline, int64_t restWithinMs) {
    Deadline bound = deadline;
    bool begun = false;
    for (;;) {
        // Unbounded, one blocking read per packet and nothing else.
        Result r = readPacket(fd, bound.bounded() ? MSG_DONTWAIT : 0, err);
        if (r == Result::kWouldBlock && bound.bounded()) {
            const int waited = waitReady(fd, POLLIN, bound);
            if (waited == ETIMEDOUT) return Result::kWouldBlock;
            if (waited != 0) {
                *err = waited;
                return Result::kError;
            }
            continue;
        }
        if (r != Result::kNeedMore) return r;
        if (!begun && restWithinMs > 0) bound = bound.min(Deadline::after(restWithinMs));
        begun = true;
    }
}

}  // namespace transport
}  // namespace hwhost
