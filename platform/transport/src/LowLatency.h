// The low-latency mode of one connection: both halves of a pair of shared rings, with the
// rules that keep them in order with the socket. A message with descriptors, or one larger
// than a ring entry, still travels the socket, announced in the ring by a marker, so the
// reader always follows ring order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <hwhost/TransportWire.h>
#include <hwhost/UniqueFd.h>

#include "Deadline.h"
#include "Rings.h"

namespace hwhost {
namespace transport {

// A binder thread polls a connection this long after its last message before it goes back to
// epoll; the caller spins at most this long for a reply before it sleeps on the futex.
constexpr int64_t kServerPollNs = 50'000;
// A binder thread busy with one connection's calls goes back to epoll this often, so that the
// fixed pool's other connections are not kept waiting behind a caller that never pauses.
constexpr int64_t kServerStayNs = 1'000'000;
constexpr int64_t kMaxClientSpinNs = 50'000;
// A sleeping caller wakes this often to look for a hang-up nobody woke it for.
constexpr int64_t kClientSleepSliceNs = 20'000'000;

// Polls of a served connection's request ring started in this process, so far (tests).
uint64_t serverRingPollsStarted();

// How often a poller of this process, caller or binder thread, stopped polling and went back to
// it, so far (tests). Counted on the change only: nothing per call.
struct PollingChanges {
    uint64_t stops = 0;
    uint64_t resumes = 0;
};
PollingChanges pollingChanges();
void countPollingChange(bool resumed);

// Whether one side of a connection polls for what it waits for, or takes the blocking path.
// Polling pays only while both sides run: a poller that was descheduled (its clock jumped
// while it spun) or whose replies keep coming after its window stops polling, and so gives
// its CPU to the side it waits for; once calls are quick again it polls again.
class PollGovernor {
public:
    // Longer than any gap between two reads of the clock in a spin that kept its CPU.
    static constexpr int64_t kDescheduledGapNs = 100'000;
    // Late replies in a row that stop polling.
    static constexpr int kLateToStop = 3;
    // Quick calls in a row, on the blocking path, that resume it.
    static constexpr int kQuickToResume = 16;

    bool polling() const { return mPolling; }
    // A poll ended: `longestGapNs` the longest jump of the clock within it; `late` when what
    // it waited for came only after its window.
    void onPoll(int64_t longestGapNs, bool late) {
        mQuick = 0;
        if (longestGapNs >= kDescheduledGapNs) return stop();
        mLate = late ? mLate + 1 : 0;
        if (mLate >= kLateToStop) stop();
    }
    // A call done on the blocking path, quick or not.
    void onBlockingCall(bool quick) {
        mQuick = quick ? mQuick + 1 : 0;
        if (mQuick >= kQuickToResume) {
            mPolling = true;
            mQuick = 0;
            countPollingChange(true);
        }
    }

private:
    void stop() {
        if (mPolling) countPollingChange(false);
        mPolling = false;
        mLate = 0;
        mQuick = 0;
    }
    bool mPolling = true;
    int mLate = 0;
    int mQuick = 0;
};

// A message taken out of a ring: its header checked against the entry it came in.
struct RingMessage {
    WireHeader header{};
    const uint8_t* payload = nullptr;  // lives until the next read
    size_t length = 0;
};
// False when the entry is not one framed message (the connection cannot go on).
bool parseRingMessage(const std::vector<uint8_t>& entry, RingMessage* out);

// The caller's half: requests out, replies in. One call at a time; markDead from any thread.
class ClientRings {
public:
    // The memory to offer the server, and the descriptor that carries it. 0 or an errno.
    static int create(std::shared_ptr<ClientRings>* out, UniqueFd* memfd);

    // Sends `header` and `payload`: through the request ring, or on the socket behind a
    // marker. Wakes a sleeping server with a doorbell. Waits for room (a ring full of one-way
    // calls) at most until `deadline`. 0 or an errno (EPIPE once dead, EPROTO when the server
    // broke the ring, ETIMEDOUT at the deadline, or the socket's).
    int send(int socketFd, WireHeader header, const iovec* pieces, size_t pieceCount, const int* fds,
             size_t fdCount, const Deadline& deadline);

    enum class Wait {
        kRingMessage,  // message() holds the reply
        kOnSocket,     // the reply is the next message on the socket
        kDead,         // the endpoint's death watch hung up
        kHungUp,       // the server closed this connection (not by itself a death)
        kTimedOut,     // the deadline passed first
        kBroken,       // the server broke the ring: this connection is done
    };
    // Spins for about twice the last reply's latency (bounded), then sleeps on the futex, at
    // most until `deadline`.
    Wait awaitReply(int socketFd, const Deadline& deadline);
    const RingMessage& message() const { return mMessage; }

    // From the death watch: the caller sleeping (or about to) returns kDead at once.
    void markDead();

private:
    ClientRings() = default;
    int writeEntry(RingEntryKind kind, const iovec* pieces, size_t count, size_t length, const Deadline& deadline);
    bool takeReply(Wait* result);

    SharedRings mShared;
    RingWriter mRequests;
    RingReader mReplies;
    std::vector<uint8_t> mEntry;
    RingMessage mMessage;
    std::atomic<bool> mDead{false};
    int64_t mSentNs = 0;
    int64_t mLastReplyNs = kMaxClientSpinNs / 2;
    PollGovernor mGovernor;
};

// The binder thread's half: requests in, replies out. Used by the thread that owns the
// connection at the time (the one EPOLLONESHOT handed it to).
class ServerRings {
public:
    // Maps the client's memory after checking it. 0 or an errno. The new rings start as a
    // sleeping server's: the first request comes with a doorbell.
    static int attach(int memfd, std::unique_ptr<ServerRings>* out);

    // The next request entry; for kMessage entries `message()` holds it.
    RingReader::Status read(RingEntryKind* kind);
    bool parse(RingMessage* out) const { return parseRingMessage(mEntry, out); }
    bool hasData() const { return mRequests.hasData(); }

    enum class Reply {
        kInRing,    // published in the reply ring
        kOnSocket,  // a marker is published: the caller sends the reply on the socket
        kBroken,    // the caller broke the ring or stopped reading it
    };
    // Publishes a reply, or the marker of one that cannot go through the ring (descriptors, or
    // too large). Wakes nobody: wakeClientIfSleeping() once the reply is on its way.
    Reply publishReply(WireHeader header, const uint8_t* payload, size_t length, size_t fdCount);
    void wakeClientIfSleeping() {
        if (mReplies.consumerSleeping()) mReplies.wakeConsumer();
    }

    bool prepareSleep() { return mRequests.prepareSleep(); }
    void endSleep() { mRequests.endSleep(); }
    // Before this side closes: a caller asleep on the futex looks at its socket.
    void wakeClient() { mReplies.wakeConsumer(); }

private:
    ServerRings() = default;

    SharedRings mShared;
    RingReader mRequests;
    RingWriter mReplies;
    std::vector<uint8_t> mEntry;

public:
    PollGovernor governor;  // the binder thread's polling of this connection's requests
};

}  // namespace transport
}  // namespace hwhost
