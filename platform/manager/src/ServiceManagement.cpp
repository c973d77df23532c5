// Registration and lookup of services: entry files, this process's table of what it
// registered, the passthrough fallback and the bounded wait for a registration.
#include <hidl/ServiceManagement.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/ClientDeadlines.h>
#include <hwhost/Endpoint.h>
#include <hwhost/Passthrough.h>
#include <hwhost/PerProcess.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryWatcher.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/Settings.h>

namespace hwhost {
namespace {

using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hidl::base::V1_0::IBase;

using Key = std::tuple<std::string, std::string, std::string>;  // dir, descriptor, instance

// What this process registered, so that its own lookups answer with the object itself.
class ProcessTable {
public:
    void shutdown() {}
    void abandonAfterFork() {}

    void set(const Key& key, const sp<IBase>& service, const RegistryEntry& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTable[key] = Registration{service, entry};
    }
    void erase(const Key& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTable.erase(key);
    }
    // The registered object, while the entry on disk is still the one we wrote.
    sp<IBase> find(const Key& key, const RegistryEntry& onDisk) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mTable.find(key);
        if (it == mTable.end()) return nullptr;
        const RegistryEntry& ours = it->second.entry;
        if (ours.objectId != onDisk.objectId || ours.endpoint.path != onDisk.endpoint.path ||
            ours.endpoint.incarnation != onDisk.endpoint.incarnation) {
            return nullptr;
        }
        return it->second.service;
    }
    bool contains(const Key& key) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTable.count(key) != 0;
    }

private:
    struct Registration {
        sp<IBase> service;  // registration keeps the service alive, as a service manager does
        RegistryEntry entry;
    };
    std::mutex mMutex;
    std::map<Key, Registration> mTable;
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

}  // namespace

sp<IBase> lookupRegistered(const std::string& dir, const std::string& descriptor, const std::string& instance,
                           std::chrono::steady_clock::time_point deadline, status_t* status) {
    *status = android::NAME_NOT_FOUND;
    std::optional<RegistryEntry> entry = readEntry(dir, descriptor, instance);
    if (!entry) return nullptr;
    if (sp<IBase> local = processTable().get()->find(Key{dir, descriptor, instance}, *entry)) {
        *status = android::OK;
        return local;
    }
    sp<IBinder> binder = connectBinder(entry->endpoint, entry->objectId, deadline, status);
    if (binder == nullptr) return nullptr;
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
    if (getStub) return hwhost::getPassthroughService(descriptor, instance, true);

    const hwhost::Settings s = hwhost::settings();
    // The bound of the whole lookup, handshakes included: getService's wait, or a short one.
    const bool waits = retry && s.getServiceTimeoutMs > 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(waits ? s.getServiceTimeoutMs : hwhost::clientDeadlines().tryLookupMs);
    const std::string dir = hwhost::usableRuntimeDir();
    status_t status = NAME_NOT_FOUND;
    // Absent is worth waiting for; a service that is there but failed to answer is not.
    auto failed = [&] {
        if (status == NAME_NOT_FOUND) return false;
        fprintf(stderr, "hwbinder: lookup of %s/%s failed: %s\n", descriptor.c_str(), instance.c_str(),
                status == TIMED_OUT ? "its endpoint did not answer in time"
                : status == FAILED_TRANSACTION ? "its endpoint closed the connection"
                                               : "cannot connect to its endpoint");
        return true;
    };
    if (!dir.empty()) {
        if (sp<IBase> service = hwhost::lookupRegistered(dir, descriptor, instance, deadline, &status)) return service;
        if (failed()) return nullptr;
    }
    if (sp<IBase> service = hwhost::getPassthroughService(descriptor, instance, false)) return service;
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
        fprintf(stderr, "hwbinder: cannot watch '%s/%s' for registrations: %s\n", dir.c_str(),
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

    sp<IBinder> binder = getOrCreateCachedBinder(service.get());
    if (binder == nullptr) return UNKNOWN_ERROR;  // no stub constructor for its interface
    // An entry can only name an object that this process serves.
    BHwBinder* local = binder->localBinder();
    if (local == nullptr) return INVALID_OPERATION;
    hwhost::RegistryEntry entry;
    if (status_t err = hwhost::exportBinder(sp<BHwBinder>(local), dir, &entry.endpoint, &entry.objectId); err != OK) {
        return err;
    }
    const bool share = !hwhost::settings().allowUids.empty();
    auto table = hwhost::processTable().get();
    for (const std::string& descriptor : descriptors) {
        const hwhost::Key key{dir, descriptor, name};
        // In the table before the entry appears, so our own lookup of it answers locally.
        table->set(key, service, entry);
        if (status_t err = hwhost::writeEntry(dir, descriptor, name, entry, share); err != OK) {
            table->erase(key);
            return err;
        }
    }
    return OK;
}

}  // namespace details
}  // namespace hardware
}  // namespace android
