// Incoming transactions from the socket transport, run on this process's binders: the
// request is rebuilt into a parcel of its own, the target runs under the peer's identity, and
// the reply (or the error) is flattened back to the connection it came in on.
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Recording.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/Trace.h>
#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportWire.h>

#include <memory>

namespace hwhost {
namespace transport {

// The transport keeps numbers of its own for what it must know of the library's wire.
static_assert(kOneWayFlag == android::hardware::IBinder::FLAG_ONEWAY);
static_assert(kMaxWireFds == kMaxFdsPerMessage);
static_assert(kMaxPayloadBytes == kMaxTransactionBytes + kMaxObjectsPerMessage * 64);
static_assert(kMaxMessageBytes <= kMaxPayloadBytes, "every flattened parcel must fit a message");

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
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

void dispatchTransaction(sp<BHwBinder>& target, IncomingTransaction& call, ReplySink& sink) {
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
    if (!sink.keepsTarget()) target.clear();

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

}  // namespace transport
}  // namespace hwhost
