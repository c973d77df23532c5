// What the socket transport asks of the library. Incoming transactions run on this process's
// binders: the target is found by its object number (or in the connection's slot), the request
// is rebuilt into a parcel of its own, the target runs under the peer's identity, and the reply
// (or the error) is flattened back to the connection it came in on. And the death of a remote
// endpoint's process is told to its proxies.
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Recording.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/Trace.h>
#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportWire.h>

#include <memory>
#include <mutex>
#include <utility>

#include "ExportTable.h"
#include "RemoteProxies.h"

namespace hwhost {
namespace binding {

using namespace transport;

// The transport keeps numbers of its own for what it must know of the library's wire.
static_assert(kOneWayFlag == android::hardware::IBinder::FLAG_ONEWAY);
static_assert(kMaxWireFds == kMaxFdsPerMessage);
static_assert(kMaxPayloadBytes == kMaxTransactionBytes + kMaxObjectsPerMessage * 64);
static_assert(kMaxMessageBytes <= kMaxPayloadBytes, "every flattened parcel must fit a message");

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::Parcel;
using hwhost::record::RecordedCall;

namespace {

// The status sent: OK for a reply, else the error.
status_t sendParcel(ReplySink& sink, const Parcel& reply, RecordedCall* recorded) {
    std::vector<uint8_t>& bytes = outgoingScratch();
    std::vector<int> fds;
    const status_t st = ParcelWire::flatten(reply, &bytes, &fds);
    if (recorded != nullptr) {
        // Before the reply goes: once it has, the caller may reuse its descriptors.
        if (st == OK) recorded->setReply(bytes.data(), bytes.size(), fds.size());
        recorded->captureAfter();
    }
    if (st != OK) {
        sink.sendError(st);
        return st;
    }
    sink.sendReply(bytes.data(), bytes.size(), fds.data(), fds.size());
    return OK;
}

}  // namespace

void dispatchTransaction(TargetRef& target, uint64_t foundAt, IncomingTransaction& call, ReplySink& sink) {
    const bool oneway = (call.flags & IBinder::FLAG_ONEWAY) != 0;
    std::unique_ptr<RecordedCall> recorded;
    if (hwhost::record::enabled()) {
        recorded = std::make_unique<RecordedCall>(hwhost::record::Direction::kServed, call.code,
                                                  call.flags, target.get());
        std::vector<int> raw;
        for (const UniqueFd& fd : call.fds) raw.push_back(fd.get());
        recorded->setPeer(static_cast<uint32_t>(call.callingPid));
        recorded->setRequest(call.payload, call.length, raw.data(), raw.size());
    }
    Parcel data;
    const status_t rebuilt =
        ParcelWire::tryRebuild(call.payload, call.length, std::move(call.fds), &data);
    if (rebuilt != OK) {
        if (!oneway) sink.sendError(rebuilt);
        if (recorded) recorded->finish(rebuilt);
        return;
    }
    if (recorded) recorded->setDescriptorFrom(data);

    struct Route {
        ReplySink* sink;
        bool replied;
        status_t sent;
        RecordedCall* recorded;
    } route{&sink, false, OK, recorded.get()};
    auto replyCallback = [r = &route](Parcel& reply) {
        if (r->replied) return;  // one reply per transaction
        r->replied = true;
        r->sent = sendParcel(*r->sink, reply, r->recorded);
    };

    IPCThreadState* self = IPCThreadState::self();
    const IPCThreadState::CallingIdentity previous =
        self->setCallingIdentity({call.callingPid, call.callingUid});
    Parcel reply;
    status_t status;
    {
        // The caller's flow ends in the first section the target opens.
        const IncomingFlowScope flow(call.callingPid, call.traceFlow);
        status = target->transact(call.code, data, &reply, call.flags,
                                  oneway ? IBinder::TransactCallback() : replyCallback);
    }
    self->restoreCallingIdentity(previous);
    // Unexported since it was found: released before the answer goes out, so a caller that
    // has the answer finds it gone.
    if (foundAt != exportGeneration()) target.reset();

    status_t result = status;
    if (route.replied) {
        result = route.sent;
    } else if (!oneway && status == OK) {
        result = sendParcel(sink, reply, recorded.get());
    } else if (!oneway) {
        if (recorded) recorded->captureAfter();
        // This process is alive: a DEAD_OBJECT its binder returns (a nested call's, handed on)
        // would make the caller take it for dead. The transport's own answer for an object no
        // longer exported is sent before any binder runs, and stays DEAD_OBJECT.
        sink.sendError(status == android::DEAD_OBJECT ? android::FAILED_TRANSACTION : status);
    }
    if (recorded) recorded->finish(result);
}

namespace {

class BinderUpcalls final : public Upcalls {
public:
    bool isExported(uint64_t objectId) override { return binding::isExported(objectId); }

    void dispatch(uint64_t objectId, TargetSlot& slot, IncomingTransaction& call, ReplySink& sink) override {
        // The target of the connection's last call, while nothing was unexported since: no
        // table lock and no reference counting per call (it moves out of the slot and back).
        TargetRef target;
        TargetRef stale;  // released outside the lock: its destructor is user code
        uint64_t foundAt;
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            foundAt = exportGeneration();
            TargetRef held = TargetRef::adopt(std::exchange(slot.target, nullptr));
            if (held && slot.objectId == objectId && slot.generation == foundAt) {
                target = std::move(held);
            } else {
                stale = std::move(held);
                slot.objectId = objectId;
                slot.generation = foundAt;
            }
        }
        stale.reset();
        if (!target) target = findTarget(objectId);
        if (!target) {
            call.fds.clear();
            if ((call.flags & kOneWayFlag) == 0) sink.sendError(android::DEAD_OBJECT);
            return;
        }
        dispatchTransaction(target, foundAt, call, sink);
        if (!target) return;
        std::lock_guard<std::mutex> lock(slot.mutex);
        // An unexport that came since finds nothing here to take, so the target is released
        // (after the lock) instead.
        if (slot.target == nullptr && slot.objectId == objectId && slot.generation == exportGeneration()) {
            slot.target = target.release();
        }
    }

    void releaseTarget(void* held) override { TargetRef::adopt(held).reset(); }

    std::unique_ptr<RemoteObjects> makeRemoteObjects() override { return std::make_unique<RemoteProxies>(); }

    void peerDied(RemoteEndpoint& endpoint) override { RemoteProxies::of(endpoint).sendObituaries(); }
};

}  // namespace

void installBinderUpcalls() {
    static BinderUpcalls* const upcalls = [] {
        auto* made = new BinderUpcalls();  // never destroyed: binder threads use it
        installUpcalls(made);
        return made;
    }();
    (void)upcalls;
}

}  // namespace binding
}  // namespace hwhost
