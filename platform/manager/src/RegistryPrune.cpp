// hwcall prune and a starting service's cleanup: entries and sockets of dead endpoints only.
#include <hwhost/RegistryPrune.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <hwhost/Endpoint.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/UniqueFd.h>

namespace hwhost {
namespace {

// The kernel's PID_MAX_LIMIT.
constexpr unsigned long kMaxPid = 4194304;

std::function<void(const std::string&, const std::string&)>& probeHook() {
    static auto* hook = new std::function<void(const std::string&, const std::string&)>();
    return *hook;
}

// The pid that starts an endpoint's name: "<pid>-<hex>" in ep/ and tmp/. 0 when it is not one.
pid_t pidOfSocketName(const std::string& name) {
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 7 || dash + 1 == name.size()) return 0;
    unsigned long pid = 0;
    for (size_t i = 0; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        pid = pid * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    for (size_t i = dash + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return pid == 0 || pid > kMaxPid ? 0 : static_cast<pid_t>(pid);
}

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// True only when a connect to `path` is refused: a socket nobody listens on. A live listener
// (even one a forked child inherited) or any doubt keeps the socket.
bool nobodyListens(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.ok()) return false;
    return connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
}

// Removes the socket `name` in `sockDir` when its process is gone and nobody listens on it.
bool removeIfDeadSocket(const std::string& sockDir, const std::string& name) {
    const pid_t pid = pidOfSocketName(name);
    if (pid == 0 || processExists(pid)) return false;
    const std::string path = sockDir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
    if (!nobodyListens(path)) return false;
    return unlink(path.c_str()) == 0;
}

std::vector<std::string> socketNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void setPruneProbeHookForTest(std::function<void(const std::string&, const std::string&)> hook) {
    probeHook() = std::move(hook);
}

bool removeDeadEndpointSocket(const std::string& dir, const std::string& path) {
    const std::string epDir = dir + "/ep";
    // An entry names its endpoint: only a socket of our own registry's ep/ is ours to clear.
    if (path.size() <= epDir.size() + 1 || path.compare(0, epDir.size() + 1, epDir + "/") != 0) return false;
    const std::string name = path.substr(epDir.size() + 1);
    if (name.find('/') != std::string::npos) return false;
    return removeIfDeadSocket(epDir, name);
}

int pruneRegistry(const std::string& dir, const std::function<void(const std::string&)>& removed) {
    int count = 0;
    // Each endpoint probed once, a few at a time, all within one probe bound: a registry of
    // stopped (not dead) services costs the prune one bound, not one per service.
    for (const ListedInstance& listed : listInstances(dir, true)) {
        if (!listed.dead()) continue;
        // The bytes now, only while they are still the registration that was probed; then
        // removed under the registration lock only if still byte for byte these.
        const std::optional<std::string> text = readEntryText(dir, listed.descriptor, listed.instance);
        if (!text) continue;
        const std::optional<RegistryEntry> entry = parseEntry(*text);
        if (!entry || !entry->sameRegistration(listed.entry)) continue;
        if (probeHook()) probeHook()(listed.descriptor, listed.instance);
        if (removeEntryIfUnchanged(dir, listed.descriptor, listed.instance, *text)) {
            ++count;
            removed(listed.descriptor + "/" + listed.instance);
        }
    }
    for (const char* sub : {"ep", "tmp"}) {
        const std::string sockDir = dir + "/" + sub;
        for (const std::string& name : socketNames(sockDir)) {
            if (removeIfDeadSocket(sockDir, name)) {
                ++count;
                removed("socket " + sockDir + "/" + name);
            }
        }
    }
    return count;
}

}  // namespace hwhost
