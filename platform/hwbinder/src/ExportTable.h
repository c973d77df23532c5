// This process's exported binders by object number, for the transport's upcalls: the table
// that exportBinder fills, and the reference a connection's slot holds between calls.
#pragma once

#include <hwbinder/Binder.h>
#include <hwhost/TransportDispatch.h>

#include <cstdint>
#include <utility>

namespace hwhost {
namespace binding {

// One strong reference to an exported binder that moves into and out of a connection's slot as
// a plain pointer, so that a call served from the slot touches no reference count.
class TargetRef {
  public:
    TargetRef() = default;
    TargetRef(TargetRef&& other) noexcept : mBinder(std::exchange(other.mBinder, nullptr)) {}
    TargetRef& operator=(TargetRef&& other) noexcept {
        if (this != &other) {
            reset();
            mBinder = std::exchange(other.mBinder, nullptr);
        }
        return *this;
    }
    TargetRef(const TargetRef&) = delete;
    TargetRef& operator=(const TargetRef&) = delete;
    ~TargetRef() { reset(); }

    // Takes over the reference a slot held (from release()).
    static TargetRef adopt(void* held) {
        TargetRef ref;
        ref.mBinder = static_cast<android::hardware::BHwBinder*>(held);
        return ref;
    }
    // A new reference to `binder`.
    static TargetRef share(android::hardware::BHwBinder* binder) {
        TargetRef ref;
        if (binder != nullptr) binder->incStrong(&kId);
        ref.mBinder = binder;
        return ref;
    }
    // Gives the reference up, for a slot to hold.
    void* release() { return std::exchange(mBinder, nullptr); }
    void reset() {
        if (android::hardware::BHwBinder* b = std::exchange(mBinder, nullptr)) b->decStrong(&kId);
    }

    android::hardware::BHwBinder* get() const { return mBinder; }
    android::hardware::BHwBinder* operator->() const { return mBinder; }
    explicit operator bool() const { return mBinder != nullptr; }

  private:
    static constexpr char kId = 0;
    android::hardware::BHwBinder* mBinder = nullptr;
};

// The binder exported under `objectId`, or null.
android::sp<android::hardware::BHwBinder> findExport(uint64_t objectId);
TargetRef findTarget(uint64_t objectId);
bool isExported(uint64_t objectId);
// Counts unexports: a slot's target found at this count is good while it has not moved.
uint64_t exportGeneration();

// Rebuilds the request, runs `target` under the caller's identity, and answers through `sink`.
// Unless nothing was unexported since `foundAt`, the target is released before the answer goes
// out. The call's descriptors are taken or closed; its vector is left empty, its room kept.
void dispatchTransaction(TargetRef& target, uint64_t foundAt, transport::IncomingTransaction& call,
                         transport::ReplySink& sink);

// Puts the library's upcalls in force in the transport; before the first export or lookup.
void installBinderUpcalls();

}  // namespace binding
}  // namespace hwhost
