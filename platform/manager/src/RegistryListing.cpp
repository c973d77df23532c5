// Listing the registry with each entry looked at, and saying why a lookup found nothing.
#include <hwhost/RegistryListing.h>
#include <hwhost/ServiceRegistry.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace hwhost {
namespace {

ListedInstance look(const std::string& dir, const std::string& descriptor,
                    const std::string& instance, const RegistryEntry& entry) {
    ListedInstance listed{descriptor, instance, entry, {}};
    if (isOwnRegistration(dir, descriptor, instance, entry)) {
        listed.probe.state = EndpointState::kLive;
        listed.probe.peerPid = getpid();
        listed.probe.peerUid = geteuid();
    } else {
        listed.probe = probeEndpoint(entry.endpoint, kProbeTimeoutMs);
    }
    return listed;
}

std::string whereFrom() {
    const char* env = getenv("HWBINDER_RUNTIME_DIR");
    return env != nullptr && env[0] != '\0' ? "set by HWBINDER_RUNTIME_DIR"
                                            : "the default, as HWBINDER_RUNTIME_DIR is unset";
}

}  // namespace

std::vector<ListedInstance> listInstances(const std::string& dir, const std::string& descriptor,
                                          bool includeDead) {
    std::vector<ListedInstance> result;
    for (const auto& [instance, entry] : readEntries(dir, descriptor)) {
        ListedInstance listed = look(dir, descriptor, instance, entry);
        if (includeDead || !listed.dead()) result.push_back(std::move(listed));
    }
    return result;
}

std::vector<ListedInstance> listInstances(const std::string& dir, bool includeDead) {
    std::vector<ListedInstance> result;
    for (const std::string& descriptor : listDescriptors(dir)) {
        for (ListedInstance& listed : listInstances(dir, descriptor, includeDead))
            result.push_back(std::move(listed));
    }
    return result;
}

const char* endpointStateName(EndpointState state) {
    switch (state) {
        case EndpointState::kLive:
            return "live";
        case EndpointState::kGone:
        case EndpointState::kOtherIncarnation:
            return "dead";
        case EndpointState::kRefused:
            return "refused";
        case EndpointState::kNoAnswer:
            return "no answer";
    }
    return "?";
}

std::string explainLookupFailure(const std::string& dir, const std::string& descriptor,
                                 const std::string& instance) {
    const std::string where = "runtime directory " + dir + " (" + whereFrom() + ")";
    const std::optional<RegistryEntry> entry = readEntry(dir, descriptor, instance);
    if (!entry) {
        return "no instance \"" + instance + "\" of " + descriptor + " is registered in the " +
               where +
               "; a service started with another HWBINDER_RUNTIME_DIR registers in that directory "
               "instead";
    }
    const ListedInstance listed = look(dir, descriptor, instance, *entry);
    const std::string pid = std::to_string(entry->pid);
    switch (listed.probe.state) {
        case EndpointState::kLive:
            return "instance \"" + instance + "\" of " + descriptor + " in the " + where +
                   " (pid " + pid + ") answers, but not for the object its entry names";
        case EndpointState::kGone:
        case EndpointState::kOtherIncarnation:
            return "instance \"" + instance + "\" of " + descriptor + " in the " + where +
                   " is dead: pid " + pid + " no longer serves its endpoint " +
                   entry->endpoint.path +
                   " (the service ended without a clean shutdown); start it again";
        case EndpointState::kRefused:
            return "instance \"" + instance + "\" of " + descriptor + " in the " + where + ": " +
                   describeRefusal(*entry, listed.probe);
        case EndpointState::kNoAnswer:
            if (listed.probe.connectionCap != 0) {
                return "instance \"" + instance + "\" of " + descriptor + " in the " + where + " (pid " + pid +
                       ") is at its connection cap (" + std::to_string(listed.probe.connectionCap) +
                       ") and has no idle connection to give up; try again when its clients close some";
            }
            break;
    }
    return "instance \"" + instance + "\" of " + descriptor + " in the " + where + " (pid " + pid +
           ") did not answer within " + std::to_string(kProbeTimeoutMs) +
           " ms: it is busy, or at its limit of connections" +
           (listed.probe.error != 0 ? std::string(" (") + strerror(listed.probe.error) + ")"
                                    : std::string());
}

}  // namespace hwhost
