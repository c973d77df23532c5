// What the registry holds, each entry looked at: for the service manager's lists and for
// tools that show instances, their pids and whether they answer.
#pragma once

#include <hwhost/Endpoint.h>
#include <hwhost/RegistryEntry.h>

#include <string>
#include <vector>

namespace hwhost {

struct ListedInstance {
    std::string descriptor;
    std::string instance;
    RegistryEntry entry;
    EndpointProbe probe;  // kLive without a connection for this process's own registrations
    bool dead() const { return isDeadEndpoint(probe.state); }
};

// Every parseable entry in `dir`, sorted by descriptor and instance; dead ones (their
// endpoint gone, or another incarnation) only with includeDead. Reads only: never removes.
// Each distinct endpoint is probed once, a few at a time, and the whole list within one
// probe bound (kProbeTimeoutMs), however many endpoints do not answer. Blocking; any thread.
std::vector<ListedInstance> listInstances(const std::string& dir, bool includeDead);
// The instances of one descriptor, the same way.
std::vector<ListedInstance> listInstances(const std::string& dir, const std::string& descriptor,
                                          bool includeDead);

// "live", "dead", "refused", "no answer".
const char* endpointStateName(EndpointState state);

// Why descriptor/instance in `dir` gave no service, as a sentence that names the directory,
// the pids and uids involved and the setting that governs the case.
std::string explainLookupFailure(const std::string& dir, const std::string& descriptor,
                                 const std::string& instance);

}  // namespace hwhost
