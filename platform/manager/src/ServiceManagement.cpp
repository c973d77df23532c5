// Registration and lookup of services: entry files, this process's table of what it
// registered, the passthrough implementations the manifest declares, and the bounded wait for a
// registration.
#include <hidl/ServiceManagement.h>
#include <log/log.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/ClientDeadlines.h>
#include <hwhost/Endpoint.h>
#include <hwhost/Log.h>
#include <hwhost/Manifest.h>
#include <hwhost/Passthrough.h>
#include <hwhost/PerProcess.h>
#include <hwhost/Recording.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryPrune.h>
#include <hwhost/RegistryWatcher.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/Settings.h>
#include <hwhost/Shutdown.h>
#include <hwhost/TransportCalls.h>
#include <log/log.h>

namespace hwhost {
namespace {

using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hidl::base::V1_0::IBase;

using Key = std::tuple<std::string, std::string, std::string>;  // dir, descriptor, instance

// What this process registered, so that its own lookups answer with the object itself, and
// its owner's removal at shutdown. Keys carry the runtime directory.
class ProcessTable {
public:
    struct Registration {
        sp<IBase> service;  // registration keeps the service alive, as a service manager does
        RegistryEntry entry;
        std::optional<RegistryEntry> displacedBy;  // the newer entry, once reported
    };

    void shutdown() {}
    void abandonAfterFork() {}

    // False once the process is shutting down. *previous receives the registration it replaced.
    bool set(const Key& key, const sp<IBase>& service, const RegistryEntry& entry,
             std::optional<Registration>* previous) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return false;
        auto it = mTable.find(key);
        if (it != mTable.end()) {
            *previous = std::move(it->second);
            it->second = Registration{service, entry, std::nullopt};
        } else {
            mTable.emplace(key, Registration{service, entry, std::nullopt});
        }
        return true;
    }
    // Undoes set() while `key` still holds `ours`. False once the process is shutting down.
    bool restore(const Key& key, const RegistryEntry& ours, std::optional<Registration> previous) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return false;
        auto it = mTable.find(key);
        if (it == mTable.end() || !it->second.entry.sameRegistration(ours)) return true;
        if (previous) {
            it->second = std::move(*previous);
        } else {
            mTable.erase(it);
        }
        return true;
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return !mClosed;
    }
    // The registered object, while the entry on disk is still the one we wrote.
    sp<IBase> find(const Key& key, const RegistryEntry& onDisk) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mTable.find(key);
        if (it == mTable.end() || !it->second.entry.sameRegistration(onDisk)) return nullptr;
        return it->second.service;
    }
    bool contains(const Key& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTable.count(key) != 0;
    }
    // True the first time `onDisk` is seen in place of our registration of `key`.
    bool noteDisplaced(const Key& key, const RegistryEntry& onDisk, pid_t* ourPid) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mTable.find(key);
        if (it == mTable.end() || it->second.entry.sameRegistration(onDisk)) return false;
        if (it->second.displacedBy && it->second.displacedBy->sameRegistration(onDisk)) return false;
        it->second.displacedBy = onDisk;
        *ourPid = it->second.entry.pid;
        return true;
    }
    std::vector<std::string> instancesUnder(const std::string& dir, const std::string& descriptor) {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> names;
        for (const auto& [key, reg] : mTable) {
            if (std::get<0>(key) == dir && std::get<1>(key) == descriptor) names.push_back(std::get<2>(key));
        }
        return names;
    }
    // True when the caller is to set the watch on `dirPath` (once per directory).
    bool claimWatch(const std::string& dirPath) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWatched.insert(dirPath).second;
    }
    void keepWatch(std::unique_ptr<RegistryWatch> watch) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWatches.push_back(std::move(watch));
    }
    // Closes the table for good and hands over what it held.
    void close(std::map<Key, Registration>* registrations, std::vector<std::unique_ptr<RegistryWatch>>* watches) {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        registrations->swap(mTable);
        watches->swap(mWatches);
    }

private:
    std::mutex mMutex;
    std::map<Key, Registration> mTable;
    std::set<std::string> mWatched;
    std::vector<std::unique_ptr<RegistryWatch>> mWatches;
    bool mClosed = false;
};

PerProcess<ProcessTable>& processTable() {
    static PerProcess<ProcessTable> instance;
    return instance;
}

// Counts registry events for one awaited instance.
class Waiter {
public:
    void bump() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEvents;
        mCv.notify_all();
    }
    uint64_t events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    // False at the deadline with no event beyond `seen`.
    bool waitBeyond(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_until(lock, deadline, [&] { return mEvents != seen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    uint64_t mEvents = 0;
};

// The descriptors a service is entered under: its interface chain, without the base
// interface (every service would otherwise claim "android.hidl.base@1.0::IBase/<name>"),
// unless the base is all it is.
status_t registrationDescriptors(const sp<IBase>& service, std::vector<std::string>* out) {
    hidl_vec<hidl_string> chain;
    auto ret = service->interfaceChain([&](const hidl_vec<hidl_string>& c) { chain = c; });
    if (!ret.isOk()) return android::UNKNOWN_ERROR;
    for (const hidl_string& d : chain) {
        const std::string descriptor = d;
        if (!isValidDescriptorName(descriptor)) return android::BAD_VALUE;
        if (descriptor != IBase::descriptor || chain.size() == 1) out->push_back(descriptor);
    }
    return out->empty() ? android::BAD_VALUE : android::OK;
}

// Tells the displaced side once that a newer registration took its place.
void checkDisplaced(const std::string& dir, const std::string& descriptor, const std::string& instance) {
    const std::optional<RegistryEntry> onDisk = readEntry(dir, descriptor, instance);
    if (!onDisk) return;  // removed by its owner: the newer one has stopped, we stay displaced
    pid_t ourPid = 0;
    if (!processTable().get()->noteDisplaced(Key{dir, descriptor, instance}, *onDisk, &ourPid)) return;
    __android_log_print(ANDROID_LOG_WARN, "hwbinder",
            "%s/%s in %s: the registration of this process (pid %d) was replaced by pid %d; "
            "new lookups reach pid %d, and this process serves only the clients it already has",
            descriptor.c_str(), instance.c_str(), dir.c_str(), ourPid, onDisk->pid, onDisk->pid);
}

// Watches a descriptor directory this process registered in, so it learns of a replacement.
// Set before the entry is written, so no replacement can come between the two unseen.
void watchOwnEntries(const std::string& dir, const std::string& descriptor) {
    const std::string path = dir + "/" + descriptor;
    auto table = processTable().get();
    if (!table->claimWatch(path)) return;
    auto watch = watchRegistryDir(path, [dir, descriptor](const std::string& name) {
        postRegistryTask([dir, descriptor, name] {
            if (!name.empty()) {
                checkDisplaced(dir, descriptor, name);
                return;
            }
            for (const std::string& instance : processTable().get()->instancesUnder(dir, descriptor)) {
                checkDisplaced(dir, descriptor, instance);
            }
        });
    });
    if (watch == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot watch '%s' for replacements of this process's registrations: %s",
                path.c_str(), strerror(errno));
        return;
    }
    table->keepWatch(std::move(watch));
}

// Tells the newer side that the entry it replaced belonged to a process still there; clears the
// socket of one that is gone.
void reportReplacement(const std::string& dir, const std::string& descriptor, const std::string& instance,
                       const RegistryEntry& ours, const RegistryEntry& old) {
    if (old.endpoint.path == ours.endpoint.path) return;  // our own earlier registration
    const EndpointProbe probe = probeEndpoint(old.endpoint, kProbeTimeoutMs);
    if (isDeadEndpoint(probe.state)) {
        // A restart after a crash: nothing displaced, and the crashed one's socket is litter.
        // Only that socket, and only when its process is provably gone.
        if (removeDeadEndpointSocket(dir, old.endpoint.path)) {
            __android_log_print(ANDROID_LOG_DEBUG, "hwbinder", "removed the socket %s of the entry %s/%s replaced",
                                old.endpoint.path.c_str(), descriptor.c_str(), instance.c_str());
        }
        return;
    }
    __android_log_print(ANDROID_LOG_WARN, "hwbinder",
            "%s/%s in %s: this registration (pid %d) replaces that of pid %d, which is still "
            "running%s; it keeps serving the clients it has, new lookups reach pid %d",
            descriptor.c_str(), instance.c_str(), dir.c_str(), ours.pid, old.pid,
            probe.state == EndpointState::kLive ? "" : " (it does not answer)", ours.pid);
}

// Milliseconds left until `deadline`, at most `atMost`, never below 0.
int remainingMs(std::chrono::steady_clock::time_point deadline, int atMost) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, atMost));
}

// This thread's last lookup that reached an entry's endpoint and failed: its explanation keeps
// to the lookup's bound instead of waiting on the same endpoint for a bound of its own.
struct FailedLookup {
    Key key;
    RegistryEntry entry;
    std::chrono::steady_clock::time_point deadline;
    int64_t boundMs = 0;
    status_t status = android::OK;
};
thread_local std::optional<FailedLookup> tFailedLookup;

// A lookup refused by the serving process's credentials check looks, to the caller, like an
// absent service: say once per endpoint which setting governs it, within the lookup's bound.
void reportRefusal(const std::string& dir, const std::string& descriptor, const std::string& instance,
                   const RegistryEntry& entry, std::chrono::steady_clock::time_point deadline) {
    struct stat st {};
    // Only another user's process can refuse us.
    if (stat(entry.endpoint.path.c_str(), &st) != 0 || st.st_uid == geteuid()) return;
    static std::mutex reportedMutex;
    static auto* reported = new std::set<std::string>();  // outlives exit-time lookups
    {
        // Said already: no second connection to find out again.
        std::lock_guard<std::mutex> lock(reportedMutex);
        if (reported->count(entry.endpoint.path) != 0) return;
    }
    const EndpointProbe probe = probeEndpoint(entry.endpoint, remainingMs(deadline, kProbeTimeoutMs));
    if (probe.state != EndpointState::kRefused) return;
    std::lock_guard<std::mutex> lock(reportedMutex);
    if (!reported->insert(entry.endpoint.path).second) return;
    __android_log_print(ANDROID_LOG_WARN, "hwbinder", "%s/%s in %s: %s", descriptor.c_str(), instance.c_str(), dir.c_str(),
            describeRefusal(entry, probe).c_str());
}

// One interface a registration has entered its object under, and what was there before.
struct Entered {
    std::string descriptor;
    std::optional<ProcessTable::Registration> previousHere;  // this process's, in its table
    std::optional<RegistryEntry> replaced;                    // on disk
};

// Takes back the entries of a registration that failed part-way, latest first, putting back
// what each replaced. An earlier registration of this process is put back only while the
// table is open: after a shutdown, nothing of this process may stay in the registry.
void undoEntries(const std::string& dir, const std::string& name, const RegistryEntry& ours, bool share,
                 std::vector<Entered>* entered) {
    auto table = processTable().get();
    for (auto it = entered->rbegin(); it != entered->rend(); ++it) {
        const Key key{dir, it->descriptor, name};
        std::optional<RegistryEntry> putBack = std::move(it->replaced);
        const bool ownEarlier = putBack && putBack->endpoint.path == ours.endpoint.path;
        if (!table->restore(key, ours, std::move(it->previousHere)) && ownEarlier) putBack.reset();
        restoreEntryIfOwned(dir, it->descriptor, name, ours, putBack, share);
        // A shutdown that closed the table meanwhile has not seen the entry just put back.
        if (ownEarlier && putBack && !table->isOpen()) removeEntryIfOwned(dir, it->descriptor, name, *putBack);
    }
    entered->clear();
}

std::function<status_t(const std::string&)>& entryWriteHook() {
    static auto* hook = new std::function<status_t(const std::string&)>();
    return *hook;
}

}  // namespace

void setEntryWriteHookForTest(std::function<status_t(const std::string& descriptor)> hook) {
    entryWriteHook() = std::move(hook);
}

std::string describeRefusal(const RegistryEntry& entry, const EndpointProbe& probe) {
    const pid_t pid = probe.peerPid != 0 ? probe.peerPid : entry.pid;
    return "the serving process (pid " + std::to_string(pid) + ", uid " + std::to_string(probe.peerUid) +
           ") refused this process (uid " + std::to_string(geteuid()) +
           "): a service admits its own uid and those its HWBINDER_ALLOW_UIDS names; start it with uid " +
           std::to_string(geteuid()) + " in HWBINDER_ALLOW_UIDS";
}

bool isOwnRegistration(const std::string& dir, const std::string& descriptor, const std::string& instance,
                       const RegistryEntry& onDisk) {
    return processTable().get()->find(Key{dir, descriptor, instance}, onDisk) != nullptr;
}

void shutdownService() {
    std::map<Key, ProcessTable::Registration> registrations;
    std::vector<std::unique_ptr<RegistryWatch>> watches;
    processTable().get()->close(&registrations, &watches);
    // Entries first: from here on a lookup finds the instance absent, not refusing.
    for (const auto& [key, reg] : registrations) {
        const auto& [dir, descriptor, instance] = key;
        removeEntryIfOwned(dir, descriptor, instance, reg.entry);
    }
    watches.clear();
    transport::closeEndpoints();
    transport::requestStop();
    registrations.clear();  // the services, released last: their destructors are user code
    hwhost::flushLog();     // a clean stop leaves no line unwritten
}

sp<IBase> lookupRegistered(const std::string& dir, const std::string& descriptor, const std::string& instance,
                           std::chrono::steady_clock::time_point deadline, status_t* status) {
    *status = android::NAME_NOT_FOUND;
    const auto boundMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    tFailedLookup.reset();
    std::optional<RegistryEntry> entry = readEntry(dir, descriptor, instance);
    if (!entry) return nullptr;
    if (sp<IBase> local = processTable().get()->find(Key{dir, descriptor, instance}, *entry)) {
        *status = android::OK;
        return local;
    }
    sp<IBinder> binder = connectBinder(entry->endpoint, entry->objectId, deadline, status);
    if (binder == nullptr) {
        tFailedLookup = FailedLookup{Key{dir, descriptor, instance}, *entry, deadline, boundMs.count(), *status};
        reportRefusal(dir, descriptor, instance, *entry, deadline);
        return nullptr;
    }
    hwhost::record::noteInstance(binder.get(), instance);
    *status = android::NAME_NOT_FOUND;  // unless it is an object we can answer with
    if (android::hardware::BHwBinder* localBinder = binder->localBinder()) {
        // Our own endpoint, though not through our table (registered under another name).
        auto* stub = dynamic_cast<android::hidl::base::V1_0::BnHwBase*>(localBinder);
        if (stub == nullptr) return nullptr;
        *status = android::OK;
        return stub->getImpl();
    }
    *status = android::OK;
    return new android::hidl::base::V1_0::BpHwBase(binder);
}

sp<IBase> lookupRegistered(const std::string& dir, const std::string& descriptor, const std::string& instance) {
    status_t status = android::OK;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clientDeadlines().tryLookupMs);
    return lookupRegistered(dir, descriptor, instance, deadline, &status);
}

std::optional<LookupFailure> takeLookupFailure(const std::string& dir, const std::string& descriptor,
                                               const std::string& instance, const RegistryEntry& entry) {
    std::optional<FailedLookup> last;
    last.swap(tFailedLookup);
    if (!last || last->key != Key{dir, descriptor, instance} || !last->entry.sameRegistration(entry)) {
        return std::nullopt;
    }
    return LookupFailure{last->deadline, last->boundMs, last->status};
}

bool isRegisteredHere(const std::string& dir, const std::string& descriptor, const std::string& instance) {
    return processTable().get()->contains(Key{dir, descriptor, instance});
}

}  // namespace hwhost

namespace android {
namespace hardware {
namespace details {

using ::android::hidl::base::V1_0::IBase;

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance, bool retry,
                                bool getStub) {
    if (!hwhost::isValidDescriptorName(descriptor) || !isValidInstanceName(instance)) return nullptr;
    // getStub asks for the in-process implementation itself: no registry, no wait.
    if (getStub) return hwhost::getPassthroughService(descriptor, instance, true, ANDROID_LOG_ERROR);

    const hwhost::Settings s = hwhost::settings();
    // Only an instance the manifest declares passthrough is ever answered by a copy loaded into
    // this process; an undeclared one only when the fallback is asked for. Otherwise a caller
    // that expects another process (and its death notices) could silently get a local copy.
    const std::optional<hwhost::DeclaredTransport> declared = hwhost::declaredTransport(descriptor, instance);
    const bool mayLoad = declared ? *declared == hwhost::DeclaredTransport::kPassthrough : s.passthroughFallback;
    // The bound of the whole lookup, handshakes included: getService's wait, or a short one.
    const bool waits = retry && s.getServiceTimeoutMs > 0;
    const int64_t boundMs = waits ? s.getServiceTimeoutMs : hwhost::clientDeadlines().tryLookupMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    const std::string dir = hwhost::usableRuntimeDir();
    status_t status = NAME_NOT_FOUND;
    // Absent is worth waiting for; a service that is there but failed to answer is not.
    auto failed = [&] {
        if (status == NAME_NOT_FOUND) return false;
        // Said as the bound of the whole lookup, not of its last attempt.
        if (hwhost::tFailedLookup) hwhost::tFailedLookup->boundMs = boundMs;
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "lookup of %s/%s failed: %s", descriptor.c_str(), instance.c_str(),
                status == TIMED_OUT ? "its endpoint did not answer in time"
                : status == FAILED_TRANSACTION ? "its endpoint closed the connection"
                                               : "cannot connect to its endpoint");
        return true;
    };
    if (!dir.empty()) {
        if (sp<IBase> service = hwhost::lookupRegistered(dir, descriptor, instance, deadline, &status)) return service;
        if (failed()) return nullptr;
    }
    if (mayLoad) {
        // A declared instance that cannot load is an error; a fallback that finds nothing is not.
        const int priority = declared ? ANDROID_LOG_ERROR : ANDROID_LOG_DEBUG;
        if (sp<IBase> service = hwhost::getPassthroughService(descriptor, instance, false, priority)) return service;
    }
    // A present service costs no watch (nor the watcher's thread); only a wait sets one.
    if (!retry || dir.empty() || s.getServiceTimeoutMs <= 0 ||
        hwhost::ensureSubdir(dir, descriptor, !s.allowUids.empty()) != OK) {
        return nullptr;
    }
    auto waiter = std::make_shared<hwhost::Waiter>();
    const std::unique_ptr<hwhost::RegistryWatch> watch =
        hwhost::watchRegistryDir(dir + "/" + descriptor, [waiter, instance](const std::string& name) {
            if (name.empty() || name == instance) waiter->bump();
        });
    if (watch == nullptr) {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot watch '%s/%s' for registrations: %s", dir.c_str(),
                descriptor.c_str(), strerror(errno));
        return nullptr;
    }
    // Looked up again once the watch is in force, so a registration since the first look
    // cannot slip between the two.
    uint64_t seen = waiter->events();
    if (sp<IBase> service = hwhost::lookupRegistered(dir, descriptor, instance, deadline, &status)) return service;
    if (failed()) return nullptr;

    while (waiter->waitBeyond(seen, deadline)) {
        seen = waiter->events();
        if (sp<IBase> service = hwhost::lookupRegistered(dir, descriptor, instance, deadline, &status)) return service;
        if (failed()) return nullptr;
    }
    return nullptr;
}

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& name) {
    if (service == nullptr || !isValidInstanceName(name)) return BAD_VALUE;
    const std::string dir = hwhost::usableRuntimeDir();
    if (dir.empty()) return NO_INIT;
    std::vector<std::string> descriptors;
    if (status_t err = hwhost::registrationDescriptors(service, &descriptors); err != OK) return err;

    auto table = hwhost::processTable().get();
    if (!table->isOpen()) return INVALID_OPERATION;  // shut down: no endpoint is made for it
    sp<IBinder> binder = getOrCreateCachedBinder(service.get());
    if (binder == nullptr) return UNKNOWN_ERROR;  // no stub constructor for its interface
    // An entry can only name an object that this process serves.
    BHwBinder* local = binder->localBinder();
    if (local == nullptr) return INVALID_OPERATION;
    hwhost::record::noteInstance(local, name);
    hwhost::RegistryEntry entry;
    entry.pid = getpid();
    if (status_t err = hwhost::exportBinder(sp<BHwBinder>(local), dir, &entry.endpoint, &entry.objectId); err != OK) {
        return err;
    }
    const bool share = !hwhost::settings().allowUids.empty();
    std::vector<hwhost::Entered> entered;
    // All or nothing: a registration that fails part-way takes back what it wrote.
    auto fail = [&](status_t err) {
        hwhost::undoEntries(dir, name, entry, share, &entered);
        return err;
    };
    for (const std::string& descriptor : descriptors) {
        const hwhost::Key key{dir, descriptor, name};
        if (status_t err = hwhost::ensureSubdir(dir, descriptor, share); err != OK) return fail(err);
        hwhost::watchOwnEntries(dir, descriptor);
        hwhost::Entered step{descriptor, std::nullopt, std::nullopt};
        // In the table before the entry appears, so our own lookup of it answers locally.
        if (!table->set(key, service, entry, &step.previousHere)) return fail(INVALID_OPERATION);  // shutting down
        status_t err = hwhost::entryWriteHook() ? hwhost::entryWriteHook()(descriptor) : OK;
        if (err == OK) err = hwhost::writeEntry(dir, descriptor, name, entry, share, &step.replaced);
        if (err != OK) {
            table->restore(key, entry, std::move(step.previousHere));
            return fail(err);
        }
        entered.push_back(std::move(step));
        // A shutdown that closed the table before this entry was written has missed it: the
        // entry would name an endpoint that is closed or about to be.
        if (!table->isOpen()) return fail(INVALID_OPERATION);
    }
    for (const hwhost::Entered& e : entered) {
        if (e.replaced) hwhost::reportReplacement(dir, e.descriptor, name, entry, *e.replaced);
    }
    return OK;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
