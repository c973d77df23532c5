// Strong and weak counts of RefBase, and the lifetime rules that keep promotion race-free.
#include <utils/RefBase.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <log/log.h>

namespace android {

namespace {
// A fresh object's strong count; distinguishes "never had a strong reference" from "fell to 0".
constexpr int32_t INITIAL_STRONG_VALUE = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mBase(base) {}

    std::atomic<int32_t> mStrong{INITIAL_STRONG_VALUE};
    // Every strong reference also holds one weak reference, so the block outlives the object.
    std::atomic<int32_t> mWeak{0};
    std::atomic<int32_t> mFlags{OBJECT_LIFETIME_STRONG};
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    const int32_t flags = mRefs->mFlags.load(std::memory_order_relaxed);
    if ((flags & OBJECT_LIFETIME_MASK) == OBJECT_LIFETIME_WEAK) {
        // Destroyed from decWeak after the last weak reference: the block goes with us.
        if (mRefs->mWeak.load(std::memory_order_relaxed) == 0) delete mRefs;
        return;
    }
    if (mRefs->mStrong.load(std::memory_order_relaxed) == INITIAL_STRONG_VALUE) {
        // Never had a strong reference: destroyed explicitly, or by decWeak of the last weak one.
        if (mRefs->mWeak.load(std::memory_order_relaxed) == 0) {
            delete mRefs;
        } else {
            // Weak references remain: keep the block for them and make promotion fail.
            mRefs->mStrong.store(0, std::memory_order_relaxed);
        }
    }
    // Otherwise the last strong reference destroyed us and decStrong's decWeak frees the block.
}

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c != INITIAL_STRONG_VALUE) {
        if (c <= 0) {
            __android_log_assert(nullptr, "RefBase",
                                 "incStrong() called on %p after its last strong reference", static_cast<const void*>(this));
        }
        return;
    }
    refs->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
    refs->mBase->onFirstRef();
}

void RefBase::forceIncStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c == INITIAL_STRONG_VALUE) {
        refs->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
        refs->mBase->onFirstRef();
    } else if (c == 0) {
        refs->mBase->onFirstRef();
    }
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    // acq_rel rather than release plus a fence: the same ordering, and one the thread sanitizer sees.
    const int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (c <= 0 || c == INITIAL_STRONG_VALUE) {
        __android_log_assert(nullptr, "RefBase", "decStrong() called on %p too many times", static_cast<const void*>(this));
    }
    if (c == 1) {
        refs->mBase->onLastStrongRef(id);
        const int32_t flags = refs->mFlags.load(std::memory_order_relaxed);
        if ((flags & OBJECT_LIFETIME_MASK) == OBJECT_LIFETIME_STRONG) {
            delete this;
        }
    }
    // The object may be gone, but the block is alive until this last weak reference is dropped.
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    const int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
    return c >= INITIAL_STRONG_VALUE ? c - INITIAL_STRONG_VALUE : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

void RefBase::extendObjectLifetime(int32_t mode) {
    mRefs->mFlags.fetch_or(mode, std::memory_order_relaxed);
}

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
bool RefBase::onIncStrongAttempted(uint32_t flags, const void*) {
    return (flags & FIRST_INC_STRONG) != 0;
}
void RefBase::onLastWeakRef(const void*) {}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* id) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    const int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    if (c <= 0) {
        __android_log_assert(nullptr, "RefBase", "decWeak() called on %p too many times",
                             static_cast<void*>(impl->mBase));
    }
    if (c != 1) return;

    const int32_t flags = impl->mFlags.load(std::memory_order_relaxed);
    if ((flags & OBJECT_LIFETIME_MASK) == OBJECT_LIFETIME_STRONG) {
        if (impl->mStrong.load(std::memory_order_relaxed) == INITIAL_STRONG_VALUE) {
            // Never had a strong reference: the last weak one owns the object. Hold one weak
            // count while it dies, so a weak reference made in its destructor cannot free it again.
            impl->mWeak.fetch_add(1, std::memory_order_relaxed);
            impl->mStrong.store(0, std::memory_order_relaxed);
            delete impl->mBase;
            if (impl->mWeak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl;
        } else {
            delete impl;
        }
    } else {
        impl->mBase->onLastWeakRef(id);
        impl->mWeak.fetch_add(1, std::memory_order_relaxed);
        delete impl->mBase;
        if (impl->mWeak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t cur = impl->mStrong.load(std::memory_order_relaxed);
    // Fast path: the object is alive and strongly held; no promotion ever resurrects a zero count.
    while (cur > 0 && cur != INITIAL_STRONG_VALUE) {
        if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) break;
    }
    if (cur <= 0 || cur == INITIAL_STRONG_VALUE) {
        const int32_t flags = impl->mFlags.load(std::memory_order_relaxed);
        if ((flags & OBJECT_LIFETIME_MASK) == OBJECT_LIFETIME_STRONG) {
            if (cur <= 0) {
                // The last strong reference is gone: the object is dead or dying.
                decWeak(id);
                return false;
            }
            // Never had a strong reference: the first promotion makes it strongly held.
            while (cur > 0) {
                if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
                    break;
                }
            }
            if (cur <= 0) {
                decWeak(id);
                return false;
            }
        } else {
            // Lifetime weak: the object is alive while we hold a weak reference; it decides.
            if (!impl->mBase->onIncStrongAttempted(FIRST_INC_STRONG, id)) {
                decWeak(id);
                return false;
            }
            cur = impl->mStrong.fetch_add(1, std::memory_order_relaxed);
            if (cur != 0 && cur != INITIAL_STRONG_VALUE) {
                // Someone else promoted meanwhile: undo the hook's expectation of a first ref.
                impl->mBase->onLastStrongRef(id);
            }
        }
    }
    if (cur == INITIAL_STRONG_VALUE) {
        impl->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
        impl->mBase->onFirstRef();
    }
    return true;
}

bool RefBase::weakref_type::attemptIncWeak(const void* id) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t cur = impl->mWeak.load(std::memory_order_relaxed);
    while (cur > 0) {
        if (impl->mWeak.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) break;
    }
    (void)id;
    return cur > 0;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

}  // namespace android
