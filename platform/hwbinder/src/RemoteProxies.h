// The proxies of one remote endpoint's objects: at most one live proxy per object, and the
// obituaries they send when the endpoint's process dies. Kept by the transport with the endpoint.
#pragma once

#include <hwbinder/BpHwBinder.h>
#include <hwhost/TransportCalls.h>
#include <hwhost/TransportDispatch.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace hwhost {
namespace binding {

class RemoteProxies final : public transport::RemoteObjects {
  public:
    static RemoteProxies& of(transport::RemoteEndpoint& endpoint) {
        return static_cast<RemoteProxies&>(transport::remoteObjects(endpoint));
    }

    // The live proxy of `objectId` at `endpoint` (whose table this is), made if there is none.
    android::sp<android::hardware::BpHwBinder> proxyFor(
        const std::shared_ptr<transport::RemoteEndpoint>& endpoint, uint64_t objectId);
    // A proxy going away. Never in a forked child for an inherited endpoint: the lock is the
    // parent's.
    void forget(uint64_t objectId, android::hardware::BpHwBinder* proxy);
    // The endpoint's process died: every live proxy tells its recipients.
    void sendObituaries();

  private:
    // Tests reach the lock through it, to hold it across a fork.
    friend class RemoteProxiesTestAccess;

    std::mutex mMutex;  // guards the one below
    std::map<uint64_t,
             std::pair<android::hardware::BpHwBinder*, android::wp<android::hardware::BpHwBinder>>>
        mProxies;
};

}  // namespace binding
}  // namespace hwhost
