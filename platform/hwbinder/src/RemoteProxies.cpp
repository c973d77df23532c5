// Binders of other processes: the lookup through the transport, one proxy per remote object,
// and the obituaries at the death of the process behind them.
#include "RemoteProxies.h"

#include <hwhost/ClientDeadlines.h>
#include <hwhost/Endpoint.h>

#include <chrono>
#include <vector>

#include "ExportTable.h"

namespace hwhost {
namespace binding {

using android::sp;
using android::hardware::BpHwBinder;

// Turns an address and object number into a binder: an object of this process comes straight from
// the export table, any other through a connected endpoint whose table hands out the proxy. A
// table entry pairs a raw pointer, used only for identity, with a weak one, so the table keeps no
// proxy alive. The mutex is released before obituaries run.
sp<BpHwBinder> RemoteProxies::proxyFor(const std::shared_ptr<transport::RemoteEndpoint>& endpoint,
                                       uint64_t objectId) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mProxies.find(objectId);
    if (it != mProxies.end()) {
        // Promotion fails once the last strong reference is gone, even if forget() has not run
        // yet; the entry is then overwritten below.
        if (sp<BpHwBinder> existing = it->second.second.promote()) return existing;
    }
    sp<BpHwBinder> proxy = new BpHwBinder(endpoint, objectId);
    mProxies[objectId] = {proxy.get(), proxy};
    return proxy;
}

void RemoteProxies::forget(uint64_t objectId, BpHwBinder* proxy) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mProxies.find(objectId);
    // A newer proxy of the same object may have taken the slot while this one was dying.
    if (it != mProxies.end() && it->second.first == proxy) mProxies.erase(it);
}

void RemoteProxies::sendObituaries() {
    // Strong references are gathered first so that sendObituary() runs unlocked: the mutex is not
    // recursive, and a recipient may come back to this table.
    std::vector<sp<BpHwBinder>> proxies;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& [id, entry] : mProxies) {
            if (sp<BpHwBinder> p = entry.second.promote()) proxies.push_back(std::move(p));
        }
    }
    for (const sp<BpHwBinder>& p : proxies) p->sendObituary();
}

}  // namespace binding

android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address,
                                                      uint64_t objectId) {
    // Dropped on return: callers of this overload learn of a failure only by null.
    android::status_t status = android::OK;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(clientDeadlines().tryLookupMs);
    return connectBinder(address, objectId, deadline, &status);
}

android::sp<android::hardware::IBinder> connectBinder(
    const EndpointAddress& address, uint64_t objectId,
    std::chrono::steady_clock::time_point deadline, android::status_t* status) {
    *status = android::NAME_NOT_FOUND;
    // Object number 0 is refused before any connection, leaving NAME_NOT_FOUND.
    if (objectId == 0) return nullptr;
    if (transport::isLocalEndpoint(address)) {
        android::sp<android::hardware::IBinder> local = binding::findExport(objectId);
        if (local != nullptr) *status = android::OK;
        return local;
    }
    // Comes before connecting because these upcalls make the endpoint's RemoteProxies, which of()
    // casts to unchecked.
    binding::installBinderUpcalls();
    std::shared_ptr<transport::RemoteEndpoint> endpoint =
        transport::connectRemote(address, objectId, deadline, status);
    if (endpoint == nullptr) return nullptr;
    return binding::RemoteProxies::of(*endpoint).proxyFor(endpoint, objectId);
}

}  // namespace hwhost
