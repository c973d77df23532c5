// Clearing what dead service processes leave in the registry: their entries and their
// endpoint sockets. Only what is provably gone is removed, never a live process's.
#pragma once

#include <functional>
#include <string>

namespace hwhost {

// Removes from the runtime directory `dir`:
//  - every entry whose endpoint is provably gone (no socket, nobody listening, or another
//    incarnation), probed outside any lock (each endpoint once, all within one probe bound)
//    and then removed under the descriptor directory's lock only while the file is still
//    byte-identical to the one probed;
//  - every endpoint socket (in ep/, and staged ones in tmp/) whose pid, from its name, is not
//    a live process and on which nobody listens.
// `removed` is called once per removal with "<descriptor>/<instance>" or "socket <path>".
// Returns the number of removals.
int pruneRegistry(const std::string& dir, const std::function<void(const std::string& what)>& removed);

// Removes the endpoint socket `path` of an entry a registration replaced, when it lies in
// `dir`/ep/, its pid is not a live process and nobody listens on it. True when removed.
bool removeDeadEndpointSocket(const std::string& dir, const std::string& path);

// For tests: called by pruneRegistry after an entry was probed dead and before it is
// removed, with its descriptor and instance. Null for none. Not for use while a prune runs.
void setPruneProbeHookForTest(std::function<void(const std::string& descriptor, const std::string& instance)> hook);

}  // namespace hwhost
