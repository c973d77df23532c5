// Another process's endpoint as this process sees it: a pool of idle connections for calls,
// one connection watched for hang-up (the death notice), and what the library keeps with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportEndpoint.h>

#include "LowLatency.h"
#include "Message.h"
#include "TransportFd.h"

namespace hwhost {
namespace transport {

class EventHandler;
class RemoteEndpoint;

// One connection of a client, used by one call at a time.
struct ClientConnection {
    TrackedFd fd;
    MessageReader reader;
    // Every request on the connection carries a number, which its answer must echo: an answer
    // to anything else (a second answer to an earlier call) is never taken for this one's.
    uint64_t nextNumber = 1;
    // The thread that last called on it (see callerTag()): the pool gives a thread back its own
    // connection, whose serving thread is still waiting on it for that caller's next request.
    const void* lastCaller = nullptr;
    std::shared_ptr<ClientRings> rings;  // set when the connection is in the low-latency mode
};

// A calling thread's own connection to one endpoint, taken and given back without the pool's
// lock: by exchange, so that the thread and a death (or the endpoint's end) never both own it.
// Shared by the thread's list and the endpoint's, each of which may outlive the other.
struct alignas(64) ThreadSlot {
    std::atomic<ClientConnection*> connection{nullptr};
    std::weak_ptr<RemoteEndpoint> endpoint;
    uint64_t serial = 0;   // the endpoint's
    bool counted = false;  // holds one of the endpoint's kept connections; its thread's
    ~ThreadSlot() { delete connection.exchange(nullptr); }
};

class RemoteEndpoint : public std::enable_shared_from_this<RemoteEndpoint> {
public:
    // The endpoint at `address`, once it has answered within `deadline` that `objectId` is
    // there; null when the endpoint or object is absent (*status NAME_NOT_FOUND) or the lookup
    // failed (*status says how).
    static std::shared_ptr<RemoteEndpoint> connect(const EndpointAddress& address, uint64_t objectId,
                                                   const Deadline& deadline, android::status_t* status);

    RemoteEndpoint(EndpointAddress address, uint64_t generation);
    ~RemoteEndpoint();

    // An idle connection (unless `fresh`), or a new one opened within `deadline`; on failure
    // the status (DEAD_OBJECT only once the peer is gone; kConnectionClosing when the new one
    // was evicted before it was used).
    android::status_t acquire(std::unique_ptr<ClientConnection>* out, const Deadline& deadline, bool fresh = false);
    // Back to the pool, for a connection whose last message was read whole.
    void release(std::unique_ptr<ClientConnection> connection);
    // The status of a call whose connection the peer closed: DEAD_OBJECT when the death watch
    // hangs up too (waited for a moment, within `deadline`), else FAILED_TRANSACTION: a live
    // peer dropped one connection, and is not reported dead for it.
    android::status_t lost(const Deadline& deadline);

    // True once the peer is gone, or when this endpoint was inherited through fork.
    bool isDead() const;
    // Made before the latest fork: every lock of it, and of what the library keeps with it,
    // is the parent's.
    bool isInherited() const;
    // From the watch: marks the endpoint dead, closes its connections and tells the library.
    void onHangUp();
    RemoteObjects& objects() { return *mObjects; }
    // A thread that kept a connection in `slot` is ending: the connection goes to the pool.
    void leaveSlot(const std::shared_ptr<ThreadSlot>& slot);

private:
    // Tests reach the lock through it, to hold it across a fork.
    friend class RemoteEndpointTestAccess;

    android::status_t probe(uint64_t objectId, const Deadline& deadline);
    bool startWatch(std::unique_ptr<ClientConnection> connection);
    // Offers a fresh connection the shared rings when this process has the mode.
    android::status_t offerRings(ClientConnection& connection, const Deadline& deadline);

    // This thread's slot for this endpoint; made (and listed) when `make`, else null if none.
    ThreadSlot* threadSlot(bool make);
    void releaseToPool(std::unique_ptr<ClientConnection> connection);

    const EndpointAddress mAddress;
    const uint64_t mGeneration;
    const uint64_t mSerial;  // unique in the process: a thread's slots are found by it
    // Read by every call: on a line of its own, away from the counts below.
    alignas(64) std::atomic<bool> mDead{false};
    // Connections kept in threads' slots, at most kMaxIdleConnections (as many again may wait
    // idle in the pool, for the threads past that bound). Changes only when a thread starts or
    // stops keeping one, not per call.
    alignas(64) std::atomic<size_t> mThreadKept{0};
    // Every method that a forked child may reach looks at mGeneration (isDead, isInherited)
    // before it takes mMutex.
    // The watch may hang up before startWatch has stored its token: taken by exchange.
    std::atomic<uint64_t> mWatchToken{0};
    int mWatchFd = -1;  // set before the watch is armed
    mutable std::mutex mMutex;  // guards the four below
    // Held so that its descriptor stays open while lost() polls it; dropped at the hang-up.
    std::shared_ptr<EventHandler> mWatch;
    std::vector<std::unique_ptr<ClientConnection>> mIdle;
    // Every connection's rings, idle or in a call, so that the watch can wake a sleeping caller.
    std::vector<std::weak_ptr<ClientRings>> mRings;
    std::vector<std::shared_ptr<ThreadSlot>> mSlots;  // of the threads that called
    const std::unique_ptr<RemoteObjects> mObjects;  // the library's, with a lock of its own
};

// Opens a connection to `address` and greets it within `deadline`; `objectId` (0 for none) must
// exist there; `deathWatch` marks it as this process's watch of the endpoint. NAME_NOT_FOUND
// when nobody listens there, it is another incarnation or has no such object; kConnectionLost
// when the endpoint closed the connection; kConnectionClosing when it refused it at its cap;
// TIMED_OUT at the deadline.
android::status_t openConnection(const EndpointAddress& address, uint64_t objectId,
                                 std::unique_ptr<ClientConnection>* out, const Deadline& deadline,
                                 bool deathWatch = false);
// Within the client: the peer closed the connection. Whether it died is for lost() to say.
constexpr android::status_t kConnectionLost = android::DEAD_OBJECT;
// Within the client, never returned out of it: the peer sent its closing notice (evicted at its
// cap), so nothing on the connection that was not answered was read, and a request may go again
// on a new connection.
constexpr android::status_t kConnectionClosing = android::WOULD_BLOCK;
// The status for a failed socket call's errno.
android::status_t statusFromErrno(int err);

}  // namespace transport
}  // namespace hwhost
