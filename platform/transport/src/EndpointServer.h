// This process's serving side: its endpoints (one listening socket per runtime directory)
// and the connections their peers open.
#pragma once

#include <hwhost/TransportDispatch.h>

namespace hwhost {
namespace transport {

// The library's upcalls in force; until it installs its own, ones that know no object.
Upcalls& upcalls();

}  // namespace transport
}  // namespace hwhost
