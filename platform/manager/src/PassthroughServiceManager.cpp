// The passthrough service manager: the implementations this process can load itself, and the
// debugDump view shared with the registry's manager.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <hwhost/Passthrough.h>
#include <hwhost/PassthroughClients.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/RuntimeDir.h>

namespace hwhost {
namespace {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceManager;
using android::hidl::manager::V1_0::IServiceNotification;
using InstanceDebugInfo = IServiceManager::InstanceDebugInfo;

// Pointer size decides: 8 bytes reports IS_64BIT, anything else IS_32BIT.
constexpr DebugInfo::Architecture kOwnArch =
    sizeof(void*) == 8 ? DebugInfo::Architecture::IS_64BIT : DebugInfo::Architecture::IS_32BIT;

// Record of which processes obtained which passthrough object. notePassthroughClient fills it and
// debugDumpInstances reads it, both under the mutex.
struct Clients {
    std::mutex mutex;  // guards the one below
    std::map<std::pair<std::string, std::string>, std::set<int32_t>> pids;  // by descriptor, instance
};
// Initialisation of a function-local static is thread-safe, so the first callers may race here and
// still share one object.
Clients& clients() {
    static auto* c = new Clients();  // never destroyed: a passthrough object may outlive main
    return *c;
}

// The descriptor check is the stricter one: it also refuses the reserved names "ep" and "tmp",
// which an instance may carry.
bool validNames(const std::string& descriptor, const std::string& instance) {
    return isValidDescriptorName(descriptor) && android::hardware::details::isValidInstanceName(instance);
}

// Answers lookups by loading libraries from the passthrough path. It keeps no registrations, so
// add and both notification calls report false and the listings are empty.
class PassthroughServiceManager : public ServiceManagerCommon {
public:
    PassthroughServiceManager() : ServiceManagerCommon(false) {}
    // The implementation itself, loaded into this process (never wrapped).
    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
        // A malformed name gives a null object inside a successful Return, the same answer as for
        // a name that nothing implements.
        if (!validNames(fqName, name)) return sp<IBase>();
        return getPassthroughService(fqName, name, true, ANDROID_LOG_ERROR);
    }
    Return<bool> add(const hidl_string&, const sp<IBase>&) override { return false; }
    Return<Transport> getTransport(const hidl_string& fqName, const hidl_string& name) override {
        if (!validNames(fqName, name)) return Transport::EMPTY;
        // Decided from the descriptor's library file alone; the instance name is validated but not
        // looked up. An instance the library does not know still reports PASSTHROUGH, and get then
        // returns null.
        return hasPassthroughLibrary(fqName) ? Transport::PASSTHROUGH : Transport::EMPTY;
    }
    // Which libraries answer which names is known only by loading them: nothing is listed.
    Return<void> list(list_cb _hidl_cb) override {
        // The callback is invoked even with nothing to report, since a HIDL caller receives its
        // results only through it.
        _hidl_cb(hidl_vec<hidl_string>());
        return Void();
    }
    Return<void> listByInterface(const hidl_string&, list_cb _hidl_cb) override {
        _hidl_cb(hidl_vec<hidl_string>());
        return Void();
    }
    Return<bool> registerForNotifications(const hidl_string&, const hidl_string&,
                                          const sp<IServiceNotification>&) override {
        return false;
    }
    Return<bool> unregisterForNotifications(const hidl_string&, const hidl_string&,
                                            const sp<IServiceNotification>&) override {
        return false;
    }
};

}  // namespace

// Notes this process as a client of the named object. The pids form a set, so repeated calls from
// one process leave a single entry; invalid names are ignored.
void notePassthroughClient(const std::string& descriptor, const std::string& instance) {
    if (!validNames(descriptor, instance)) return;
    Clients& c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.pids[{descriptor, instance}].insert(static_cast<int32_t>(getpid()));
}

// Puts registered instances first, when asked for, then the passthrough objects noted in this
// process. The two parts are not merged, so a name present in both appears twice.
std::vector<InstanceDebugInfo> debugDumpInstances(bool withRegistered) {
    std::vector<InstanceDebugInfo> out;
    // An empty directory stands both for "not wanted" and for "no usable runtime directory";
    // either way only the passthrough part is returned.
    const std::string dir = withRegistered ? usableRuntimeDir() : std::string();
    if (!dir.empty()) {
        for (const ListedInstance& listed : listInstances(dir, false)) {
            InstanceDebugInfo info;
            info.interfaceName = listed.descriptor;
            info.instanceName = listed.instance;
            // Registered instances carry the pid from their entry file. Their client list and
            // architecture are not filled in here.
            info.pid = static_cast<int32_t>(listed.entry.pid);
            out.push_back(std::move(info));
        }
    }
    // Taken only after the registry files have been read, so file access does not hold up
    // notePassthroughClient.
    Clients& c = clients();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& [key, pids] : c.pids) {
        InstanceDebugInfo info;
        info.interfaceName = key.first;
        info.instanceName = key.second;
        // The set iterates in ascending order, so the pids come out sorted and without duplicates.
        info.clientPids = hidl_vec<int32_t>(std::vector<int32_t>(pids.begin(), pids.end()));
        info.arch = kOwnArch;  // loaded into this very process
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace hwhost

namespace android {
namespace hardware {

sp<::android::hidl::manager::V1_0::IServiceManager> getPassthroughServiceManager() {
    // Never destroyed, like the registry's manager: callers may ask for it while exiting.
    static auto* const manager = [] {
        // The extra strong reference is never given back. Without it the count would fall to zero,
        // and the object would be deleted, as soon as the first caller dropped its sp.
        auto* m = new hwhost::PassthroughServiceManager();
        m->incStrong(m);
        return m;
    }();
    return manager;
}

}  // namespace hardware
}  // namespace android
