// This process's binders behind its serving endpoint, and binders of other processes' endpoints:
// the seam between the registry (which names objects in entry files) and the socket transport,
// which knows the objects by number only.
#pragma once

#include <hwbinder/Binder.h>
#include <hwbinder/IBinder.h>
#include <hwhost/TransportEndpoint.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace hwhost {

// Makes `binder` reachable from other processes through this process's endpoint, which is
// created on first use under `runtimeDir`/ep/ (runtimeDir already validated by the caller).
// The endpoint holds the binder strongly until unexportBinder. The same binder exported
// twice keeps its object id.
android::status_t exportBinder(const android::sp<android::hardware::BHwBinder>& binder,
                               const std::string& runtimeDir, EndpointAddress* address,
                               uint64_t* objectId);
void unexportBinder(uint64_t objectId);

// A binder living in another process; null when the endpoint is missing, refuses the
// connection, or is another incarnation. For this process's own endpoint, the local binder.
// Bounded as a lookup that does not wait (ClientDeadlines::tryLookupMs).
android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address,
                                                      uint64_t objectId);
// The same within `deadline`, the handshake included. When null, *status says why:
// NAME_NOT_FOUND when the endpoint is absent (no socket, nobody listening, another incarnation)
// or has no such object; else what stopped the lookup (TIMED_OUT, FAILED_TRANSACTION when the
// endpoint closed the connection, as one at its connection cap does), which is no absence.
android::sp<android::hardware::IBinder> connectBinder(
    const EndpointAddress& address, uint64_t objectId,
    std::chrono::steady_clock::time_point deadline, android::status_t* status);

}  // namespace hwhost
