// Listing the registry with each entry looked at, and saying why a lookup found nothing.
#include <hwhost/RegistryListing.h>
#include <hwhost/ServiceRegistry.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

namespace hwhost {
namespace {

ListedInstance look(const std::string& dir, const std::string& descriptor,
                    const std::string& instance, const RegistryEntry& entry, int probeMs) {
    ListedInstance listed{descriptor, instance, entry, {}};
    if (isOwnRegistration(dir, descriptor, instance, entry)) {
        listed.probe.state = EndpointState::kLive;
        listed.probe.peerPid = getpid();
        listed.probe.peerUid = geteuid();
    } else {
        listed.probe = probeEndpoint(entry.endpoint, probeMs);
    }
    return listed;
}

// Probes of a list in flight at once: enough that a few stopped services do not hold up the
// others, far below the descriptor limit, and one connection per endpoint, so far below the
// per-peer cap of any service.
constexpr size_t kProbesInFlight = 4;

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kProbeTimeoutMs));
}

// Looks at every endpoint that `all` names once, a few at a time, all within one probe bound:
// an endpoint reached after the bound is over gets a look that does not wait (a dead one still
// says so at once; one that would answer later is "no answer").
std::vector<ListedInstance> lookAtAll(const std::string& dir, std::vector<ListedInstance> all, bool includeDead) {
    std::map<std::pair<std::string, uint64_t>, size_t> indexOf;
    std::vector<EndpointAddress> endpoints;
    std::vector<size_t> probeOf(all.size(), SIZE_MAX);
    for (size_t i = 0; i < all.size(); ++i) {
        ListedInstance& listed = all[i];
        if (isOwnRegistration(dir, listed.descriptor, listed.instance, listed.entry)) {
            listed.probe.state = EndpointState::kLive;
            listed.probe.peerPid = getpid();
            listed.probe.peerUid = geteuid();
            continue;
        }
        const auto key = std::make_pair(listed.entry.endpoint.path, listed.entry.endpoint.incarnation);
        auto [it, added] = indexOf.emplace(key, endpoints.size());
        if (added) endpoints.push_back(listed.entry.endpoint);
        probeOf[i] = it->second;
    }

    std::vector<EndpointProbe> probes(endpoints.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
    std::atomic<size_t> next{0};
    auto probeRest = [&] {
        for (size_t i; (i = next.fetch_add(1)) < endpoints.size();) {
            probes[i] = probeEndpoint(endpoints[i], remainingMs(deadline));
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(kProbesInFlight, endpoints.size()); ++t) {
        try {
            helpers.emplace_back(probeRest);
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer probes at once, the same bound
        }
    }
    probeRest();
    for (std::thread& t : helpers) t.join();

    std::vector<ListedInstance> result;
    for (size_t i = 0; i < all.size(); ++i) {
        if (probeOf[i] != SIZE_MAX) all[i].probe = probes[probeOf[i]];
        if (includeDead || !all[i].dead()) result.push_back(std::move(all[i]));
    }
    return result;
}

std::string whereFrom() {
    const char* env = getenv("HWBINDER_RUNTIME_DIR");
    if (env != nullptr && env[0] != '\0') return "set by HWBINDER_RUNTIME_DIR";
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    return xdg != nullptr && xdg[0] != '\0' ? "the default under XDG_RUNTIME_DIR, as HWBINDER_RUNTIME_DIR is unset"
                                            : "the default, as neither HWBINDER_RUNTIME_DIR nor XDG_RUNTIME_DIR is set";
}

}  // namespace

std::vector<ListedInstance> listInstances(const std::string& dir, const std::string& descriptor,
                                          bool includeDead) {
    std::vector<ListedInstance> all;
    for (auto& [instance, entry] : readEntries(dir, descriptor)) {
        all.push_back(ListedInstance{descriptor, instance, std::move(entry), {}});
    }
    return lookAtAll(dir, std::move(all), includeDead);
}

std::vector<ListedInstance> listInstances(const std::string& dir, bool includeDead) {
    std::vector<ListedInstance> all;
    for (const std::string& descriptor : listDescriptors(dir)) {
        for (auto& [instance, entry] : readEntries(dir, descriptor)) {
            all.push_back(ListedInstance{descriptor, instance, std::move(entry), {}});
        }
    }
    return lookAtAll(dir, std::move(all), includeDead);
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
        return "instance \"" + instance + "\" of " + descriptor + " is not registered in the " +
               where +
               "; a service started with another HWBINDER_RUNTIME_DIR registers in that directory "
               "instead";
    }
    // The lookup that just failed on this entry has spent its bound: the look that explains it
    // takes only what is left (a dead or refusing endpoint still says so at once).
    const std::optional<LookupFailure> failure = takeLookupFailure(dir, descriptor, instance, *entry);
    int64_t boundMs = kProbeTimeoutMs;
    int probeMs = kProbeTimeoutMs;
    if (failure) {
        boundMs = failure->boundMs;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(failure->deadline -
                                                                       std::chrono::steady_clock::now());
        probeMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kProbeTimeoutMs));
    }
    const ListedInstance listed = look(dir, descriptor, instance, *entry, probeMs);
    const std::string pid = std::to_string(entry->pid);
    const bool lookupGotNoAnswer =
        failure && (failure->status == android::TIMED_OUT || failure->status == android::FAILED_TRANSACTION);
    switch (listed.probe.state) {
        case EndpointState::kLive:
            if (lookupGotNoAnswer) break;  // it answers now, but did not answer the lookup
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
           ") did not answer within " + std::to_string(boundMs) +
           " ms: it is busy, stopped, or at its limit of connections" +
           (listed.probe.error != 0 ? std::string(" (") + strerror(listed.probe.error) + ")"
                                    : std::string());
}

}  // namespace hwhost
