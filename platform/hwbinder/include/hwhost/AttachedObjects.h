// Objects attached to a binder by id, each with the cleanup that runs when another object is
// attached under its id or when the binder goes. Shared by local and remote binders.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <map>
#include <mutex>

namespace hwhost {

class AttachedObjects {
public:
    using Cleanup = void (*)(const void* id, void* object, void* cleanupCookie);

    AttachedObjects() = default;
    // Runs the cleanup of every object still attached.
    ~AttachedObjects();
    AttachedObjects(const AttachedObjects&) = delete;
    AttachedObjects& operator=(const AttachedObjects&) = delete;

    // Any thread. A displaced object's cleanup runs outside the lock: it may call back here.
    void attach(const void* id, void* object, void* cleanupCookie, Cleanup cleanup);
    void* find(const void* id) const;
    // Forgets the object without cleaning it up: the caller takes it back.
    void detach(const void* id);

private:
    // Tests reach the lock through it, to hold it across a fork.
    friend class AttachedObjectsTestAccess;

    struct Entry {
        void* object;
        void* cleanupCookie;
        Cleanup cleanup;
    };
    mutable std::mutex mMutex;
    std::map<const void*, Entry> mObjects;
};

}  // namespace hwhost
