// The low-latency mode of a served connection: taking the client's shared rings, and the
// loop that serves requests from them in the order their markers give with the socket.
#include <log/log.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <hwhost/Settings.h>

#include "Rings.h"
#include "ServerConnection.h"

namespace hwhost {
namespace transport {

using android::BAD_VALUE;
using android::OK;

namespace {
std::atomic<uint64_t> gRingPolls{0};
}  // namespace

uint64_t serverRingPollsStarted() { return gRingPolls.load(std::memory_order_relaxed); }

namespace serving {

void ServerConnection::serveRings(uint64_t token) {
    mRings->endSleep();
    bool readSocket = true;  // system calls only when the socket may hold something for us
    bool served = false;     // a request was answered in this turn
    const int64_t arrived = monotonicNs();
    int64_t lastWork = arrived;
    // Checked after every request and doorbell, not only when the ring runs dry: a peer
    // that keeps its ring (or socket) full never lets it run dry.
    const auto turnIsOver = [&] {
        return Looper::instance().stopRequested() || lastWork - arrived >= kServerStayNs;
    };
    // Back of epoll's queue, awake: the socket is writable, so the connection comes back at
    // once unless another was waiting. A stopping process wants the thread back instead.
    const auto endTurn = [&] {
        return rearm(token, Looper::instance().stopRequested() ? 0u : uint32_t{EPOLLOUT});
    };
    for (;;) {
        if (readSocket && !mSocketMessageReady) {
            int err = 0;
            switch (mReader.readPacket(mFd.get(), MSG_DONTWAIT, &err)) {
                case MessageReader::Result::kNeedMore:
                    if (!mPartialCharged) chargePartial();
                    continue;
                case MessageReader::Result::kComplete:
                    if (mReader.header().kind == static_cast<uint16_t>(MessageKind::kDoorbell)) {
                        mReader.takeFds();
                        // An announced message stays timed while doorbells come first.
                        if (mAwaitingSocket) {
                            releasePartialFds();
                        } else {
                            endPartial();
                        }
                        lastWork = monotonicNs();
                        if (turnIsOver()) return endTurn();
                        continue;
                    }
                    endPartial();
                    // Its marker was published before it was sent: an empty ring means
                    // the client broke the order.
                    if (!mAwaitingSocket && !mRings->hasData()) return close(token);
                    mSocketMessageReady = true;
                    continue;
                case MessageReader::Result::kWouldBlock:
                    // Begun on the socket, marker or not: the rest must come within the
                    // message deadline, as on a plain connection.
                    if (mReader.inMessage()) timePartial();
                    readSocket = false;
                    break;
                case MessageReader::Result::kClosed:
                case MessageReader::Result::kBroken:
                case MessageReader::Result::kError:
                    return close(token);
            }
        }
        if (mAwaitingSocket) {
            if (!mSocketMessageReady) {
                // The announced message is still on its way; epoll tells when it comes,
                // and the message deadline bounds how long it may take.
                timePartial();
                return rearm(token);
            }
            mAwaitingSocket = false;
            mSocketMessageReady = false;
            if (!handleSocketMessage()) return close(token);
            if (!mPending.empty()) return rearm(token);
            served = true;
            lastWork = monotonicNs();
            if (turnIsOver()) return endTurn();
            continue;
        }
        RingEntryKind kind{};
        switch (mRings->read(&kind)) {
            case RingReader::Status::kEntry:
                if (kind == RingEntryKind::kOnSocket) {
                    mAwaitingSocket = true;
                    readSocket = true;
                    continue;
                }
                if (!handleRingMessage()) return close(token);
                if (!mPending.empty()) return rearm(token);
                served = true;
                lastWork = monotonicNs();
                if (turnIsOver()) return endTurn();
                continue;
            case RingReader::Status::kBroken:
                __android_log_print(ANDROID_LOG_WARN, "hwbinder", "closing a connection from pid %d: its request ring is broken",
                        mPeer.pid);
                return close(token);
            case RingReader::Status::kEmpty:
                break;
        }
        if (mSocketMessageReady) return close(token);  // a socket message no marker announced
        if (turnIsOver()) return endTurn();
        // Poll the shared ring alone, no system calls, for a while after the last call: a
        // caller in a loop sends its next one soon. Only after an answer: a doorbell with
        // nothing published costs a read and a re-arm, as it cost its sender a send.
        // A poller that lost its CPU gives the connection back at once (the caller's doorbell
        // brings it to whichever thread is free), and polls again after quick turns.
        bool more = false;
        if (served && !mRings->governor.polling()) {
            mRings->governor.onBlockingCall(true);
        } else if (served) {
            gRingPolls.fetch_add(1, std::memory_order_relaxed);
            int64_t longestGap = 0;
            for (int64_t last = monotonicNs(); !(more = mRings->hasData());) {
                const int64_t now = monotonicNs();
                longestGap = std::max(longestGap, now - last);
                last = now;
                if (now - lastWork >= kServerPollNs || longestGap >= PollGovernor::kDescheduledGapNs) break;
                for (int i = 0; i < 16; ++i) cpuRelax();
            }
            mRings->governor.onPoll(longestGap, false);
        }
        if (more) continue;
        if (!mRings->prepareSleep()) continue;
        return rearm(token);
    }
}

bool ServerConnection::handleRingMessage() {
    RingMessage m;
    if (!mRings->parse(&m)) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "closing a connection from pid %d: a ring entry is not a message",
                mPeer.pid);
        return false;
    }
    // Descriptors cannot come through a ring: one that claims some is refused like a
    // socket message whose descriptors do not match.
    return handleMessage(m.header, m.payload, m.length, {}, m.header.fdCount != 0, false);
}

void ServerConnection::setUpRings(std::vector<UniqueFd> fds, bool descriptorsBad) {
    if (!settings().lowLatency) return sendStatus(MessageKind::kHelloAck, android::INVALID_OPERATION);
    std::unique_ptr<ServerRings> rings;
    if (descriptorsBad || fds.size() != 1 || ServerRings::attach(fds[0].get(), &rings) != 0) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "refused the shared rings of pid %d", mPeer.pid);
        return sendStatus(MessageKind::kHelloAck, BAD_VALUE);
    }
    // Acknowledged on the socket; from the next message on, both sides use the rings.
    sendStatus(MessageKind::kHelloAck, OK);
    if (!mFailed) mRings = std::move(rings);
}

}  // namespace serving
}  // namespace transport
}  // namespace hwhost
