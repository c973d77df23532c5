// What the socket transport asks of the platform library: to run a transaction that arrived
// for one of this process's binders. Implemented beside the binders; the transport hands over
// the received bytes and descriptors and sends whatever reply comes back.
#pragma once

#include <hwbinder/Binder.h>
#include <hwhost/UniqueFd.h>
#include <sys/types.h>
#include <utils/Errors.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwhost {
namespace transport {

// The connection a transaction came in on. Called on the serving thread, at most once for a
// two-way transaction and never for a one-way one.
class ReplySink {
  public:
    virtual void sendReply(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) = 0;
    virtual void sendError(android::status_t status) = 0;
    // False once the target may have been unexported since it was found: it is then released
    // before the answer goes out. While true the caller keeps it for the connection's next call.
    virtual bool keepsTarget() const { return false; }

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

// Rebuilds the request, runs `target` under the caller's identity, and answers through `sink`.
// Unless the sink keeps it, the target is released before the answer goes out.
// The call's descriptors are taken or closed; its vector is left empty, its room kept.
void dispatchTransaction(android::sp<android::hardware::BHwBinder>& target, IncomingTransaction& call,
                         ReplySink& sink);

}  // namespace transport
}  // namespace hwhost
