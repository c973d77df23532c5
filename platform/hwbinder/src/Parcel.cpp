// The parcel: bounds-checked flat data and an ordered object table, both in inline storage
// until they outgrow it.
#include <hwbinder/Parcel.h>

#include <cstring>
#include <new>

#include <hwhost/ParcelWire.h>


namespace android {
namespace hardware {

namespace {

// Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8. A length within 3 of SIZE_MAX would
// wrap to 0, which is why callers compare the raw length with a limit or the available bytes
// first.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }
constexpr size_t pad8(size_t n) { return (n + 7) & ~size_t{7}; }
// An embedded pointer field is 8 bytes whatever the process's pointer width.
constexpr size_t kPointerFieldBytes = 8;
// Keeps a null string distinct from an empty one: null is this length alone (4 bytes), empty is
// length 0 followed by a padded NUL (8 bytes).
constexpr int32_t kNullStringLength = -1;

}  // namespace

// Starts on the inline arrays, so a small parcel allocates nothing for its data or object table.
// Comparing mData and mObjects with those arrays is how later code tells whether there is a heap
// block to delete.
Parcel::Parcel() : mData(mInlineData), mObjects(mInlineObjects), mSizeLimit(hwhost::kMaxTransactionBytes) {}

Parcel::~Parcel() { releaseStorage(); }

// Frees the heap blocks and whatever a received message left in mOwned, but leaves sizes,
// capacities and positions as they were. That is enough for the destructor; a parcel that will be
// used again has to go through freeData.
void Parcel::releaseStorage() {
    if (mData != mInlineData) delete[] mData;
    if (mObjects != mInlineObjects) delete[] mObjects;
    mData = mInlineData;
    mObjects = mInlineObjects;
    mOwned.release();
}

// Picks storage for the buffers of a received message. Whole uint64_t words give 8-byte alignment,
// so a buffer placed at a multiple of 8 is aligned too; 20 bytes take (20 + 7) / 8 = 3 words. The
// previous arena pointer is overwritten without being freed, so release() must come first.
bool Parcel::Owned::makeArena(size_t bytes) {
    Owned& o = *this;
    const size_t words = (bytes + 7) / 8;
    if (words == 0) {
        // No buffer bytes is a success with a null arena, so callers must judge failure by the
        // return value and not by the pointer.
        o.arena = nullptr;
    } else if (words <= Parcel::kInlineArenaWords) {
        o.arena = o.inlineArena;
    } else {
        o.arena = new (std::nothrow) uint64_t[words];
        if (o.arena == nullptr) return false;
    }
    return true;
}

// Must run before the first makeHandle, with the full number of non-null handles. makeHandle
// indexes moreHandles without a bounds check and relies on the room made here.
bool Parcel::Owned::reserveHandles(size_t count) {
    Owned& o = *this;
    if (count <= Parcel::kInlineHandles) return true;
    o.moreCapacity = count - Parcel::kInlineHandles;
    o.moreHandles.reset(new (std::nothrow) native_handle_t*[o.moreCapacity]);
    return o.moreHandles != nullptr;
}

// Creates a handle with room for the given counts and records it at once, so release() will close
// and free it even if the rebuild fails later. The caller fills in the descriptors and integers
// afterwards. Null means nothing was recorded.
native_handle_t* Parcel::Owned::makeHandle(int numFds, int numInts) {
    Owned& o = *this;
    native_handle_t* h = nullptr;
    const size_t bytes = sizeof(native_handle_t) + sizeof(int) * static_cast<size_t>(numFds + numInts);
    // The inline slot is used only when the handle's index has one and its header, descriptors and
    // integers fit in it. A handle too big for its slot comes from the heap although its pointer
    // is still kept in the inline pointer array.
    if (o.handleCount < Parcel::kInlineHandles && numFds >= 0 && numInts >= 0 &&
        bytes <= sizeof(o.inlineHandles[0])) {
        h = reinterpret_cast<native_handle_t*>(o.inlineHandles[o.handleCount]);
        memset(h, 0, bytes);
        // native_handle_close checks this field and refuses a handle whose version is not the
        // struct's size, so without it the descriptors would stay open.
        h->version = sizeof(native_handle_t);
        h->numFds = numFds;
        h->numInts = numInts;
    } else {
        h = native_handle_create(numFds, numInts);
        if (h == nullptr) return nullptr;
    }
    if (o.handleCount < Parcel::kInlineHandles) {
        o.handles[o.handleCount] = h;
    } else {
        o.moreHandles[o.handleCount - Parcel::kInlineHandles] = h;  // reserved
    }
    ++o.handleCount;
    return h;
}

// Closes the descriptors of the handles made by makeHandle, then frees their memory. Handles that
// a caller wrote into the parcel are not in this list and stay the caller's. Ends in the empty
// state, so a second call does nothing.
void Parcel::Owned::release() {
    Owned& o = *this;
    for (size_t i = 0; i < o.handleCount; ++i) {
        native_handle_t* h = i < Parcel::kInlineHandles ? o.handles[i] : o.moreHandles[i - Parcel::kInlineHandles];
        native_handle_close(h);
        const auto* at = reinterpret_cast<const uint64_t*>(h);
        // Tested by address, not by index: a low index may still hold a heap handle that was too
        // big for its inline slot. Passing inline storage to native_handle_delete would free
        // memory that was not allocated on its own.
        const bool inlined = at >= &o.inlineHandles[0][0] && at < &o.inlineHandles[0][0] + sizeof(o.inlineHandles) / 8;
        if (!inlined) native_handle_delete(h);
    }
    if (o.arena != nullptr && o.arena != o.inlineArena) delete[] o.arena;
    o.arena = nullptr;
    o.handleCount = 0;
    o.moreHandles.reset();
    o.moreCapacity = 0;
    o.received = false;
}

// Returns the parcel to empty and reusable, and invalidates pointers obtained from its reads. The
// size limit is kept.
void Parcel::freeData() {
    releaseStorage();
    mDataSize = 0;
    // The capacities must drop back together with the storage pointers; with an old, larger
    // capacity the next write would run past the inline array.
    mDataCapacity = kInlineData;
    mDataPos = 0;
    mObjectsSize = 0;
    mObjectsCapacity = kInlineObjects;
    mNextObject = 0;
    mBytes = 0;
}

const uint8_t* Parcel::data() const { return mData; }
size_t Parcel::dataSize() const { return mDataSize; }
size_t Parcel::dataPosition() const { return mDataPos; }
size_t Parcel::dataAvail() const { return mDataPos < mDataSize ? mDataSize - mDataPos : 0; }
// Takes positions beyond the data as well: dataAvail then gives 0 and reads that need bytes fail.
// The object cursor, mNextObject, is separate and does not move.
void Parcel::setDataPosition(size_t pos) const { mDataPos = pos; }
// Does not look at what is already written. A limit below the current content leaves that content
// in place and makes further writes fail.
void Parcel::setSizeLimit(size_t maxBytes) { mSizeLimit = maxBytes; }
size_t Parcel::sizeLimit() const { return mSizeLimit; }
size_t Parcel::objectsCount() const { return mObjectsSize; }
bool Parcel::isReceived() const { return mOwned.received; }

// Doubles, or takes the request if that is larger: from 1024, a request for 1500 gives 2048 and
// one for 5000 gives 5000. On failure the old block and its contents are untouched. On growth the
// block moves, so pointers into the data, such as those from readCString, go stale.
status_t Parcel::growData(size_t minCapacity) {
    if (minCapacity <= mDataCapacity) return OK;
    size_t capacity = mDataCapacity * 2;
    if (capacity < minCapacity) capacity = minCapacity;
    auto* grown = new (std::nothrow) uint8_t[capacity];
    if (grown == nullptr) return NO_MEMORY;
    if (mDataSize > 0) memcpy(grown, mData, mDataSize);
    if (mData != mInlineData) delete[] mData;
    mData = grown;
    mDataCapacity = capacity;
    return OK;
}

// Same growth rule as growData, for the object table. It makes room without changing mObjectsSize;
// the caller fills the slot and then counts it.
status_t Parcel::reserveObjects(size_t minCapacity) {
    if (minCapacity <= mObjectsCapacity) return OK;
    size_t capacity = mObjectsCapacity * 2;
    if (capacity < minCapacity) capacity = minCapacity;
    auto* grown = new (std::nothrow) Object[capacity];
    if (grown == nullptr) return NO_MEMORY;
    if (mObjectsSize > 0) memcpy(static_cast<void*>(grown), mObjects, mObjectsSize * sizeof(Object));
    if (mObjects != mInlineObjects) delete[] mObjects;
    mObjects = grown;
    mObjectsCapacity = capacity;
    return OK;
}

namespace {
// True when `bytes` more fit under `limit` (a limit lowered below the content fits nothing).
bool fitsBudget(size_t used, size_t bytes, size_t limit) { return used <= limit && bytes <= limit - used; }
}  // namespace

// Appends at the end of the data, wherever the read position is. A one-byte value takes 4 bytes,
// the value and three zeros, so the data size stays a multiple of 4 as the wire format demands.
// Size and budget change only after the checks and the allocation have succeeded.
status_t Parcel::write(const void* data, size_t len) {
    if (data == nullptr && len > 0) return BAD_VALUE;
    if (len > mSizeLimit) return NO_MEMORY;  // before padding, which could wrap
    const size_t padded = pad4(len);
    if (!fitsBudget(mBytes, padded, mSizeLimit)) return NO_MEMORY;
    if (status_t err = growData(mDataSize + padded); err != OK) return err;
    if (len > 0) memcpy(mData + mDataSize, data, len);
    if (padded != len) memset(mData + mDataSize + len, 0, padded - len);  // no stale bytes leave the process
    mDataSize += padded;
    mBytes += padded;
    return OK;
}

// Fixed-size values of whole words: no padding, and a copy the compiler inlines. Scalars are
// most of what a call writes and reads.
template <typename T>
status_t Parcel::writeWord(T value) {
    static_assert(sizeof(T) % 4 == 0, "words need no padding");
    if (!fitsBudget(mBytes, sizeof(T), mSizeLimit)) return NO_MEMORY;
    if (status_t err = growData(mDataSize + sizeof(T)); err != OK) return err;
    // Copied bytewise because items are only 4-aligned: an int64 written after an int32 starts at
    // offset 4.
    memcpy(mData + mDataSize, &value, sizeof(T));
    mDataSize += sizeof(T);
    mBytes += sizeof(T);
    return OK;
}

template <typename T>
status_t Parcel::readWord(T* out) const {
    static_assert(sizeof(T) % 4 == 0, "words need no padding");
    if (out == nullptr) return BAD_VALUE;
    // The position is compared first, since it may have been set past the end and the unsigned
    // subtraction would then wrap to a huge number.
    if (mDataPos > mDataSize || mDataSize - mDataPos < sizeof(T)) return NOT_ENOUGH_DATA;
    memcpy(out, mData + mDataPos, sizeof(T));
    mDataPos += sizeof(T);
    return OK;
}

status_t Parcel::writeInt8(int8_t value) { return write(&value, sizeof(value)); }
status_t Parcel::writeUint8(uint8_t value) { return write(&value, sizeof(value)); }
status_t Parcel::writeInt16(int16_t value) { return write(&value, sizeof(value)); }
status_t Parcel::writeUint16(uint16_t value) { return write(&value, sizeof(value)); }
status_t Parcel::writeInt32(int32_t value) { return writeWord(value); }
status_t Parcel::writeUint32(uint32_t value) { return writeWord(value); }
status_t Parcel::writeInt64(int64_t value) { return writeWord(value); }
status_t Parcel::writeUint64(uint64_t value) { return writeWord(value); }
status_t Parcel::writeBool(bool value) { return writeInt32(value ? 1 : 0); }
status_t Parcel::writeFloat(float value) { return write(&value, sizeof(value)); }
status_t Parcel::writeDouble(double value) { return write(&value, sizeof(value)); }

// A string is its int32 length (-1 for null) and then its bytes with the NUL.
status_t Parcel::writeCString(const char* str) {
    if (str == nullptr) return writeInt32(kNullStringLength);
    const size_t len = strlen(str);
    if (len >= static_cast<size_t>(INT32_MAX)) return BAD_VALUE;
    if (len > mSizeLimit) return NO_MEMORY;
    // The length word plus the padded text with its NUL: "abc" needs 4 + 4 = 8 bytes, "abcd" needs
    // 4 + 8 = 12.
    const size_t need = sizeof(int32_t) + pad4(len + 1);
    if (!fitsBudget(mBytes, need, mSizeLimit)) return NO_MEMORY;
    // Room for both parts first, so a string is written whole or not at all.
    if (status_t err = growData(mDataSize + need); err != OK) return err;
    const auto length = static_cast<int32_t>(len);
    // The two writes charge exactly the `need` bytes that were checked and reserved above, so
    // neither should run out of room and leave a length without its text.
    if (status_t err = write(&length, sizeof(length)); err != OK) return err;
    return write(str, len + 1);
}

status_t Parcel::writeInterfaceToken(const char* interface) {
    if (interface == nullptr) return BAD_VALUE;
    return writeCString(interface);
}

// Hands out a pointer into the parcel's own data and steps over the item with its padding. The
// pointer is good until the data grows or is freed. Null means too little data, and the position
// has not moved; a zero length succeeds with a non-null pointer.
const uint8_t* Parcel::readInPlace(size_t len) const {
    if (mDataPos > mDataSize) return nullptr;
    const size_t avail = mDataSize - mDataPos;
    // The first test also keeps pad4 from wrapping. The second demands the padding too: with 6
    // bytes left, a 5-byte item needs 8 and is refused.
    if (len > avail || pad4(len) > avail) return nullptr;
    const uint8_t* p = mData + mDataPos;
    mDataPos += pad4(len);
    return p;
}

status_t Parcel::read(void* outData, size_t len) const {
    if (outData == nullptr && len > 0) return BAD_VALUE;
    const uint8_t* p = readInPlace(len);
    if (p == nullptr) return NOT_ENOUGH_DATA;
    if (len > 0) memcpy(outData, p, len);
    return OK;
}

status_t Parcel::readInt8(int8_t* out) const { return read(out, sizeof(*out)); }
status_t Parcel::readUint8(uint8_t* out) const { return read(out, sizeof(*out)); }
status_t Parcel::readInt16(int16_t* out) const { return read(out, sizeof(*out)); }
status_t Parcel::readUint16(uint16_t* out) const { return read(out, sizeof(*out)); }
status_t Parcel::readInt32(int32_t* out) const { return readWord(out); }
status_t Parcel::readUint32(uint32_t* out) const { return readWord(out); }
status_t Parcel::readInt64(int64_t* out) const { return readWord(out); }
status_t Parcel::readUint64(uint64_t* out) const { return readWord(out); }
status_t Parcel::readFloat(float* out) const { return read(out, sizeof(*out)); }
status_t Parcel::readDouble(double* out) const { return read(out, sizeof(*out)); }

status_t Parcel::readBool(bool* out) const {
    if (out == nullptr) return BAD_VALUE;
    const size_t start = mDataPos;
    int32_t value = 0;
    if (status_t err = readInt32(&value); err != OK) return err;
    // Only the two values writeBool produces are accepted. The position goes back, so a failed
    // read consumes nothing.
    if (value != 0 && value != 1) {
        mDataPos = start;
        return BAD_VALUE;
    }
    *out = value == 1;
    return OK;
}

// The result points into the parcel and is not a copy. A null string is a success with *out set to
// null, so callers that need text must check for it. Failures put the position back before the
// length word.
status_t Parcel::readCString(const char** out) const {
    if (out == nullptr) return BAD_VALUE;
    const size_t start = mDataPos;
    int32_t length = 0;
    if (status_t err = readInt32(&length); err != OK) return err;
    if (length == kNullStringLength) {
        *out = nullptr;
        return OK;
    }
    if (length < 0) {
        mDataPos = start;
        return BAD_VALUE;
    }
    const auto len = static_cast<size_t>(length);
    // One more than the length, because the NUL is stored but not counted.
    const auto* text = reinterpret_cast<const char*>(readInPlace(len + 1));
    if (text == nullptr) {
        mDataPos = start;
        return NOT_ENOUGH_DATA;
    }
    // The length must be the text's: a NUL inside would let a reader see another string.
    if (text[len] != '\0' || memchr(text, '\0', len) != nullptr) {
        mDataPos = start;
        return BAD_VALUE;
    }
    *out = text;
    return OK;
}

// Reads the token at the current position and so moves past it, even when the names differ. A null
// token matches nothing.
bool Parcel::enforceInterface(const char* interface) const {
    const char* token = nullptr;
    if (interface == nullptr || readCString(&token) != OK || token == nullptr) return false;
    return strcmp(token, interface) == 0;
}

// Does what can fail before an object is added: checks the budget and secures a table slot. It
// charges nothing; the caller adds the bytes to mBytes once the entry is stored.
status_t Parcel::prepareObject(size_t budgetBytes) {
    if (!fitsBudget(mBytes, budgetBytes, mSizeLimit)) return NO_MEMORY;
    return reserveObjects(mObjectsSize + 1);
}

status_t Parcel::checkParent(size_t parent, size_t parentOffset) const {
    // A parent must already be in the table, so links point backwards and cannot form a cycle. The
    // receiver insists on the same order.
    if (parent >= mObjectsSize) return BAD_VALUE;
    const Object& p = mObjects[parent];
    if (p.kind != ObjectKind::kBuffer || p.ptr == nullptr) return BAD_VALUE;
    // The receiver writes an 8-byte pointer there: it must lie wholly inside the parent.
    if (parentOffset % kPointerFieldBytes != 0 || parentOffset > p.length ||
        p.length - parentOffset < kPointerFieldBytes) {
        return BAD_VALUE;
    }
    return OK;
}

// Records the buffer's address and does not copy it, so the caller must keep the memory alive and
// in place until the parcel has been sent. A null buffer is allowed only when embedded and of
// length 0, standing for a null pointer field in its parent.
status_t Parcel::appendBuffer(const void* buffer, size_t length, size_t* handle, size_t parent,
                              size_t parentOffset) {
    if (buffer == nullptr && (length != 0 || parent == kNoParent)) return BAD_VALUE;
    if (parent != kNoParent) {
        if (status_t err = checkParent(parent, parentOffset); err != OK) return err;
    }
    if (length > mSizeLimit) return NO_MEMORY;
    // Charged as it will be sent, padded to 8: a 13-byte buffer costs 16.
    const size_t budget = pad8(length);
    if (status_t err = prepareObject(budget); err != OK) return err;
    mObjects[mObjectsSize] = Object{buffer, length, parent, parentOffset, ObjectKind::kBuffer};
    // The handle is the object's index in the table, which children pass back as their parent.
    if (handle != nullptr) *handle = mObjectsSize;
    ++mObjectsSize;
    mBytes += budget;
    return OK;
}

status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
    return appendBuffer(buffer, length, handle, kNoParent, 0);
}

status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                     size_t parent_buffer_handle, size_t parent_offset) {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return appendBuffer(buffer, length, handle, parent_buffer_handle, parent_offset);
}

// Records the handle without duplicating its descriptors; the caller keeps ownership and must
// leave them open until the message is sent. A null handle is valid and costs nothing.
status_t Parcel::appendNativeHandle(const native_handle_t* handle, size_t parent, size_t parentOffset) {
    size_t budget = 0;
    if (handle != nullptr) {
        if (handle->version != static_cast<int>(sizeof(native_handle_t)) || handle->numFds < 0 ||
            handle->numInts < 0 || static_cast<size_t>(handle->numFds) > hwhost::kMaxFdsPerMessage ||
            handle->numInts > NATIVE_HANDLE_MAX_INTS) {
            return BAD_VALUE;
        }
        // Only the integers count towards the byte budget, because descriptors travel beside the
        // message. Their total across handles is checked when the parcel is measured for sending.
        budget = sizeof(int) * static_cast<size_t>(handle->numInts);
    }
    if (parent != kNoParent) {
        if (status_t err = checkParent(parent, parentOffset); err != OK) return err;
    }
    if (status_t err = prepareObject(budget); err != OK) return err;
    mObjects[mObjectsSize++] = Object{handle, 0, parent, parentOffset, ObjectKind::kNativeHandle};
    mBytes += budget;
    return OK;
}

status_t Parcel::writeEmbeddedNativeHandle(const native_handle_t* handle, size_t parent_buffer_handle,
                                           size_t parent_offset) {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return appendNativeHandle(handle, parent_buffer_handle, parent_offset);
}

status_t Parcel::writeNativeHandleNoDup(const native_handle_t* handle) {
    return appendNativeHandle(handle, kNoParent, 0);
}

// Looks at the next object without consuming it. Objects must be read in the order they were
// written, with the same kind, parent and offset; callers advance mNextObject only after their own
// checks, so a failed read leaves the cursor in place.
status_t Parcel::nextObject(ObjectKind kind, size_t parent, size_t parentOffset, const Object** out) const {
    if (mNextObject >= mObjectsSize) return NOT_ENOUGH_DATA;
    const Object& o = mObjects[mNextObject];
    if (o.kind != kind) return BAD_TYPE;
    if (o.parent != parent || o.parentOffset != parentOffset) return BAD_VALUE;
    *out = &o;
    return OK;
}

// The size must equal the written length exactly. A null buffer has length 0, so a nullable read
// finds it only when asked for 0 bytes; with another size it fails with BAD_VALUE. The returned
// handle is the object's table index, to be passed as the parent when reading its children.
status_t Parcel::readBufferObject(size_t size, size_t* handle, size_t parent, size_t parentOffset, bool nullable,
                                  const void** out) const {
    if (handle == nullptr || out == nullptr) return BAD_VALUE;
    const Object* o = nullptr;
    if (status_t err = nextObject(ObjectKind::kBuffer, parent, parentOffset, &o); err != OK) return err;
    if (o->length != size) return BAD_VALUE;
    if (o->ptr == nullptr && !nullable) return UNEXPECTED_NULL;
    *handle = mNextObject++;
    *out = o->ptr;
    return OK;
}

status_t Parcel::readBuffer(size_t buffer_size, size_t* buffer_handle, const void** buffer_out) const {
    return readBufferObject(buffer_size, buffer_handle, kNoParent, 0, false, buffer_out);
}

status_t Parcel::readEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                    size_t parent_offset, const void** buffer_out) const {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return readBufferObject(buffer_size, buffer_handle, parent_buffer_handle, parent_offset, false, buffer_out);
}

status_t Parcel::readNullableEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                            size_t parent_offset, const void** buffer_out) const {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return readBufferObject(buffer_size, buffer_handle, parent_buffer_handle, parent_offset, true, buffer_out);
}

// The handle stays with its owner: in a received parcel that is the parcel, which closes the
// descriptors when it is freed, so a caller that needs them longer must duplicate them. No index
// is returned, since a handle cannot be a parent.
status_t Parcel::readNativeHandleObject(size_t parent, size_t parentOffset, bool nullable,
                                        const native_handle_t** out) const {
    if (out == nullptr) return BAD_VALUE;
    const Object* o = nullptr;
    if (status_t err = nextObject(ObjectKind::kNativeHandle, parent, parentOffset, &o); err != OK) return err;
    if (o->ptr == nullptr && !nullable) return UNEXPECTED_NULL;
    ++mNextObject;
    *out = static_cast<const native_handle_t*>(o->ptr);
    return OK;
}

status_t Parcel::readNullableEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                                  const native_handle_t** handle) const {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return readNativeHandleObject(parent_buffer_handle, parent_offset, true, handle);
}

status_t Parcel::readEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                          const native_handle_t** handle) const {
    if (parent_buffer_handle == kNoParent) return BAD_VALUE;
    return readNativeHandleObject(parent_buffer_handle, parent_offset, false, handle);
}

status_t Parcel::readNullableNativeHandleNoDup(const native_handle_t** handle) const {
    return readNativeHandleObject(kNoParent, 0, true, handle);
}

status_t Parcel::readNativeHandleNoDup(const native_handle_t** handle) const {
    return readNativeHandleObject(kNoParent, 0, false, handle);
}

}  // namespace hardware
}  // namespace android
