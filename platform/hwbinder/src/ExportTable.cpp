// This process's exported binders: object numbers for the transport, the endpoint they are
// reached through, and the unexport that also empties what connections keep of them.
#include "ExportTable.h"

#include <hwhost/Endpoint.h>
#include <hwhost/TransportCalls.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hwhost {
namespace binding {

using android::BAD_VALUE;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;

namespace {

struct ExportTable {
    std::mutex mutex;  // guards the three below
    std::unordered_map<uint64_t, sp<BHwBinder>> exports;
    std::unordered_map<BHwBinder*, uint64_t> idsByBinder;
    uint64_t nextObjectId = 1;
    // Read per call and written only at an unexport, so on a line of its own.
    alignas(64) std::atomic<uint64_t> generation{0};

    ExportTable() {
        transport::initTransport();
        transport::registerForkMutex(&mutex);
        transport::onForkChild([this] {
            // The parent's objects are left as they are (their destructors are user code,
            // not to be run inside fork); the child serves only what it exports itself.
            new auto(std::move(exports));
            exports.clear();
            idsByBinder.clear();
        });
    }
};

ExportTable& table() {
    static ExportTable* t = new ExportTable();  // never destroyed: binder threads use it
    return *t;
}

}  // namespace

sp<BHwBinder> findExport(uint64_t objectId) {
    ExportTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.exports.find(objectId);
    return it == t.exports.end() ? nullptr : it->second;
}

TargetRef findTarget(uint64_t objectId) {
    ExportTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.exports.find(objectId);
    return it == t.exports.end() ? TargetRef() : TargetRef::share(it->second.get());
}

bool isExported(uint64_t objectId) {
    ExportTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.exports.count(objectId) != 0;
}

uint64_t exportGeneration() { return table().generation.load(); }

}  // namespace binding

android::status_t exportBinder(const android::sp<android::hardware::BHwBinder>& binder,
                               const std::string& runtimeDir, EndpointAddress* address,
                               uint64_t* objectId) {
    using namespace binding;
    using android::BAD_VALUE;
    using android::OK;
    using android::status_t;
    if (binder == nullptr || address == nullptr || objectId == nullptr || runtimeDir.empty())
        return BAD_VALUE;
    installBinderUpcalls();
    EndpointAddress at;
    if (status_t st = transport::listenAt(runtimeDir, &at); st != OK) return st;
    ExportTable& t = table();
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto known = t.idsByBinder.find(binder.get());
        if (known != t.idsByBinder.end()) {
            id = known->second;
        } else {
            id = t.nextObjectId++;
            t.exports.emplace(id, binder);
            t.idsByBinder.emplace(binder.get(), id);
        }
    }
    *address = std::move(at);
    *objectId = id;
    // Served at once, before (or without) a joined thread pool.
    if (!transport::startBinderThreads(1)) return android::NO_MEMORY;
    return OK;
}

void unexportBinder(uint64_t objectId) {
    using namespace binding;
    // Released outside the locks: their destructors are user code.
    android::sp<android::hardware::BHwBinder> dropped;
    std::vector<void*> cached;
    ExportTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.exports.find(objectId);
        if (it == t.exports.end()) return;
        dropped = std::move(it->second);
        t.idsByBinder.erase(dropped.get());
        t.exports.erase(it);
        t.generation.fetch_add(1);
    }
    // Connections that called it keep it for their next call: not past this.
    transport::takeCachedTargets(objectId, &cached);
    for (void* held : cached) TargetRef::adopt(held).reset();
}

}  // namespace hwhost
