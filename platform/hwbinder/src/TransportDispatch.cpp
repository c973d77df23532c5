// Incoming transactions from the socket transport, run on this process's binders: the
// request is rebuilt into a parcel of its own, the target runs under the peer's identity, and
// the reply (or the error) is flattened back to the connection it came in on.
#include <hwbinder/IPCThreadState.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/TransportDispatch.h>

namespace hwhost {
namespace transport {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::IBinder;
using android::hardware::IPCThreadState;
using android::hardware::Parcel;

namespace {

void sendParcel(ReplySink& sink, const Parcel& reply) {
    std::vector<uint8_t>& bytes = outgoingScratch();
    std::vector<int> fds;
    const status_t st = ParcelWire::flatten(reply, &bytes, &fds);
    if (st != OK) {
        sink.sendError(st);
        return;
    }
    sink.sendReply(bytes.data(), bytes.size(), fds.data(), fds.size());
}

}  // namespace

void dispatchTransaction(sp<BHwBinder>& target, IncomingTransaction& call, ReplySink& sink) {
    const bool oneway = (call.flags & IBinder::FLAG_ONEWAY) != 0;
    Parcel data;
    const status_t rebuilt =
        ParcelWire::tryRebuild(call.payload, call.length, std::move(call.fds), &data);
    if (rebuilt != OK) {
        if (!oneway) sink.sendError(rebuilt);
        return;
    }

    struct Route {
        ReplySink* sink;
        bool replied;
    } route{&sink, false};
    auto replyCallback = [r = &route](Parcel& reply) {
        if (r->replied) return;  // one reply per transaction
        r->replied = true;
        sendParcel(*r->sink, reply);
    };

    IPCThreadState* self = IPCThreadState::self();
    const IPCThreadState::CallingIdentity previous =
        self->setCallingIdentity({call.callingPid, call.callingUid});
    Parcel reply;
    const status_t status = target->transact(call.code, data, &reply, call.flags,
                                             oneway ? IBinder::TransactCallback() : replyCallback);
    self->restoreCallingIdentity(previous);
    if (!sink.keepsTarget()) target.clear();

    if (oneway || route.replied) return;
    if (status == OK) {
        sendParcel(sink, reply);
    } else {
        // This process is alive: a DEAD_OBJECT its binder returns (a nested call's, handed on)
        // would make the caller take it for dead. The transport's own answer for an object no
        // longer exported is sent before any binder runs, and stays DEAD_OBJECT.
        sink.sendError(status == android::DEAD_OBJECT ? android::FAILED_TRANSACTION : status);
    }
}

}  // namespace transport
}  // namespace hwhost
