// hidl_handle, hidl_string and the instrumentor.
#include <hidl/HidlSupport.h>

#include <cstdlib>

namespace android {
namespace hardware {

// Manages handles and strings that either own their data or only view data kept alive elsewhere,
// with one ownership flag in each object deciding which. Copies duplicate the data and own the
// duplicate, moves pass the pointer and its flag on, and a raw handle pointer or setToExternal
// gives a view. What an object held is released through freeHandle() or clear(), which free only
// owned data and leave the object empty and reusable. The comparison, printing and instrumentor
// functions below hold no state of these two types.
const size_t hidl_handle::kOffsetOfNativeHandle = 0;
// The parcel code adds these offsets to the parent's offset to find the embedded pointer, so the
// pointer must stay the first member of its type.
const size_t hidl_string::kOffsetOfBuffer = 0;

hidl_handle::hidl_handle() : mHandle(nullptr), mOwnsHandle(false), mPad{} {}

hidl_handle::~hidl_handle() { freeHandle(); }

hidl_handle::hidl_handle(const native_handle_t* handle) : mHandle(handle), mOwnsHandle(false), mPad{} {}

hidl_handle::hidl_handle(const hidl_handle& other) : hidl_handle() { *this = other; }

hidl_handle::hidl_handle(hidl_handle&& other) noexcept : hidl_handle() { *this = std::move(other); }

hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
    if (this == &other) return *this;
    // Cloned before ours is freed: `other` may be a view of the handle we own.
    native_handle_t* clone = nullptr;
    if (other.mHandle != nullptr) {
        // The clone has its own duplicated descriptors, so source and copy can be closed
        // independently and in either order.
        clone = native_handle_clone(other.mHandle);
        if (clone == nullptr) {
            __android_log_assert(nullptr, "HidlSupport", "Failed to clone native_handle in hidl_handle");
        }
    }
    freeHandle();
    mHandle = clone;
    mOwnsHandle = clone != nullptr;
    return *this;
}

// Becomes a view: the old handle is released if it was owned, and the caller keeps the new one
// alive and closes it.
hidl_handle& hidl_handle::operator=(const native_handle_t* native_handle) {
    freeHandle();
    mHandle = native_handle;
    mOwnsHandle = false;
    return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
    if (this == &other) return *this;
    freeHandle();
    mHandle = other.mHandle.get();
    mOwnsHandle = other.mOwnsHandle;
    // The source is emptied so that its destructor does not close the descriptors a second time.
    other.mHandle = nullptr;
    other.mOwnsHandle = false;
    return *this;
}

// With shouldOwn true, closing and deleting the handle passes to this object; with false the
// caller keeps both duties.
void hidl_handle::setTo(native_handle_t* handle, bool shouldOwn) {
    freeHandle();
    mHandle = handle;
    mOwnsHandle = shouldOwn;
}

void hidl_handle::freeHandle() {
    if (mOwnsHandle && mHandle != nullptr) {
        auto* handle = const_cast<native_handle_t*>(mHandle.get());
        // Close comes first because the descriptor numbers are stored in the structure that the
        // delete frees.
        native_handle_close(handle);
        native_handle_delete(handle);
    }
    mHandle = nullptr;
    mOwnsHandle = false;
}

namespace {
// Static storage shared by strings without content; it is stored with mOwnsBuffer false, so
// clear() never passes it to free().
const char* const kEmptyString = "";
}  // namespace

hidl_string::hidl_string() : mBuffer(kEmptyString), mSize(0), mOwnsBuffer(false), mPad{} {}

hidl_string::~hidl_string() { clear(); }

// A null pointer gives an empty string, as it does in the constructor below.
hidl_string::hidl_string(const char* s) : hidl_string() {
    if (s != nullptr) copyFrom(s, strlen(s));
}

hidl_string::hidl_string(const char* s, size_t length) : hidl_string() {
    if (s != nullptr) copyFrom(s, length);
}

hidl_string::hidl_string(const hidl_string& other) : hidl_string() { copyFrom(other.c_str(), other.size()); }

hidl_string::hidl_string(const std::string& s) : hidl_string() { copyFrom(s.data(), s.size()); }

hidl_string::hidl_string(hidl_string&& other) noexcept : hidl_string() { moveFrom(std::move(other)); }

hidl_string& hidl_string::operator=(const hidl_string& other) {
    // `other` may refer to our buffer through setToExternal: copy before ours is freed.
    if (this != &other) *this = hidl_string(other);
    return *this;
}

hidl_string& hidl_string::operator=(hidl_string&& other) noexcept {
    if (this != &other) {
        // Needed first, because moveFrom() overwrites mBuffer without freeing it.
        clear();
        moveFrom(std::move(other));
    }
    return *this;
}

// Through a temporary: `s` may point into our own buffer, which must outlive the copy.
hidl_string& hidl_string::operator=(const char* s) { return *this = hidl_string(s); }

hidl_string& hidl_string::operator=(const std::string& s) { return *this = hidl_string(s); }

// Expects a freshly constructed string, since the old mBuffer is not freed. The size must fit the
// 32-bit mSize, which excludes the NUL: "abc" allocates 4 bytes and stores 3.
void hidl_string::copyFrom(const char* data, size_t size) {
    if (size > UINT32_MAX) __android_log_assert(nullptr, "HidlSupport", "string size can't exceed 2^32 bytes");
    if (size == 0) return;  // stays the shared empty string: no allocation
    char* copy = static_cast<char*>(malloc(size + 1));
    if (copy == nullptr) __android_log_assert(nullptr, "HidlSupport", "out of memory copying a string");
    memcpy(copy, data, size);
    copy[size] = '\0';
    mBuffer = copy;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = true;
}

void hidl_string::moveFrom(hidl_string&& other) {
    mBuffer = other.mBuffer.get();
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    // Ownership is dropped before clear(), which then resets the source without freeing the buffer
    // just taken over.
    other.mOwnsBuffer = false;
    other.clear();
}

void hidl_string::clear() {
    if (mOwnsBuffer && mBuffer != nullptr) free(const_cast<char*>(mBuffer.get()));
    mBuffer = kEmptyString;
    mSize = 0;
    mOwnsBuffer = false;
}

// The bytes are not copied, so they must outlive this view; size leaves out the terminating NUL.
void hidl_string::setToExternal(const char* data, size_t size) {
    if (size > UINT32_MAX) __android_log_assert(nullptr, "HidlSupport", "string size can't exceed 2^32 bytes");
    clear();
    mBuffer = data;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = false;
}

bool operator==(const hidl_string& a, const hidl_string& b) {
    // Sizes are compared first, so memcmp never reads past the shorter text.
    return a.size() == b.size() && memcmp(a.c_str(), b.c_str(), a.size()) == 0;
}
bool operator!=(const hidl_string& a, const hidl_string& b) { return !(a == b); }
// A null pointer equals no string, not even an empty one.
bool operator==(const hidl_string& a, const char* b) { return b != nullptr && strcmp(a.c_str(), b) == 0; }
bool operator==(const char* a, const hidl_string& b) { return b == a; }
bool operator!=(const hidl_string& a, const char* b) { return !(a == b); }
bool operator==(const hidl_string& a, const std::string& b) { return b == std::string(a); }
bool operator==(const std::string& a, const hidl_string& b) { return b == a; }
bool operator<(const hidl_string& a, const hidl_string& b) { return std::string(a) < std::string(b); }

std::string toString(const hidl_string& string) { return "\"" + std::string(string) + "\""; }

std::string toString(const hidl_handle& handle) {
    const native_handle_t* h = handle.getNativeHandle();
    if (h == nullptr) return "null";
    // Descriptors come first in data and the integers follow: with numFds 1 and numInts 2, the
    // ranges are data[0] and data[1] to data[2].
    return "{fds: " + details::toStringRange(h->data, h->data + h->numFds) +
           ", ints: " + details::toStringRange(h->data + h->numFds, h->data + h->numFds + h->numInts) + "}";
}

namespace details {

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mInstrumentationLibPackage(package), mInterfaceName(interface) {}

HidlInstrumentor::~HidlInstrumentor() = default;

void HidlInstrumentor::configureInstrumentation(bool /*log_extra_info*/) {
    // No instrumentation libraries exist on this runtime: the callback list stays empty and
    // is never written, so concurrent calls share nothing but these two atomics.
    mEnableInstrumentation.store(false, std::memory_order_relaxed);
    mConfigureCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
