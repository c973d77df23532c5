// What the socket transport asks of the platform library, which keeps the binders: whether an
// object number is exported, to run a transaction that arrived for one, and to tell the proxies
// of a remote endpoint whose process died. The transport knows objects by number only.
#pragma once

#include <hwhost/UniqueFd.h>
#include <sys/types.h>
#include <utils/Errors.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hwhost {
namespace transport {

class RemoteEndpoint;

// The connection a transaction came in on. Called on the serving thread, at most once for a
// two-way transaction and never for a one-way one.
class ReplySink {
  public:
    virtual void sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) = 0;
    virtual void sendError(android::status_t status) = 0;

  protected:
    ~ReplySink() = default;
};

struct IncomingTransaction {
    uint32_t code = 0;
    uint32_t flags = 0;
    const uint8_t* payload = nullptr;  // valid for the call
    size_t length = 0;
    std::vector<UniqueFd> fds;  // owned by the call: closed unless a rebuilt parcel takes them
    pid_t callingPid = 0;       // the kernel's record of the peer, never a value it sent
    uid_t callingUid = 0;
    int32_t traceFlow = 0;      // the caller's number for the call's trace flow; 0: none
};

// A connection's room for the library's target of its last call: while the slot holds it, the
// next call to the same object takes no table lock and no reference count. The fields are the
// library's to fill; the transport only keeps the slot, empties it for an unexport
// (takeCachedTargets) and hands what it holds back when the connection ends (releaseTarget).
struct TargetSlot {
    std::mutex mutex;         // guards the three below; never held across a call
    void* target = nullptr;   // one strong reference of the library's, or null
    uint64_t objectId = 0;    // the object it was found for
    uint64_t generation = 0;  // the library's count of unexports when it was found
};

// The library's part of a remote endpoint (the proxies of its objects): made with the endpoint
// and destroyed with it; opaque here.
class RemoteObjects {
  public:
    virtual ~RemoteObjects() = default;
};

class Upcalls {
  public:
    // For the handshake and probes: is `objectId` exported by this process? Binder threads.
    virtual bool isExported(uint64_t objectId) = 0;
    // Runs a transaction that arrived for `objectId` on the connection whose slot is `slot`,
    // and answers through `sink` (DEAD_OBJECT when the object is not exported). The call's
    // descriptors are taken or closed; its vector is left empty, its room kept.
    virtual void dispatch(uint64_t objectId, TargetSlot& slot, IncomingTransaction& call, ReplySink& sink) = 0;
    // A connection ends while its slot holds `target`. No transport lock is held.
    virtual void releaseTarget(void* target) = 0;
    // For a remote endpoint being made.
    virtual std::unique_ptr<RemoteObjects> makeRemoteObjects() = 0;
    // `endpoint`'s process died: called once, on the thread that saw it, after the endpoint
    // was marked dead and its connections were closed. No transport lock is held.
    virtual void peerDied(RemoteEndpoint& endpoint) = 0;

  protected:
    ~Upcalls() = default;
};

// Puts the library's upcalls in force, before it exports or looks up anything; `upcalls` lives
// until the process ends. Until then the transport knows no object and tells no proxy.
void installUpcalls(Upcalls* upcalls);

}  // namespace transport
}  // namespace hwhost
