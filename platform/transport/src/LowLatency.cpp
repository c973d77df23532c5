// Both halves of a connection in the low-latency mode: what goes through the rings, what
// goes on the socket, and how each side sleeps and is woken.
#include "LowLatency.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>

#include "Message.h"

namespace hwhost {
namespace transport {

namespace {

constexpr size_t kMaxRingMessageBytes = RingWriter::kMaxEntryBytes - sizeof(WireHeader);
// A reply later than a few microseconds is usually a scheduling hiccup on either side, not a
// slow call: sleeping then would cost the full futex wake-up, so spin at least this long.
constexpr int64_t kMinClientSpinNs = 20'000;

// Pieces a request may come in and still go through the ring (a parcel's data and buffers).
constexpr size_t kMaxRingPieces = 64;

bool fitsRing(size_t length, size_t fdCount) { return fdCount == 0 && length <= kMaxRingMessageBytes; }

std::atomic<uint64_t> gPollingStops{0};
std::atomic<uint64_t> gPollingResumes{0};

// A futex sleep: one slice, shortened to what is left of `deadline`; 0 once it has passed.
int64_t sliceNs(const Deadline& deadline) {
    if (!deadline.bounded()) return kClientSleepSliceNs;
    return std::min<int64_t>(deadline.leftNs(), kClientSleepSliceNs);
}

bool socketHungUp(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

}  // namespace


bool parseRingMessage(const std::vector<uint8_t>& entry, RingMessage* out) {
    if (entry.size() < sizeof(WireHeader)) return false;
    memcpy(&out->header, entry.data(), sizeof(WireHeader));
    if (out->header.magic != kWireMagic || out->header.length != entry.size() - sizeof(WireHeader)) return false;
    out->payload = entry.data() + sizeof(WireHeader);
    out->length = out->header.length;
    return true;
}

int ClientRings::create(std::shared_ptr<ClientRings>* out, UniqueFd* memfd) {
    std::shared_ptr<ClientRings> rings(new ClientRings());
    if (int err = SharedRings::create(&rings->mShared, memfd)) return err;
    rings->mRequests = RingWriter(rings->mShared.requestControl(), rings->mShared.requestData());
    rings->mReplies = RingReader(rings->mShared.replyControl(), rings->mShared.replyData());
    *out = std::move(rings);
    return 0;
}

int ClientRings::writeEntry(RingEntryKind kind, const iovec* pieces, size_t count, size_t length,
                            const Deadline& deadline) {
    for (;;) {
        if (mDead.load(std::memory_order_acquire)) return EPIPE;
        switch (mRequests.write(kind, pieces, count)) {
            case RingWriter::Status::kOk:
                return 0;
            case RingWriter::Status::kBroken:
                return EPROTO;
            case RingWriter::Status::kFull:
                break;
        }
        // One-way calls have piled up faster than the server takes them: wait for room, as a
        // full socket would make the sender wait.
        const int64_t slice = sliceNs(deadline);
        if (slice == 0) return ETIMEDOUT;
        const uint32_t seen = mRequests.spaceWord();
        mRequests.setWaitingForSpace(true);
        if (mRequests.hasRoom(length, 0) == RingWriter::Status::kFull && !mDead.load(std::memory_order_acquire)) {
            futexWait(mRequests.spaceWordAddress(), seen, slice);
        }
        mRequests.setWaitingForSpace(false);
    }
}

int ClientRings::send(int socketFd, WireHeader header, const iovec* pieces, size_t pieceCount, const int* fds,
                      size_t fdCount, const Deadline& deadline) {
    size_t length = 0;
    for (size_t i = 0; i < pieceCount; ++i) length += pieces[i].iov_len;
    if (length > kMaxPayloadBytes || fdCount > kMaxWireFds) return EMSGSIZE;
    mSentNs = monotonicNs();
    if (fitsRing(length, fdCount) && pieceCount < kMaxRingPieces) {
        header.magic = kWireMagic;
        header.length = static_cast<uint32_t>(length);
        header.fdCount = 0;
        iovec all[kMaxRingPieces];
        all[0] = {&header, sizeof(header)};
        std::copy(pieces, pieces + pieceCount, all + 1);
        if (int err = writeEntry(RingEntryKind::kMessage, all, pieceCount + 1, sizeof(header) + length, deadline)) {
            return err;
        }
        if (mRequests.consumerSleeping()) {
            WireHeader doorbell{};
            doorbell.kind = static_cast<uint16_t>(MessageKind::kDoorbell);
            return sendMessage(socketFd, doorbell, nullptr, 0, nullptr, 0, deadline);
        }
        return 0;
    }
    // The marker goes first, so the server reads the socket exactly when it reaches this
    // message; the message itself wakes a sleeping server.
    if (int err = writeEntry(RingEntryKind::kOnSocket, nullptr, 0, 0, deadline)) return err;
    return sendMessagePieces(socketFd, header, pieces, pieceCount, fds, fdCount, deadline);
}

bool ClientRings::takeReply(Wait* result) {
    RingEntryKind kind{};
    switch (mReplies.read(&kind, &mEntry)) {
        case RingReader::Status::kEmpty:
            return false;
        case RingReader::Status::kBroken:
            *result = Wait::kBroken;
            return true;
        case RingReader::Status::kEntry:
            break;
    }
    mLastReplyNs = monotonicNs() - mSentNs;
    if (kind == RingEntryKind::kOnSocket) {
        *result = Wait::kOnSocket;
    } else {
        *result = parseRingMessage(mEntry, &mMessage) ? Wait::kRingMessage : Wait::kBroken;
    }
    return true;
}

PollingChanges pollingChanges() {
    return PollingChanges{gPollingStops.load(std::memory_order_relaxed), gPollingResumes.load(std::memory_order_relaxed)};
}

void countPollingChange(bool resumed) {
    (resumed ? gPollingResumes : gPollingStops).fetch_add(1, std::memory_order_relaxed);
}

ClientRings::Wait ClientRings::awaitReply(int socketFd, const Deadline& deadline) {
    Wait result = Wait::kBroken;
    const bool polling = mGovernor.polling();
    // Spin while a reply is likely soon: about twice what the last one took.
    const int64_t spinNs = std::clamp(2 * mLastReplyNs, kMinClientSpinNs, kMaxClientSpinNs);
    const int64_t spinUntil = mSentNs + spinNs;
    int64_t longestGap = 0;
    // After the reply, what it says of this call: a quick one on the blocking path counts
    // towards polling again; a spin that was descheduled or outwaited counts against it.
    const auto account = [&](bool inSpin) {
        if (polling) {
            mGovernor.onPoll(longestGap, !inSpin);
        } else {
            mGovernor.onBlockingCall(mLastReplyNs < kMaxClientSpinNs);
        }
        return result;
    };
    for (int64_t last = monotonicNs(); polling;) {
        if (takeReply(&result)) return account(true);
        if (mDead.load(std::memory_order_acquire)) return Wait::kDead;
        const int64_t now = monotonicNs();
        longestGap = std::max(longestGap, now - last);
        last = now;
        if (now >= spinUntil || longestGap >= PollGovernor::kDescheduledGapNs) break;
        for (int i = 0; i < 16; ++i) cpuRelax();
    }
    for (;;) {
        const int64_t slice = sliceNs(deadline);
        if (slice == 0) return Wait::kTimedOut;
        const uint32_t seen = mReplies.wakeWord();
        if (!mReplies.prepareSleep()) {
            if (takeReply(&result)) return account(false);
            continue;
        }
        if (!mDead.load(std::memory_order_acquire)) futexWait(mReplies.wakeWordAddress(), seen, slice);
        mReplies.endSleep();
        if (takeReply(&result)) return account(false);
        if (mDead.load(std::memory_order_acquire)) return Wait::kDead;
        // Woken with nothing to read: the server may have closed this connection.
        if (socketHungUp(socketFd)) return Wait::kHungUp;
    }
}

void ClientRings::markDead() {
    mDead.store(true, std::memory_order_release);
    // The futex words are in the shared page: bumping them is the wake-up the waiter checks.
    RingReader replies(mShared.replyControl(), mShared.replyData());
    __atomic_fetch_add(replies.wakeWordAddress(), 1, __ATOMIC_SEQ_CST);
    futexWake(replies.wakeWordAddress());
    __atomic_fetch_add(mRequests.spaceWordAddress(), 1, __ATOMIC_SEQ_CST);
    futexWake(mRequests.spaceWordAddress());
}

int ServerRings::attach(int memfd, std::unique_ptr<ServerRings>* out) {
    std::unique_ptr<ServerRings> rings(new ServerRings());
    if (int err = SharedRings::attach(memfd, &rings->mShared)) return err;
    rings->mRequests = RingReader(rings->mShared.requestControl(), rings->mShared.requestData());
    rings->mReplies = RingWriter(rings->mShared.replyControl(), rings->mShared.replyData());
    rings->mRequests.prepareSleep();
    *out = std::move(rings);
    return 0;
}

RingReader::Status ServerRings::read(RingEntryKind* kind) {
    const RingReader::Status s = mRequests.read(kind, &mEntry);
    if (s == RingReader::Status::kEntry) mRequests.releaseSpace();
    return s;
}

ServerRings::Reply ServerRings::publishReply(WireHeader header, const uint8_t* payload, size_t length,
                                             size_t fdCount) {
    if (fitsRing(length, fdCount)) {
        header.magic = kWireMagic;
        header.length = static_cast<uint32_t>(length);
        header.fdCount = 0;
        switch (mReplies.write(RingEntryKind::kMessage, &header, sizeof(header), payload, length)) {
            case RingWriter::Status::kOk:
                return Reply::kInRing;
            case RingWriter::Status::kBroken:
                return Reply::kBroken;
            case RingWriter::Status::kFull:
                break;
        }
    }
    // A caller reads each reply before it sends the next request, so the ring is empty here:
    // no room even for a marker means it is not reading.
    if (mReplies.write(RingEntryKind::kOnSocket, nullptr, 0, nullptr, 0) != RingWriter::Status::kOk) {
        return Reply::kBroken;
    }
    return Reply::kOnSocket;
}

}  // namespace transport
}  // namespace hwhost
