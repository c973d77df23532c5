// Reference counting for every runtime and interface object: strong and weak counts,
// the four lifetime hooks, and android::wp, the weak reference.
//
// Lifetime: by default an object is destroyed when its last strong reference goes; its count
// block lives on while weak references remain, so a wp outliving the object is safe and
// promotes to null. An object that never had a strong reference is destroyed when its last
// weak reference goes. With OBJECT_LIFETIME_WEAK the object lives until its last weak
// reference instead, and promotion after the strong count fell to zero asks
// onIncStrongAttempted. All counts are atomic: any thread may take or drop references.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include <utils/StrongPointer.h>

namespace android {

class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // Takes a strong reference even when the strong count has fallen to zero (lifetime weak).
    void forceIncStrong(const void* id) const;
    // For tests and diagnostics only: the count may change at once.
    int32_t getStrongCount() const;

    class weakref_type {
    public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Promotion: true and one more strong reference, or false once the object is dying.
        bool attemptIncStrong(const void* id);
        bool attemptIncWeak(const void* id);
        int32_t getWeakCount() const;

    protected:
        weakref_type() = default;
        ~weakref_type() = default;
    };

    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

protected:
    RefBase();
    virtual ~RefBase();

    enum {
        OBJECT_LIFETIME_STRONG = 0x0000,
        OBJECT_LIFETIME_WEAK = 0x0001,
        OBJECT_LIFETIME_MASK = 0x0001,
    };
    // Only from a constructor, before any reference has been handed out.
    void extendObjectLifetime(int32_t mode);

    enum { FIRST_INC_STRONG = 0x0001 };

    // Called after the first strong reference has been taken.
    virtual void onFirstRef();
    // Called when the last strong reference is being released, before any destruction.
    virtual void onLastStrongRef(const void* id);
    // Lifetime-weak objects only: may a weak reference be promoted although no strong one remains?
    virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
    // Lifetime-weak objects only: called when the last weak reference goes, before destruction.
    virtual void onLastWeakRef(const void* id);

private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// A weak reference. promote() yields a strong reference or null once the object is dying.
template <typename T>
class wp {
public:
    using weakref_type = RefBase::weakref_type;

    wp() : m_ptr(nullptr), m_refs(nullptr) {}
    wp(std::nullptr_t) : wp() {}  // NOLINT(google-explicit-constructor)
    wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}  // NOLINT
    wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_refs) m_refs->incWeak(this);
    }
    wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        other.m_ptr = nullptr;
        other.m_refs = nullptr;
    }
    wp(const sp<T>& other)  // NOLINT(google-explicit-constructor)
        : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(U* other)  // NOLINT(google-explicit-constructor)
        : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const sp<U>& other)  // NOLINT(google-explicit-constructor)
        : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    wp(const wp<U>& other)  // NOLINT(google-explicit-constructor)
        : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_refs) m_refs->incWeak(this);
    }
    ~wp() {
        if (m_refs) m_refs->decWeak(this);
    }

    wp& operator=(const wp<T>& other) {
        weakref_type* otherRefs = other.m_refs;
        if (otherRefs) otherRefs->incWeak(this);
        if (m_refs) m_refs->decWeak(this);
        m_ptr = other.m_ptr;
        m_refs = otherRefs;
        return *this;
    }
    wp& operator=(wp<T>&& other) noexcept {
        if (this != &other) {
            if (m_refs) m_refs->decWeak(this);
            m_ptr = other.m_ptr;
            m_refs = other.m_refs;
            other.m_ptr = nullptr;
            other.m_refs = nullptr;
        }
        return *this;
    }
    wp& operator=(T* other) { return *this = wp<T>(other); }
    wp& operator=(const sp<T>& other) { return *this = wp<T>(other); }
    wp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }

    sp<T> promote() const {
        sp<T> result;
        if (m_ptr && m_refs->attemptIncStrong(&result)) result.set_pointer(m_ptr);
        return result;
    }

    void clear() {
        if (m_refs) m_refs->decWeak(this);
        m_ptr = nullptr;
        m_refs = nullptr;
    }

    // The object may be gone: never dereference this without promoting first.
    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    // Equal when both refer to the same object (the same count block), or both to none.
    template <typename U>
    bool operator==(const wp<U>& o) const {
        return m_refs == o.m_refs;
    }
    template <typename U>
    bool operator!=(const wp<U>& o) const {
        return m_refs != o.m_refs;
    }
    bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

private:
    template <typename Y>
    friend class wp;
    T* m_ptr;
    weakref_type* m_refs;
};

}  // namespace android
