// This process's serving side: its endpoints (one listening socket per runtime directory),
// the binders exported through them, and the connections their peers open.
#pragma once

#include <cstdint>

#include <hwbinder/Binder.h>
#include <hwhost/Endpoint.h>

namespace hwhost {
namespace transport {

// True when `address` is one of this process's own endpoints, in this incarnation.
bool isLocalEndpoint(const EndpointAddress& address);
// The binder exported under `objectId`, or null.
android::sp<android::hardware::BHwBinder> findExport(uint64_t objectId);

}  // namespace transport
}  // namespace hwhost
