// A service process's clean exit from the registry (a call of this host runtime; the device's
// services are ended by their init system instead).
#pragma once

#include <hwhost/RequiresCxx17.h>

namespace hwhost {

// Ends this process's service: removes every registry entry it wrote that still names it
// (an entry a newer registration replaced is left alone), closes and unlinks its endpoint, and
// makes every binder thread return once it has finished the call in hand, so that
// joinRpcThreadpool() returns and main can exit. Later registrations fail. Idempotent.
//
// Any thread, e.g. one reading a signalfd; never from a signal handler (it takes locks and
// does file-system work). The runtime installs no signal handler of its own: block SIGTERM
// and SIGINT in main before any thread starts, read them from a signalfd on a thread of your
// own, and call this there.
void shutdownService();

}  // namespace hwhost
