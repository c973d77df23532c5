// The attached-object table of local and remote binders.
#include <hwhost/AttachedObjects.h>

namespace hwhost {

// Keeps one object per id under mMutex and runs an entry's cleanup when it is replaced or the
// table is destroyed, each time with the lock released, so a cleanup may call back without
// deadlocking.
AttachedObjects::~AttachedObjects() {
    std::map<const void*, Entry> objects;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        objects.swap(mObjects);
    }
    for (const auto& [id, entry] : objects) {
        if (entry.cleanup != nullptr) entry.cleanup(id, entry.object, entry.cleanupCookie);
    }
}

void AttachedObjects::attach(const void* id, void* object, void* cleanupCookie, Cleanup cleanup) {
    Entry replaced{nullptr, nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // An existing entry is left untouched here, so its old values can still be copied out
        // before the overwrite.
        auto [it, inserted] = mObjects.try_emplace(id, Entry{object, cleanupCookie, cleanup});
        if (!inserted) {
            replaced = it->second;
            it->second = Entry{object, cleanupCookie, cleanup};
        }
    }
    // The object displaced under the same id would otherwise never be cleaned up.
    if (replaced.cleanup != nullptr) replaced.cleanup(id, replaced.object, replaced.cleanupCookie);
}

// The lock ends with the return: a concurrent attach may clean up the object while the caller uses
// it.
void* AttachedObjects::find(const void* id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mObjects.find(id);
    return it == mObjects.end() ? nullptr : it->second.object;
}

// Drops the entry without running its cleanup; an unknown id is ignored.
void AttachedObjects::detach(const void* id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mObjects.erase(id);
}

}  // namespace hwhost
