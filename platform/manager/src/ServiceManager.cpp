// The embedded service manager: the registry's directory read and watched in-process, with
// no daemon behind it.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/ServiceManagement.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <hwhost/Manifest.h>
#include <hwhost/Passthrough.h>
#include <hwhost/PassthroughClients.h>
#include <hwhost/PerProcess.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/RegistryWatcher.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/Settings.h>
#include <log/log.h>

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";
const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android

namespace hwhost {
namespace {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceManager;
using android::hidl::manager::V1_0::IServiceNotification;

// Which file an entry was when last reported: a re-registration is a new file (it is renamed
// into place), so the same identity seen twice is one registration, not two.
struct FileId {
    ino_t ino = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileId& o) const { return ino == o.ino && ctimeNs == o.ctimeNs; }
};

// The identity of a parseable entry, or nothing.
std::optional<FileId> entryId(const std::string& dir, const std::string& fqName, const std::string& instance) {
    struct stat st {};
    const std::string path = dir + "/" + fqName + "/" + instance;
    if (lstat(path.c_str(), &st) != 0 || !readEntry(dir, fqName, instance)) return std::nullopt;
    return FileId{st.st_ino, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

using Snapshot = std::vector<std::pair<std::string, FileId>>;

// One registerForNotifications. The constructor and snapshot() run on the caller's thread,
// everything else on the notifier thread.
class Subscription {
public:
    Subscription(std::string dir, std::string fqName, std::string name, sp<IServiceNotification> callback)
        : mDir(std::move(dir)), mFqName(std::move(fqName)), mName(std::move(name)), mCallback(std::move(callback)) {}

    const std::string& fqName() const { return mFqName; }
    const std::string& name() const { return mName; }
    const IServiceNotification* callback() const { return mCallback.get(); }
    void deactivate() { mActive.store(false); }

    // The watched entries now: taken when the watch starts, so "preexisting" means there
    // before the watch, not before the notifier thread came round to looking.
    Snapshot snapshot() const {
        Snapshot found;
        for (const std::string& instance : listEntries(mDir, mFqName)) {
            if (!mName.empty() && instance != mName) continue;
            if (auto id = entryId(mDir, mFqName, instance)) found.emplace_back(instance, *id);
        }
        return found;
    }

    void deliverPreexisting(const Snapshot& found) {
        for (const auto& [instance, id] : found) {
            // A registration reported since is newer than this one: stay silent.
            if (mReported.count(instance) != 0) continue;
            report(instance, id, true);
        }
    }

    void check(const std::string& instance) {
        if (!mName.empty() && instance != mName) return;
        std::optional<FileId> id = entryId(mDir, mFqName, instance);
        if (!id) return;
        auto it = mReported.find(instance);
        if (it != mReported.end() && it->second == *id) return;
        report(instance, *id, false);
    }

    void rescan() {
        for (const std::string& instance : listEntries(mDir, mFqName)) check(instance);
    }

private:
    void report(const std::string& instance, const FileId& id, bool preexisting) {
        if (!mActive.load()) return;
        mReported[instance] = id;
        Return<void> ret = mCallback->onRegistration(mFqName, instance, preexisting);
        // A watcher whose process has gone is told nothing more.
        if (ret.isDeadObject()) mActive.store(false);
        ret.ignore();
    }

    const std::string mDir, mFqName, mName;
    const sp<IServiceNotification> mCallback;
    std::atomic<bool> mActive{true};
    std::map<std::string, FileId> mReported;
};

struct Watching {
    std::shared_ptr<Subscription> subscription;
    std::unique_ptr<RegistryWatch> watch;
};

class NotificationState {
public:
    void abandonAfterFork() {}
    void shutdown() {
        std::vector<Watching> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone.swap(watching);
        }
        for (auto& w : gone) w.subscription->deactivate();
    }
    std::mutex mutex;
    std::vector<Watching> watching;
};

PerProcess<NotificationState>& notificationState() {
    static PerProcess<NotificationState> instance;
    return instance;
}

bool validName(const std::string& name) { return android::hardware::details::isValidInstanceName(name); }

// A false from registerForNotifications says nothing of why: the reason goes to the log, once
// for each reason, so a retrying caller does not flood it. Always false.
bool refuseNotifications(const std::string& fqName, const std::string& name, const std::string& why) {
    static std::mutex reportedMutex;
    static auto* reported = new std::set<std::string>();  // outlives exit-time callers
    {
        std::lock_guard<std::mutex> lock(reportedMutex);
        if (!reported->insert(why).second) return false;
    }
    __android_log_print(ANDROID_LOG_WARN, "hwbinder", "registerForNotifications(%s, \"%s\") refused: %s",
                        fqName.c_str(), name.c_str(), why.c_str());
    return false;
}

// Why another user's registry refuses what its owner may do, when `dir` is not ours.
std::string othersRegistry(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid == geteuid()) return "";
    return "; the registry belongs to uid " + std::to_string(st.st_uid) +
           ", which lets other users reach its entries by name but not create or watch its directories: "
           "notifications reach only processes of uid " + std::to_string(st.st_uid) +
           " (another user looks an instance up with getService instead)";
}

class ServiceManager : public ServiceManagerCommon {
public:
    ServiceManager() : ServiceManagerCommon(true) {}
    Return<sp<IBase>> get(const hidl_string& fqName, const hidl_string& name) override {
        const std::string dir = usableRuntimeDir();
        if (dir.empty() || !isValidDescriptorName(fqName) || !validName(name)) return sp<IBase>();
        return lookupRegistered(dir, fqName, name);
    }

    Return<bool> add(const hidl_string& name, const sp<IBase>& service) override {
        return android::hardware::details::registerAsServiceInternal(service, name) == android::OK;
    }

    Return<Transport> getTransport(const hidl_string& fqName, const hidl_string& name) override {
        if (!isValidDescriptorName(fqName) || !validName(name)) return Transport::EMPTY;
        // The manifest says for what it declares; a library on the search path says nothing.
        if (const std::optional<DeclaredTransport> declared = declaredTransport(fqName, name)) {
            return *declared == DeclaredTransport::kPassthrough ? Transport::PASSTHROUGH : Transport::HWBINDER;
        }
        const std::string dir = usableRuntimeDir();
        if (!dir.empty() && (readEntry(dir, fqName, name) || isRegisteredHere(dir, fqName, name))) {
            return Transport::HWBINDER;
        }
        return Transport::EMPTY;
    }

    Return<void> list(list_cb _hidl_cb) override {
        std::vector<hidl_string> all;
        const std::string dir = usableRuntimeDir();
        // Live ones only: a process that died without a clean shutdown leaves its entry behind.
        if (!dir.empty()) {
            for (const ListedInstance& listed : listInstances(dir, false)) {
                all.emplace_back(listed.descriptor + "/" + listed.instance);
            }
        }
        _hidl_cb(hidl_vec<hidl_string>(all));
        return Void();
    }

    Return<void> listByInterface(const hidl_string& fqName, list_cb _hidl_cb) override {
        std::vector<hidl_string> names;
        const std::string dir = usableRuntimeDir();
        if (!dir.empty() && isValidDescriptorName(fqName)) {
            for (const ListedInstance& listed : listInstances(dir, fqName, false)) names.emplace_back(listed.instance);
        }
        _hidl_cb(hidl_vec<hidl_string>(names));
        return Void();
    }

    Return<bool> registerForNotifications(const hidl_string& fqName, const hidl_string& name,
                                          const sp<IServiceNotification>& callback) override {
        if (callback == nullptr) return refuseNotifications(fqName, name, "no callback was given");
        if (!isValidDescriptorName(fqName)) {
            return refuseNotifications(fqName, name, "\"" + std::string(fqName) + "\" is not an interface name");
        }
        if (!name.empty() && !validName(name)) {
            return refuseNotifications(fqName, name, "\"" + std::string(name) + "\" is not an instance name");
        }
        const Settings s = settings();
        const std::string dir = usableRuntimeDir();
        // usableRuntimeDir has said why.
        if (dir.empty()) return refuseNotifications(fqName, name, "no registry is usable (see the line above)");
        if (const android::status_t err = ensureSubdir(dir, fqName, !s.allowUids.empty()); err != android::OK) {
            return refuseNotifications(fqName, name,
                                       "cannot create " + dir + "/" + std::string(fqName) + ": " + strerror(-err) +
                                           othersRegistry(dir));
        }

        auto subscription = std::make_shared<Subscription>(dir, fqName, name, callback);
        std::weak_ptr<Subscription> weak = subscription;
        auto watch = watchRegistryDir(dir + "/" + std::string(fqName), [weak](const std::string& instance) {
            postRegistryTask([weak, instance] {
                if (auto sub = weak.lock()) {
                    if (instance.empty()) {  // events were lost: look at everything again
                        sub->rescan();
                    } else {
                        sub->check(instance);
                    }
                }
            });
        });
        if (watch == nullptr) {
            const int err = errno;
            return refuseNotifications(fqName, name,
                                       "cannot watch " + dir + "/" + std::string(fqName) + ": " + strerror(err) +
                                           othersRegistry(dir));
        }
        // Taken once the watch is in force: what comes later arrives as an event.
        postRegistryTask([weak, found = subscription->snapshot()] {
            if (auto sub = weak.lock()) sub->deliverPreexisting(found);
        });
        auto state = notificationState().get();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->watching.push_back(Watching{std::move(subscription), std::move(watch)});
        return true;
    }

    Return<bool> unregisterForNotifications(const hidl_string& fqName, const hidl_string& name,
                                            const sp<IServiceNotification>& callback) override {
        std::vector<Watching> gone;
        {
            auto state = notificationState().get();
            std::lock_guard<std::mutex> lock(state->mutex);
            for (auto it = state->watching.begin(); it != state->watching.end();) {
                const Subscription& sub = *it->subscription;
                if (sub.callback() == callback.get() && sub.fqName() == fqName && sub.name() == name) {
                    it->subscription->deactivate();
                    gone.push_back(std::move(*it));
                    it = state->watching.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Watches go outside our lock: their removal waits for the reader thread.
        return !gone.empty();
    }


};

}  // namespace
}  // namespace hwhost

namespace android {
namespace hardware {

sp<::android::hidl::manager::V1_0::IServiceManager> defaultServiceManager() {
    if (hwhost::usableRuntimeDir().empty()) return nullptr;
    // Never destroyed: services and watchers may still ask for it while the process exits.
    static auto* const manager = [] {
        auto* m = new hwhost::ServiceManager();
        m->incStrong(m);
        return m;
    }();
    return manager;
}

}  // namespace hardware
}  // namespace android

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

sp<IServiceManager> IServiceManager::getService(const std::string& serviceName, bool /*getStub*/) {
    if (serviceName != "default") return nullptr;
    return ::android::hardware::defaultServiceManager();
}

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
