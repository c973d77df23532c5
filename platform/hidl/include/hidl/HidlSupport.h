// The platform's value types: hidl_string, hidl_vec, hidl_array, hidl_handle, and the
// death-recipient and instrumentor bases. Their byte layouts are part of the wire form:
// each is 16 bytes with its out-of-line pointer first, so a record field can be patched
// in place by the receiving parcel.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <cutils/native_handle.h>
#include <hidl/Status.h>
#include <log/log.h>
#include <utils/RefBase.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

namespace details {
// A pointer stored in 64 bits whatever the process's pointer width.
template <typename T>
union hidl_pointer {
    hidl_pointer() : _pad(0) {}
    hidl_pointer(T* ptr) : _pad(0) { mPointer = ptr; }  // NOLINT(google-explicit-constructor)
    hidl_pointer& operator=(T* ptr) {
        _pad = 0;
        mPointer = ptr;
        return *this;
    }
    operator T*() const { return mPointer; }  // NOLINT(google-explicit-constructor)
    T* operator->() const { return mPointer; }
    T* get() const { return mPointer; }

private:
    T* mPointer;
    uint64_t _pad;
};
}  // namespace details

// A handle field: refers to a native handle, and owns it only when asked to.
struct hidl_handle {
    hidl_handle();
    ~hidl_handle();
    // Refers to `handle` without owning it.
    hidl_handle(const native_handle_t* handle);  // NOLINT(google-explicit-constructor)
    // Copies clone the native handle (with duplicated descriptors) and own the clone.
    hidl_handle(const hidl_handle& other);
    hidl_handle(hidl_handle&& other) noexcept;
    hidl_handle& operator=(const hidl_handle& other);
    hidl_handle& operator=(const native_handle_t* native_handle);
    hidl_handle& operator=(hidl_handle&& other) noexcept;

    // Refers to `handle`; with shouldOwn the handle is closed and deleted with this object.
    void setTo(native_handle_t* handle, bool shouldOwn = false);

    const native_handle_t* operator->() const { return mHandle; }
    operator const native_handle_t*() const { return mHandle; }  // NOLINT(google-explicit-constructor)
    const native_handle_t* getNativeHandle() const { return mHandle; }

    static const size_t kOffsetOfNativeHandle;

private:
    void freeHandle();

    details::hidl_pointer<const native_handle_t> mHandle;
    bool mOwnsHandle;
    [[maybe_unused]] uint8_t mPad[7];
};
static_assert(sizeof(hidl_handle) == 16 && alignof(hidl_handle) == 8, "hidl_handle is a wire field");

struct hidl_string {
    hidl_string();
    ~hidl_string();
    hidl_string(const hidl_string&);
    hidl_string(const char*);  // NOLINT(google-explicit-constructor)
    hidl_string(const char*, size_t length);
    hidl_string(const std::string&);  // NOLINT(google-explicit-constructor)
    hidl_string(hidl_string&&) noexcept;

    const char* c_str() const { return mBuffer; }
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }

    hidl_string& operator=(const hidl_string&);
    hidl_string& operator=(hidl_string&&) noexcept;
    hidl_string& operator=(const char*);
    hidl_string& operator=(const std::string&);

    operator std::string() const { return std::string(mBuffer, mSize); }  // NOLINT
    void clear();
    // Refers to `data` (NUL at data[size]) without copying or owning it.
    void setToExternal(const char* data, size_t size);

    static const size_t kOffsetOfBuffer;

private:
    void copyFrom(const char* data, size_t size);
    void moveFrom(hidl_string&& other);

    details::hidl_pointer<const char> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    [[maybe_unused]] uint8_t mPad[3];
};
static_assert(sizeof(hidl_string) == 16 && alignof(hidl_string) == 8, "hidl_string is a wire field");

bool operator==(const hidl_string& a, const hidl_string& b);
bool operator!=(const hidl_string& a, const hidl_string& b);
bool operator==(const hidl_string& a, const char* b);
bool operator==(const char* a, const hidl_string& b);
bool operator!=(const hidl_string& a, const char* b);
bool operator==(const hidl_string& a, const std::string& b);
bool operator==(const std::string& a, const hidl_string& b);
bool operator<(const hidl_string& a, const hidl_string& b);

template <typename T>
struct hidl_vec {
    using value_type = T;

    hidl_vec() : mBuffer(nullptr), mSize(0), mOwnsBuffer(true), mPad{} {}
    explicit hidl_vec(size_t size) : hidl_vec() { resize(size); }
    hidl_vec(const hidl_vec<T>& other) : hidl_vec() { *this = other; }
    hidl_vec(hidl_vec<T>&& other) noexcept : hidl_vec() { *this = std::move(other); }
    hidl_vec(const std::initializer_list<T> list) : hidl_vec() { assignRange(list.begin(), list.end(), list.size()); }
    hidl_vec(const std::vector<T>& other) : hidl_vec() {  // NOLINT(google-explicit-constructor)
        assignRange(other.begin(), other.end(), other.size());
    }
    template <typename InputIt>
    hidl_vec(InputIt first, InputIt last) : hidl_vec() {
        assignRange(first, last, static_cast<size_t>(std::distance(first, last)));
    }
    ~hidl_vec() { release(); }

    // Refers to `data` without copying; with shouldOwn the array (from new[]) is freed with us.
    void setToExternal(T* data, size_t size, bool shouldOwn = false) {
        checkSize(size);
        release();
        mBuffer = data;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = shouldOwn;
    }
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T* releaseData() {
        if (!mOwnsBuffer && mBuffer != nullptr) resize(mSize);
        mOwnsBuffer = false;
        return mBuffer;
    }

    hidl_vec& operator=(hidl_vec&& other) noexcept {
        if (this == &other) return *this;
        release();
        mBuffer = other.mBuffer.get();
        mSize = other.mSize;
        mOwnsBuffer = other.mOwnsBuffer;
        other.mBuffer = nullptr;
        other.mSize = 0;
        other.mOwnsBuffer = true;
        return *this;
    }
    hidl_vec& operator=(const hidl_vec& other) {
        if (this != &other) assignRange(other.begin(), other.end(), other.size());
        return *this;
    }
    hidl_vec& operator=(const std::vector<T>& other) {
        assignRange(other.begin(), other.end(), other.size());
        return *this;
    }
    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T& operator[](size_t index) { return mBuffer[index]; }
    const T& operator[](size_t index) const { return mBuffer[index]; }

    void resize(size_t size) {
        checkSize(size);
        T* newBuffer = size > 0 ? new T[size]() : nullptr;
        const size_t keep = size < mSize ? size : mSize;
        for (size_t i = 0; i < keep; ++i) newBuffer[i] = std::move(mBuffer[i]);
        release();
        mBuffer = newBuffer;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }

    T* begin() { return mBuffer; }
    T* end() { return mBuffer + mSize; }
    const T* begin() const { return mBuffer; }
    const T* end() const { return mBuffer + mSize; }

    static const size_t kOffsetOfBuffer = 0;

private:
    static void checkSize(size_t size) {
        if (size > UINT32_MAX) __android_log_assert(nullptr, "HidlSupport", "hidl_vec can't hold more than 2^32 elements.");
    }
    template <typename It>
    void assignRange(It first, It last, size_t size) {
        checkSize(size);
        T* newBuffer = size > 0 ? new T[size]() : nullptr;
        size_t i = 0;
        for (; first != last; ++first) newBuffer[i++] = *first;
        release();
        mBuffer = newBuffer;
        mSize = static_cast<uint32_t>(size);
        mOwnsBuffer = true;
    }
    void release() {
        if (mOwnsBuffer && mBuffer != nullptr) delete[] mBuffer.get();
        mBuffer = nullptr;
    }

    details::hidl_pointer<T> mBuffer;
    uint32_t mSize;
    bool mOwnsBuffer;
    uint8_t mPad[3];
};

template <typename T>
bool operator==(const hidl_vec<T>& a, const hidl_vec<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}
template <typename T>
bool operator!=(const hidl_vec<T>& a, const hidl_vec<T>& b) {
    return !(a == b);
}

// A fixed-size array with the layout of T[N].
template <typename T, size_t N>
struct hidl_array {
    hidl_array() = default;
    explicit hidl_array(const T* source) { std::memcpy(mBuffer, source, sizeof(mBuffer)); }
    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    T& operator[](size_t index) { return mBuffer[index]; }
    const T& operator[](size_t index) const { return mBuffer[index]; }
    static constexpr size_t size() { return N; }
    bool operator==(const hidl_array& other) const {
        for (size_t i = 0; i < N; ++i) {
            if (!(mBuffer[i] == other.mBuffer[i])) return false;
        }
        return true;
    }
    bool operator!=(const hidl_array& other) const { return !(*this == other); }

private:
    T mBuffer[N] = {};
};

// Readable forms for logs and debug dumps: a string quoted, a handle as its descriptors and
// integers ("null" when none), a vector or an array as its elements in brackets.
std::string toString(const hidl_string& string);
std::string toString(const hidl_handle& handle);

namespace details {
template <typename T>
std::string toStringOf(const T& value);
// "[a, b, c]"
template <typename It>
std::string toStringRange(It first, It last) {
    std::string out = "[";
    for (It it = first; it != last; ++it) {
        if (it != first) out += ", ";
        out += toStringOf(*it);
    }
    return out + "]";
}
}  // namespace details

template <typename T>
std::string toString(const hidl_vec<T>& vec) {
    return details::toStringRange(vec.begin(), vec.end());
}
template <typename T, size_t N>
std::string toString(const hidl_array<T, N>& array) {
    return details::toStringRange(array.data(), array.data() + N);
}

namespace details {
// Numbers as numbers (int8_t and uint8_t too, not as characters); anything else through the
// toString its own namespace offers.
template <typename T>
std::string toStringOf(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_enum_v<T>) {
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
        using ::android::hardware::toString;
        return toString(value);
    }
}
}  // namespace details

// A client's death recipient: told once, with its cookie, when the service it linked to dies.
struct hidl_death_recipient : virtual public RefBase {
    virtual void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

namespace details {

// Instrumentation state of a proxy, stub or passthrough wrapper. This runtime loads no
// instrumentation libraries, so the callback list stays empty; configureInstrumentation
// re-reads whether instrumentation is enabled, and may be called from any thread.
class HidlInstrumentor {
public:
    using InstrumentationCallback = std::function<void(int event, const char* package, const char* version,
                                                       const char* interface, const char* method,
                                                       std::vector<void*>* args)>;

    explicit HidlInstrumentor(const std::string& package, const std::string& interface);
    virtual ~HidlInstrumentor();

    // Reloads the instrumentation configuration; log_extra_info asks for a note of what changed.
    void configureInstrumentation(bool log_extra_info = true);

    // Observers for tests and tools.
    bool isInstrumentationEnabled() const { return mEnableInstrumentation; }
    int configureCount() const { return mConfigureCount; }
    const std::string& instrumentationPackage() const { return mInstrumentationLibPackage; }
    const std::string& instrumentationInterface() const { return mInterfaceName; }

protected:
    std::vector<InstrumentationCallback> mInstrumentationCallbacks;
    std::atomic<bool> mEnableInstrumentation{false};
    std::string mInstrumentationLibPackage;
    std::string mInterfaceName;
    std::atomic<int> mConfigureCount{0};
};

}  // namespace details
}  // namespace hardware
}  // namespace android
