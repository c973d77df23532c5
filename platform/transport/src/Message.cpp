// Framed messages over SOCK_SEQPACKET: a message larger than one packet is split, and its
// descriptors travel with the first packet only, so they stay with their message.
#include "Message.h"

#include <fcntl.h>
#include <hwhost/SocketSys.h>
#include <limits.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hwhost {
namespace transport {

namespace {

constexpr size_t kFirstPayloadBytes = kMaxPacketBytes - sizeof(WireHeader);

int sendPacket(int fd, msghdr* msg, int flags, const Deadline& deadline) {
    // MSG_NOSIGNAL: a peer that went away is a failed call, not a SIGPIPE in the caller.
    // Bounded, the send never blocks: it waits for room in poll instead.
    flags |= MSG_NOSIGNAL | (deadline.bounded() ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = socketSys().sendmsg(fd, msg, flags);
        if (n >= 0) return 0;  // a SOCK_SEQPACKET packet goes whole or not at all
        if (errno == EINTR) continue;
        if (!deadline.bounded() || (errno != EAGAIN && errno != EWOULDBLOCK)) return errno;
        if (int err = waitReady(fd, POLLOUT, deadline)) return err;
    }
}

void attachFds(msghdr* msg, char* control, const int* fds, size_t fdCount) {
    msg->msg_control = control;
    msg->msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    // The padding after the descriptors goes to the kernel too: never stack garbage.
    memset(control, 0, msg->msg_controllen);
    cmsghdr* cmsg = CMSG_FIRSTHDR(msg);
    if (cmsg == nullptr) return;  // never: the control buffer holds a header
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
}

// Sends the packets of one message whose payload is `count` pieces, without joining them (one
// sendmsg per packet). *sentPayload counts the payload bytes that went; *firstSent says the
// first packet (header and descriptors) went.
int sendPackets(int fd, WireHeader& header, const iovec* pieces, size_t count, const int* fds,
                size_t fdCount, int flags, const Deadline& deadline, size_t* sentPayload,
                bool* firstSent) {
    *sentPayload = 0;
    *firstSent = false;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += pieces[i].iov_len;
    if (length > kMaxPayloadBytes || fdCount > kMaxWireFds) return EMSGSIZE;
    // A packet takes at most every piece and the header.
    if (count + 1 > static_cast<size_t>(IOV_MAX)) {
        std::vector<uint8_t> joined;
        joined.reserve(length);
        for (size_t i = 0; i < count; ++i) {
            const auto* at = static_cast<const uint8_t*>(pieces[i].iov_base);
            joined.insert(joined.end(), at, at + pieces[i].iov_len);
        }
        const iovec one{joined.data(), joined.size()};
        return sendPackets(fd, header, &one, 1, fds, fdCount, flags, deadline, sentPayload, firstSent);
    }
    header.magic = kWireMagic;
    header.length = static_cast<uint32_t>(length);
    header.fdCount = static_cast<uint16_t>(fdCount);

    constexpr size_t kInlinePieces = 16;
    iovec inlineIov[kInlinePieces];
    std::vector<iovec> manyIov;
    iovec* iov = inlineIov;
    if (count + 1 > kInlinePieces) {
        manyIov.resize(count + 1);
        iov = manyIov.data();
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxWireFds)];
    size_t piece = 0;
    size_t inPiece = 0;
    for (bool first = true; first || *sentPayload < length; first = false) {
        const size_t packet =
            std::min(length - *sentPayload, first ? kFirstPayloadBytes : kMaxPacketBytes);
        size_t n = 0;
        if (first) iov[n++] = {&header, sizeof(header)};
        for (size_t take = packet; take > 0;) {
            const size_t left = pieces[piece].iov_len - inPiece;
            if (left == 0) {
                ++piece;
                inPiece = 0;
                continue;
            }
            const size_t part = std::min(left, take);
            iov[n++] = {static_cast<uint8_t*>(pieces[piece].iov_base) + inPiece, part};
            inPiece += part;
            take -= part;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        if (first && fdCount > 0) attachFds(&msg, control, fds, fdCount);
        if (int err = sendPacket(fd, &msg, flags, deadline)) return err;
        if (first) *firstSent = true;
        *sentPayload += packet;
    }
    return 0;
}

}  // namespace

int sendMessage(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount, const Deadline& deadline) {
    const iovec one{const_cast<uint8_t*>(payload), length};
    return sendMessagePieces(fd, header, &one, length > 0 ? 1 : 0, fds, fdCount, deadline);
}

int sendMessagePieces(int fd, WireHeader header, const iovec* pieces, size_t count, const int* fds,
                      size_t fdCount, const Deadline& deadline) {
    size_t sent = 0;
    bool firstSent = false;
    return sendPackets(fd, header, pieces, count, fds, fdCount, 0, deadline, &sent, &firstSent);
}

int sendMessageNow(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                   size_t fdCount, PendingMessage* rest) {
    size_t sent = 0;
    bool firstSent = false;
    const iovec one{const_cast<uint8_t*>(payload), length};
    const int err = sendPackets(fd, header, &one, length > 0 ? 1 : 0, fds, fdCount, MSG_DONTWAIT,
                                Deadline(), &sent, &firstSent);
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
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxWireFds)];
        std::vector<int> raw;
        if (pending.firstPacket && !pending.fds.empty()) {
            for (const TrackedFd& f : pending.fds) raw.push_back(f.get());
            attachFds(&msg, control, raw.data(), raw.size());
        }
        if (int err = sendPacket(fd, &msg, MSG_DONTWAIT, Deadline())) return err == EWOULDBLOCK ? EAGAIN : err;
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
        // Room for the next packet only: the buffer grows with the bytes that arrive, never to
        // what a header claims (doubling, so a large message is moved only a few times).
        const size_t next = std::min(mHeader.length - mReceived, kMaxPacketBytes);
        if (mBuffer.size() < mReceived + next) {
            mBuffer.resize(
                std::min<size_t>(mHeader.length, std::max(mReceived + next, 2 * mBuffer.size())));
        }
        iov[0] = {mBuffer.data() + mReceived, next};
        msg.msg_iovlen = 1;
    }
    msg.msg_iov = iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxWireFds)];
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

    // Own every received descriptor before any check, so that no path below can leak one;
    // those not kept are closed on the way out. The vector keeps its room for the next packet.
    std::vector<UniqueFd>& received = mIncomingFds;
    received.clear();
    struct CloseOnExit {
        std::vector<UniqueFd>& fds;
        ~CloseOnExit() { fds.clear(); }
    } closeOnExit{received};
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
            mHeader.fdCount > kMaxWireFds) {
            return Result::kBroken;
        }
        const size_t payloadGot = got - sizeof(WireHeader);
        if (payloadGot > mHeader.length) return Result::kBroken;
        // Descriptors beyond what the control buffer held were dropped by the kernel: the
        // message is refused, the connection goes on.
        mDescriptorsBad = (msg.msg_flags & MSG_CTRUNC) != 0 || received.size() != mHeader.fdCount;
        mFds.swap(received);  // ours empty since startMessage: the room goes round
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

void MessageReader::recycleFds(std::vector<UniqueFd>&& used) {
    used.clear();
    if (used.capacity() > mIncomingFds.capacity()) mIncomingFds.swap(used);
}

void MessageReader::dropFds() {
    mFds.clear();
    mFdsDropped = true;
}

MessageReader::Result MessageReader::readMessage(int fd, int* err, const Deadline& deadline,
                                                 int64_t restWithinMs) {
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
