// android::sp, the strong reference to a RefBase object.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

// Manages an object through a count that the object itself keeps: a non-null sp stands for one
// strong reference, taken with incStrong() and given back with decStrong() when the sp is
// destroyed, cleared or assigned over. Copies add a reference; moves hand over the existing one
// and leave the source null. Because the count is in the object, separate sp objects made from the
// same raw pointer still agree.
template <typename T>
class wp;

// Holds one strong reference. Not thread-safe for concurrent assignment to the same sp;
// distinct sp objects referring to one object may be used from any thread.
template <typename T>
class sp {
public:
    constexpr sp() noexcept : m_ptr(nullptr) {}
    constexpr sp(std::nullptr_t) noexcept : m_ptr(nullptr) {}  // NOLINT(google-explicit-constructor)
    sp(T* other) : m_ptr(other) {  // NOLINT(google-explicit-constructor)
        if (other) other->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(U* other) : m_ptr(other) {  // NOLINT(google-explicit-constructor)
        if (other) m_ptr->incStrong(this);
    }
    // Takes part only when U* converts to T*, so an sp to a derived class can become an sp to its
    // base, while the reverse is rejected at compile time.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other) : m_ptr(other.get()) {  // NOLINT(google-explicit-constructor)
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(sp<U>&& other) noexcept : m_ptr(other.get()) {  // NOLINT(google-explicit-constructor)
        // The reference now belongs to this sp; without the null, the source's destructor would
        // release it a second time.
        other.m_ptr = nullptr;
    }
    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }

    sp& operator=(const sp<T>& other) {
        T* otherPtr = other.m_ptr;
        // Taking the new reference before dropping the old one keeps self-assignment working: a
        // count of 1 goes to 2 and back to 1, while the other order would pass through 0 and could
        // destroy the object.
        if (otherPtr) otherPtr->incStrong(this);
        T* old = m_ptr;
        m_ptr = otherPtr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        T* old = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(T* other) {
        if (other) other->incStrong(this);
        T* old = m_ptr;
        m_ptr = other;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        clear();
        return *this;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp& operator=(const sp<U>& other) {
        return *this = sp<T>(other);
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp& operator=(sp<U>&& other) {
        return *this = sp<T>(std::move(other));
    }

    // Makes a new object and its first strong reference.
    template <typename... Args>
    static sp<T> make(Args&&... args) {
        return sp<T>(new T(std::forward<Args>(args)...));
    }

    // Adopts a raw pointer that some caller already holds a strong reference for.
    static sp<T> fromExisting(T* other) { return sp<T>(other); }

    void clear() {
        T* old = m_ptr;
        // Emptied before the release, because decStrong() may run a destructor that reaches this
        // sp again; it then finds null, not a dying object.
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // Static cast to a derived type; the caller knows the dynamic type.
    template <typename U>
    static sp<T> cast(const sp<U>& other) {
        // Adds a reference of its own, and a null stays null. static_cast cannot go down from a
        // virtual base, so an sp<RefBase> cannot be cast to Thread this way.
        return sp<T>(static_cast<T*>(other.get()));
    }

private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;
    // Neither counts the new pointer nor releases the old one, so the sp must be empty and the
    // reference already taken, as in wp::promote() after attemptIncStrong() succeeds.
    void set_pointer(T* ptr) { m_ptr = ptr; }
    T* m_ptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
    return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
    return a.get() != b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
    return a.get() == nullptr;
}
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& a) {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
    return a.get() != nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& a) {
    return a.get() != nullptr;
}
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) {
    // std::less gives a consistent order even for pointers to unrelated objects, which a bare <
    // does not promise, so an sp can be a key in an ordered container.
    return std::less<const void*>()(a.get(), b.get());
}

}  // namespace android
