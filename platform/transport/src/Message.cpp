// Framed messages over SOCK_SEQPACKET: a message larger than one packet is split, and its
// descriptors travel with the first packet only, so they stay with their message.
#include "Message.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <hwhost/SocketSys.h>

namespace hwhost {
namespace transport {

namespace {

constexpr size_t kFirstPayloadBytes = kMaxPacketBytes - sizeof(WireHeader);

int sendPacket(int fd, msghdr* msg, int flags) {
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is DEAD_OBJECT, not a SIGPIPE in the caller.
        const ssize_t n = socketSys().sendmsg(fd, msg, flags | MSG_NOSIGNAL);
        if (n >= 0) return 0;  // a SOCK_SEQPACKET packet goes whole or not at all
        if (errno != EINTR) return errno;
    }
}

void attachFds(msghdr* msg, char* control, const int* fds, size_t fdCount) {
    msg->msg_control = control;
    msg->msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* cmsg = CMSG_FIRSTHDR(msg);
    if (cmsg == nullptr) return;  // never: the control buffer holds a header
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
}

// Sends the packets of one message; *sentPayload counts the payload bytes that went (the
// header and descriptors went too once it is more than 0, or the message is empty and sent).
int sendPackets(int fd, WireHeader& header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount, int flags, size_t* sentPayload, bool* firstSent) {
    *sentPayload = 0;
    *firstSent = false;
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
    if (fdCount > 0) attachFds(&msg, control, fds, fdCount);
    if (int err = sendPacket(fd, &msg, flags)) return err;
    *firstSent = true;
    *sentPayload = first;

    while (*sentPayload < length) {
        const size_t piece = std::min(length - *sentPayload, kMaxPacketBytes);
        iovec rest{const_cast<uint8_t*>(payload + *sentPayload), piece};
        msghdr more{};
        more.msg_iov = &rest;
        more.msg_iovlen = 1;
        if (int err = sendPacket(fd, &more, flags)) return err;
        *sentPayload += piece;
    }
    return 0;
}

}  // namespace

int sendMessage(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount) {
    size_t sent = 0;
    bool firstSent = false;
    return sendPackets(fd, header, payload, length, fds, fdCount, 0, &sent, &firstSent);
}

int sendMessageNow(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                   size_t fdCount, PendingMessage* rest) {
    size_t sent = 0;
    bool firstSent = false;
    const int err = sendPackets(fd, header, payload, length, fds, fdCount, MSG_DONTWAIT, &sent,
                                &firstSent);
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    PendingMessage pending;
    if (!firstSent) {
        // The caller's descriptors may close as soon as we return: the queue keeps its own.
        pending.fds.reserve(fdCount);
        for (size_t i = 0; i < fdCount; ++i) {
            const int dup = fcntl(fds[i], F_DUPFD_CLOEXEC, 0);
            if (dup < 0) return EMFILE;
            pending.fds.emplace_back(dup);
        }
        pending.wire.resize(sizeof(header) + length);
        memcpy(pending.wire.data(), &header, sizeof(header));
        if (length > 0) memcpy(pending.wire.data() + sizeof(header), payload, length);
    } else {
        pending.wire.assign(payload + sent, payload + length);
    }
    // The packets split where they would have: the first carries the header and descriptors.
    pending.firstPacket = !firstSent;
    *rest = std::move(pending);
    return EAGAIN;
}

int sendPending(int fd, PendingMessage& pending) {
    while (!pending.empty()) {
        const size_t piece = std::min(pending.wire.size() - pending.offset, kMaxPacketBytes);
        iovec iov{pending.wire.data() + pending.offset, piece};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
        std::vector<int> raw;
        if (pending.firstPacket && !pending.fds.empty()) {
            for (const UniqueFd& f : pending.fds) raw.push_back(f.get());
            attachFds(&msg, control, raw.data(), raw.size());
        }
        if (int err = sendPacket(fd, &msg, MSG_DONTWAIT)) return err == EWOULDBLOCK ? EAGAIN : err;
        pending.offset += piece;
        if (pending.firstPacket) {
            pending.firstPacket = false;
            pending.fds.clear();  // in flight now: the peer owns them
        }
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
    mFdsDropped = false;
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
        // Grown by what the next packet can hold, not by what the header claims.
        const size_t piece = std::min(mHeader.length - mReceived, kMaxPacketBytes);
        if (mBuffer.size() < mReceived + piece) mBuffer.resize(mReceived + piece);
        iov[0] = {mBuffer.data() + mReceived, piece};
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

void MessageReader::dropFds() {
    mFds.clear();
    mFdsDropped = true;
}

MessageReader::Result MessageReader::readMessage(int fd, int* err) {
    for (;;) {
        const Result r = readPacket(fd, 0, err);
        if (r != Result::kNeedMore) return r;
    }
}

}  // namespace transport
}  // namespace hwhost
