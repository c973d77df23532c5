// The parcel: flat data plus an ordered table of objects (buffers, with an optional parent
// buffer and offset for embedded pointers, and native handles embedded at a parent offset).
//
// Every read is bounds-checked and returns an error status, never reads past the end.
// Reads and writes have separate cursors: data reads start at position 0 and objects are
// read in the order they were written. A parcel built in this process refers to the
// writer's buffers and handles without copying or owning them (they must outlive the
// parcel's use in the call); a parcel rebuilt from a received message owns its buffers
// (8-aligned) and its native handles, and closes their descriptors when destroyed.
// A parcel is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <cutils/native_handle.h>
#include <utils/Errors.h>

namespace hwhost {
class ParcelWire;
}

namespace android {
namespace hardware {

class Parcel {
public:
    Parcel();
    ~Parcel();
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    // The flat data.
    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataPosition() const;
    size_t dataAvail() const;
    // Moves the data read cursor; a position past the end makes the next read fail.
    void setDataPosition(size_t pos) const;
    // Forgets everything written and read (and what a rebuilt parcel owned).
    void freeData();

    // Caps the bytes that this parcel may hold (data, buffers and handle integers); writes
    // beyond it fail with NO_MEMORY. The default cap is the transaction limit.
    void setSizeLimit(size_t maxBytes);
    size_t sizeLimit() const;

    status_t writeInterfaceToken(const char* interface);
    // True when the next data is the token of `interface`.
    bool enforceInterface(const char* interface) const;

    status_t write(const void* data, size_t len);  // padded to 4 bytes
    status_t writeInt8(int8_t value);
    status_t writeUint8(uint8_t value);
    status_t writeInt16(int16_t value);
    status_t writeUint16(uint16_t value);
    status_t writeInt32(int32_t value);
    status_t writeUint32(uint32_t value);
    status_t writeInt64(int64_t value);
    status_t writeUint64(uint64_t value);
    status_t writeBool(bool value);
    status_t writeFloat(float value);
    status_t writeDouble(double value);
    // A NUL-terminated string; null is written as a null string.
    status_t writeCString(const char* str);

    status_t read(void* outData, size_t len) const;
    status_t readInt8(int8_t* out) const;
    status_t readUint8(uint8_t* out) const;
    status_t readInt16(int16_t* out) const;
    status_t readUint16(uint16_t* out) const;
    status_t readInt32(int32_t* out) const;
    status_t readUint32(uint32_t* out) const;
    status_t readInt64(int64_t* out) const;
    status_t readUint64(uint64_t* out) const;
    status_t readBool(bool* out) const;  // BAD_VALUE for a value other than 0 or 1
    status_t readFloat(float* out) const;
    status_t readDouble(double* out) const;
    // `*out` points into the parcel and lives as long as it; null for a null string.
    status_t readCString(const char** out) const;

    // Appends a root buffer object referring to `buffer` (not copied); `*handle` names it.
    status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
    // A buffer whose address is stored at `parent_offset` of buffer `parent_buffer_handle`.
    // A null buffer of length 0 is allowed (an empty vector's data).
    status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                 size_t parent_buffer_handle, size_t parent_offset);
    // The next object must be a root buffer of exactly `buffer_size` bytes.
    status_t readBuffer(size_t buffer_size, size_t* buffer_handle, const void** buffer_out) const;
    // The next object must be a buffer of exactly `buffer_size` bytes embedded at that place.
    status_t readEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle, size_t parent_buffer_handle,
                                size_t parent_offset, const void** buffer_out) const;
    // As readEmbeddedBuffer, but a null buffer reads as *buffer_out == nullptr.
    status_t readNullableEmbeddedBuffer(size_t buffer_size, size_t* buffer_handle,
                                        size_t parent_buffer_handle, size_t parent_offset,
                                        const void** buffer_out) const;

    // A native handle (null allowed) whose address is stored at that place of the parent.
    status_t writeEmbeddedNativeHandle(const native_handle_t* handle, size_t parent_buffer_handle,
                                       size_t parent_offset);
    // The next object must be a native handle embedded at that place; null reads as null.
    status_t readNullableEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                              const native_handle_t** handle) const;
    // As above; a null handle is UNEXPECTED_NULL.
    status_t readEmbeddedNativeHandle(size_t parent_buffer_handle, size_t parent_offset,
                                      const native_handle_t** handle) const;
    // A native handle as a root object, not embedded in any buffer (null allowed).
    status_t writeNativeHandleNoDup(const native_handle_t* handle);
    status_t readNullableNativeHandleNoDup(const native_handle_t** handle) const;
    status_t readNativeHandleNoDup(const native_handle_t** handle) const;

    size_t objectsCount() const;
    // True for a parcel rebuilt from a received message: it owns its buffers and handles, and
    // the object images in its buffers are its own, to be rebound by their readers. An
    // in-process parcel refers to the writer's objects, which no reader may write.
    bool isReceived() const;

private:
    friend class hwhost::ParcelWire;

    enum class ObjectKind : uint8_t { kBuffer = 1, kNativeHandle = 2 };
    static constexpr size_t kNoParent = SIZE_MAX;
    // One entry of the object table. `ptr` is the buffer's bytes or the native_handle_t;
    // null for a null buffer or handle. Not owned (a rebuilt parcel's Owned holds them).
    struct Object {
        const void* ptr;
        size_t length;  // buffer bytes; 0 for a native handle
        size_t parent;  // object index of the parent buffer, or kNoParent
        size_t parentOffset;
        ObjectKind kind;
    };
    // What a rebuilt parcel owns: its buffers' bytes and its native handles, kept inline
    // while they are small (a record with a few handles), so that a received call allocates
    // nothing. Buffers and handles past that live on the heap.
    static constexpr size_t kInlineArenaWords = 32;   // 256 bytes of buffers
    static constexpr size_t kInlineHandles = 4;
    static constexpr size_t kInlineHandleWords = 4;   // a handle of up to 5 fds and ints
    struct Owned {
        bool received = false;
        uint64_t* arena = nullptr;  // inlineArena, or a heap block, or null without buffers
        size_t handleCount = 0;
        native_handle_t* handles[kInlineHandles] = {};
        std::unique_ptr<native_handle_t*[]> moreHandles;  // past kInlineHandles
        size_t moreCapacity = 0;
        alignas(8) uint64_t inlineArena[kInlineArenaWords];
        alignas(8) uint64_t inlineHandles[kInlineHandles][kInlineHandleWords];

        // Room for `bytes` of buffers: inline when they fit. False when out of memory.
        bool makeArena(size_t bytes);
        // Room for `count` handles; false when out of memory.
        bool reserveHandles(size_t count);
        // A handle it owns, inline when small and a slot is free; null when out of memory.
        native_handle_t* makeHandle(int numFds, int numInts);
        // Closes the handles' descriptors, frees what came from the heap, and empties it.
        void release();
    };

    // Room for a 70-character token, a Status and a few scalars, and for the objects of a
    // record with two handles, so that an in-process call allocates nothing.
    static constexpr size_t kInlineData = 256;
    static constexpr size_t kInlineObjects = 4;

    template <typename T>
    status_t writeWord(T value);
    template <typename T>
    status_t readWord(T* out) const;
    status_t growData(size_t minCapacity);
    status_t reserveObjects(size_t minCapacity);
    // Checks the budget and reserves room for one more object.
    status_t prepareObject(size_t budgetBytes);
    status_t checkParent(size_t parent, size_t parentOffset) const;
    status_t appendBuffer(const void* buffer, size_t length, size_t* handle, size_t parent, size_t parentOffset);
    status_t appendNativeHandle(const native_handle_t* handle, size_t parent, size_t parentOffset);
    // Finds the next object if it has this kind and place; advances only on success.
    status_t nextObject(ObjectKind kind, size_t parent, size_t parentOffset, const Object** out) const;
    status_t readBufferObject(size_t size, size_t* handle, size_t parent, size_t parentOffset, bool nullable,
                              const void** out) const;
    status_t readNativeHandleObject(size_t parent, size_t parentOffset, bool nullable,
                                    const native_handle_t** out) const;
    // Pointer to `len` readable bytes (padded to 4) at the data cursor, which it advances.
    const uint8_t* readInPlace(size_t len) const;
    void releaseStorage();

    uint8_t* mData;
    size_t mDataSize = 0;
    size_t mDataCapacity = kInlineData;
    mutable size_t mDataPos = 0;
    Object* mObjects;
    size_t mObjectsSize = 0;
    size_t mObjectsCapacity = kInlineObjects;
    mutable size_t mNextObject = 0;
    size_t mBytes = 0;  // data, buffers (8-padded) and handle integers, against mSizeLimit
    size_t mSizeLimit;
    Owned mOwned;
    alignas(8) uint8_t mInlineData[kInlineData];
    Object mInlineObjects[kInlineObjects];
};

}  // namespace hardware
}  // namespace android
