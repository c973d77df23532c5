// A parcel flattened into one message, and rebuilt from a received one after every check
// that makes a peer's bytes safe to use.
//
// Wire format, version 1. All integers little-endian; every section starts 8-aligned.
//
//   header, 32 bytes:
//     u32 magic "HWPL" (bytes 'H' 'W' 'P' 'L')   u16 version (1)   u16 reserved (0)
//     u32 dataSize (a multiple of 4)              u32 objectCount (<= 4096)
//     u32 bufferBytes (sum of the buffers' lengths, each padded to 8)
//     u32 handleInts (sum of the handles' numInts) u32 fdCount (sum of their numFds, <= 253)
//     u32 reserved (0)
//   data:    dataSize bytes, then zeros to an 8-byte boundary
//   objects: objectCount entries of 24 bytes, in write order:
//     u8 kind (1 buffer, 2 native handle)   u8 flags (1 has a parent, 2 null)   u16 reserved (0)
//     u32 parent (object index; 0xffffffff for a root object)   u32 parentOffset (0 for a root)
//     u32 length: a buffer's byte count, or a handle's numFds
//     u32 numInts (a handle's; 0 for a buffer)   u32 reserved (0)
//   buffers: each non-null buffer's bytes in object order, padded with zeros to 8; every
//            8-byte field where a child object's pointer lives is sent as zero, and the
//            receiver overwrites it from the object table whatever arrives
//   handles: each non-null handle's numInts integers (int32), in object order
//
// The descriptors travel beside the bytes (SCM_RIGHTS), numFds of each non-null handle in
// object order. The message is exactly as long as its header says; data, buffers and handle
// integers together are at most 1 MiB.
#include <hwhost/ParcelWire.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>


static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire is written in native order");

namespace hwhost {

using android::BAD_VALUE;
using android::NO_MEMORY;
using android::OK;
using android::status_t;
using android::hardware::Parcel;

namespace {

constexpr uint32_t kMagic = 0x4c505748;  // "HWPL" in memory
constexpr uint16_t kVersion = 1;
constexpr uint32_t kWireNoParent = 0xffffffff;
constexpr uint8_t kKindBuffer = 1;
constexpr uint8_t kKindNativeHandle = 2;
constexpr uint8_t kFlagHasParent = 1;
constexpr uint8_t kFlagNull = 2;
constexpr size_t kPointerFieldBytes = 8;

constexpr uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

struct WireHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved0;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t bufferBytes;
    uint32_t handleInts;
    uint32_t fdCount;
    uint32_t reserved1;
};
static_assert(sizeof(WireHeader) == kWireHeaderBytes, "header layout");

struct WireObject {
    uint8_t kind;
    uint8_t flags;
    uint16_t reserved0;
    uint32_t parent;
    uint32_t parentOffset;
    uint32_t length;
    uint32_t numInts;
    uint32_t reserved1;
};
static_assert(sizeof(WireObject) == kWireObjectBytes, "object entry layout");

status_t reject(std::string* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
status_t reject(std::string* why, const char* format, ...) {
    if (why != nullptr) {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        *why = text;
    }
    return BAD_VALUE;
}

// Two children whose pointers share one field would leave one of them pointing at the
// other's bytes (a string's size checked against one buffer, its pointer aimed at another).
bool hasSharedPointerField(std::vector<uint64_t>* fieldKeys) {
    std::sort(fieldKeys->begin(), fieldKeys->end());
    return std::adjacent_find(fieldKeys->begin(), fieldKeys->end()) != fieldKeys->end();
}

uint64_t fieldKey(uint64_t parent, uint64_t offset) { return (parent << 32) | offset; }

// The table entry's flags and parent, as both the flattened and the gathered form write them.
WireObject entryOf(const void* ptr, bool hasParent, size_t parent, size_t parentOffset) {
    WireObject entry{};
    entry.flags = static_cast<uint8_t>((hasParent ? kFlagHasParent : 0) | (ptr == nullptr ? kFlagNull : 0));
    entry.parent = hasParent ? static_cast<uint32_t>(parent) : kWireNoParent;
    entry.parentOffset = static_cast<uint32_t>(parentOffset);
    return entry;
}

// A native handle's table entry: its counts, its integers copied to `ints` + *nextInt, and its
// descriptors appended to the ones sent with the message (a null handle has none of either).
void describeHandle(const void* handle, WireObject* entry, uint8_t* ints, size_t* nextInt,
                    std::vector<int>* fds) {
    entry->kind = kKindNativeHandle;
    if (handle == nullptr) return;
    const auto* h = static_cast<const native_handle_t*>(handle);
    entry->length = static_cast<uint32_t>(h->numFds);
    entry->numInts = static_cast<uint32_t>(h->numInts);
    const size_t intBytes = sizeof(int32_t) * static_cast<size_t>(h->numInts);
    if (intBytes > 0) memcpy(ints + *nextInt, &h->data[h->numFds], intBytes);
    *nextInt += intBytes;
    fds->insert(fds->end(), h->data, h->data + h->numFds);
}

}  // namespace

struct ParcelWire::Layout {
    uint64_t bufferBytes = 0;
    uint64_t handleInts = 0;
    uint64_t fdCount = 0;
    std::vector<uint64_t> fieldKeys;  // sorted: by parent buffer, then offset
};

status_t ParcelWire::measure(const Parcel& parcel, Layout* layout) {
    const size_t count = parcel.mObjectsSize;
    if (count > kMaxObjectsPerMessage) return BAD_VALUE;
    Layout& l = *layout;
    l.bufferBytes = 0;
    l.handleInts = 0;
    l.fdCount = 0;
    l.fieldKeys.clear();
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& o = parcel.mObjects[i];
        if (o.parent != Parcel::kNoParent) l.fieldKeys.push_back(fieldKey(o.parent, o.parentOffset));
        if (o.kind == Parcel::ObjectKind::kBuffer) {
            l.bufferBytes += pad8(o.length);
        } else if (o.ptr != nullptr) {
            const auto* h = static_cast<const native_handle_t*>(o.ptr);
            for (int f = 0; f < h->numFds; ++f) {
                if (h->data[f] < 0) return BAD_VALUE;
            }
            l.fdCount += static_cast<uint64_t>(h->numFds);
            l.handleInts += static_cast<uint64_t>(h->numInts);
        }
    }
    // The receiver's limits, checked here too so a sender learns of them with a clear status.
    const uint64_t dataSize = parcel.mDataSize;
    if (dataSize + l.bufferBytes + l.handleInts * sizeof(int32_t) > kMaxTransactionBytes) return BAD_VALUE;
    if (l.fdCount > kMaxFdsPerMessage) return BAD_VALUE;
    if (hasSharedPointerField(&l.fieldKeys)) return BAD_VALUE;
    return OK;
}

status_t ParcelWire::flatten(const Parcel& parcel, std::vector<uint8_t>* out, std::vector<int>* fds) {
    if (out == nullptr || fds == nullptr) return BAD_VALUE;
    thread_local Layout layout;  // reused: its field list keeps its room, no allocation a call
    if (status_t st = measure(parcel, &layout); st != OK) return st;
    const size_t count = parcel.mObjectsSize;
    const uint64_t bufferBytes = layout.bufferBytes;
    const uint64_t handleInts = layout.handleInts;
    const uint64_t fdCount = layout.fdCount;
    const uint64_t dataSize = parcel.mDataSize;

    const size_t dataAt = kWireHeaderBytes;
    const size_t objectsAt = dataAt + pad8(dataSize);
    const size_t buffersAt = objectsAt + count * kWireObjectBytes;
    const size_t handlesAt = buffersAt + bufferBytes;
    const size_t total = handlesAt + handleInts * sizeof(int32_t);

    const size_t start = out->size();
    out->resize(start + total);  // zero-filled: padding and pointer fields start as zeros
    uint8_t* msg = out->data() + start;

    const WireHeader header{kMagic,
                            kVersion,
                            0,
                            static_cast<uint32_t>(dataSize),
                            static_cast<uint32_t>(count),
                            static_cast<uint32_t>(bufferBytes),
                            static_cast<uint32_t>(handleInts),
                            static_cast<uint32_t>(fdCount),
                            0};
    memcpy(msg, &header, sizeof(header));
    if (dataSize > 0) memcpy(msg + dataAt, parcel.mData, dataSize);

    std::vector<size_t> bufferAt(count, 0);
    size_t nextBuffer = buffersAt;
    size_t nextInt = handlesAt;
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& o = parcel.mObjects[i];
        WireObject entry = entryOf(o.ptr, o.parent != Parcel::kNoParent, o.parent, o.parentOffset);
        if (o.kind == Parcel::ObjectKind::kBuffer) {
            entry.kind = kKindBuffer;
            entry.length = static_cast<uint32_t>(o.length);
            bufferAt[i] = nextBuffer;
            if (o.length > 0) memcpy(msg + nextBuffer, o.ptr, o.length);
            nextBuffer += pad8(o.length);
        } else {
            describeHandle(o.ptr, &entry, msg, &nextInt, fds);
        }
        memcpy(msg + objectsAt + i * kWireObjectBytes, &entry, sizeof(entry));
    }
    // No address leaves the process: the receiver writes its own pointers there.
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& o = parcel.mObjects[i];
        if (o.parent != Parcel::kNoParent) memset(msg + bufferAt[o.parent] + o.parentOffset, 0, kPointerFieldBytes);
    }
    return OK;
}

namespace {

// Smaller buffers are copied beside the header: a piece of their own costs more than the copy.
constexpr size_t kReferencedBufferBytes = 512;
const uint8_t kZeros[kPointerFieldBytes] = {};

void addPiece(std::vector<iovec>* pieces, const void* at, size_t length) {
    if (length > 0) pieces->push_back(iovec{const_cast<void*>(at), length});
}

}  // namespace

status_t ParcelWire::gather(const Parcel& parcel, std::vector<uint8_t>* scratch, std::vector<iovec>* pieces,
                            std::vector<int>* fds) {
    if (scratch == nullptr || pieces == nullptr || fds == nullptr) return BAD_VALUE;
    thread_local Layout layout;  // reused: its field list keeps its room, no allocation a call
    if (status_t st = measure(parcel, &layout); st != OK) return st;
    const size_t count = parcel.mObjectsSize;
    const uint64_t dataSize = parcel.mDataSize;

    // Scratch: header, object table, copied small buffers, handle integers. Sized once, so the
    // pieces that point into it stay valid.
    size_t copiedBytes = 0;
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& o = parcel.mObjects[i];
        if (o.kind == Parcel::ObjectKind::kBuffer && o.length < kReferencedBufferBytes) copiedBytes += pad8(o.length);
    }
    const size_t tableAt = kWireHeaderBytes;
    const size_t copiedAt = tableAt + count * kWireObjectBytes;
    const size_t intsAt = copiedAt + copiedBytes;
    scratch->assign(intsAt + layout.handleInts * sizeof(int32_t), 0);
    uint8_t* s = scratch->data();
    pieces->clear();

    const WireHeader header{kMagic,
                            kVersion,
                            0,
                            static_cast<uint32_t>(dataSize),
                            static_cast<uint32_t>(count),
                            static_cast<uint32_t>(layout.bufferBytes),
                            static_cast<uint32_t>(layout.handleInts),
                            static_cast<uint32_t>(layout.fdCount),
                            0};
    memcpy(s, &header, sizeof(header));
    addPiece(pieces, s, kWireHeaderBytes);
    addPiece(pieces, parcel.mData, dataSize);
    addPiece(pieces, kZeros, pad8(dataSize) - dataSize);
    addPiece(pieces, s + tableAt, count * kWireObjectBytes);

    size_t nextCopied = copiedAt;
    size_t nextInt = intsAt;
    size_t nextField = 0;  // into the sorted field keys, which follow the buffers' order
    for (size_t i = 0; i < count; ++i) {
        const Parcel::Object& o = parcel.mObjects[i];
        WireObject entry = entryOf(o.ptr, o.parent != Parcel::kNoParent, o.parent, o.parentOffset);
        if (o.kind == Parcel::ObjectKind::kBuffer) {
            entry.kind = kKindBuffer;
            entry.length = static_cast<uint32_t>(o.length);
            const auto* bytes = static_cast<const uint8_t*>(o.ptr);
            while (nextField < layout.fieldKeys.size() && (layout.fieldKeys[nextField] >> 32) < i) ++nextField;
            size_t fieldsEnd = nextField;
            while (fieldsEnd < layout.fieldKeys.size() && (layout.fieldKeys[fieldsEnd] >> 32) == i) ++fieldsEnd;
            if (o.length < kReferencedBufferBytes) {
                uint8_t* copy = s + nextCopied;
                if (o.length > 0) memcpy(copy, bytes, o.length);
                for (; nextField < fieldsEnd; ++nextField) {
                    memset(copy + (layout.fieldKeys[nextField] & 0xffffffff), 0, kPointerFieldBytes);
                }
                addPiece(pieces, copy, pad8(o.length));
                nextCopied += pad8(o.length);
            } else {
                // The bytes between pointer fields as they are; each field as zeros.
                size_t at = 0;
                for (; nextField < fieldsEnd; ++nextField) {
                    const size_t field = layout.fieldKeys[nextField] & 0xffffffff;
                    // The receiver refuses a misaligned field anyway; overlapping ones cannot be cut.
                    if (field % kPointerFieldBytes != 0 || field < at) {
                        pieces->clear();
                        return BAD_VALUE;
                    }
                    addPiece(pieces, bytes + at, field - at);
                    addPiece(pieces, kZeros, kPointerFieldBytes);
                    at = field + kPointerFieldBytes;
                }
                addPiece(pieces, bytes + at, o.length - at);
                addPiece(pieces, kZeros, pad8(o.length) - o.length);
            }
        } else {
            describeHandle(o.ptr, &entry, s, &nextInt, fds);
        }
        memcpy(s + tableAt + i * kWireObjectBytes, &entry, sizeof(entry));
    }
    addPiece(pieces, s + intsAt, layout.handleInts * sizeof(int32_t));
    return OK;
}

status_t ParcelWire::tryRebuild(const uint8_t* bytes, size_t size, std::vector<UniqueFd>&& fds, Parcel* out,
                                std::string* whyRejected) {
    // From here every received descriptor has an owner that closes it on any return; the
    // vector is left empty with its room, for the caller to use again.
    std::vector<UniqueFd>& received = fds;
    struct CloseOnExit {
        std::vector<UniqueFd>& fds;
        ~CloseOnExit() { fds.clear(); }
    } closeOnExit{received};
    std::string* why = whyRejected;
    if (out == nullptr) return BAD_VALUE;
    out->freeData();
    if (bytes == nullptr || size < kWireHeaderBytes) {
        return reject(why, "message of %zu bytes is shorter than its %zu-byte header", size, kWireHeaderBytes);
    }

    WireHeader h;
    memcpy(&h, bytes, sizeof(h));
    if (h.magic != kMagic) return reject(why, "bad magic 0x%08" PRIx32, h.magic);
    if (h.version != kVersion) return reject(why, "unknown wire version %" PRIu16, h.version);
    if (h.reserved0 != 0 || h.reserved1 != 0) return reject(why, "reserved header fields are not zero");
    if (h.dataSize % 4 != 0) return reject(why, "data size %" PRIu32 " is not a multiple of 4", h.dataSize);
    if (h.bufferBytes % 8 != 0) return reject(why, "buffer bytes %" PRIu32 " not a multiple of 8", h.bufferBytes);
    if (h.objectCount > kMaxObjectsPerMessage) {
        return reject(why, "%" PRIu32 " objects exceed the limit of %zu", h.objectCount, kMaxObjectsPerMessage);
    }
    if (h.fdCount > kMaxFdsPerMessage) {
        return reject(why, "%" PRIu32 " descriptors exceed the limit of %zu", h.fdCount, kMaxFdsPerMessage);
    }
    const uint64_t payload = uint64_t{h.dataSize} + h.bufferBytes + uint64_t{h.handleInts} * sizeof(int32_t);
    if (payload > kMaxTransactionBytes) {
        return reject(why, "%" PRIu64 " bytes of data, buffers and handles exceed the limit of %zu", payload,
                      kMaxTransactionBytes);
    }
    const uint64_t objectsAt = kWireHeaderBytes + pad8(h.dataSize);
    const uint64_t buffersAt = objectsAt + uint64_t{h.objectCount} * kWireObjectBytes;
    const uint64_t handlesAt = buffersAt + h.bufferBytes;
    const uint64_t expected = handlesAt + uint64_t{h.handleInts} * sizeof(int32_t);
    if (size != expected) return reject(why, "message of %zu bytes, its header describes %" PRIu64, size, expected);
    if (received.size() != h.fdCount) {
        return reject(why, "%zu descriptors received, the header describes %" PRIu32, received.size(), h.fdCount);
    }

    // Every object is checked before anything is allocated for it. The allocations below are
    // bounded by the object count, which is bounded by the bytes received.
    auto entryAt = [&](size_t i) {
        WireObject e;
        memcpy(&e, bytes + objectsAt + i * kWireObjectBytes, sizeof(e));
        return e;
    };
    const size_t count = h.objectCount;
    // Kept per thread: their room is reused, no allocation a call.
    thread_local std::vector<uint32_t> bufferAt;  // offset within the buffers section
    thread_local std::vector<uint64_t> fieldKeys;
    bufferAt.assign(count, 0);
    fieldKeys.clear();
    uint64_t sumBuffers = 0;
    uint64_t sumFds = 0;
    uint64_t sumInts = 0;
    size_t handleCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const WireObject e = entryAt(i);
        if (e.kind != kKindBuffer && e.kind != kKindNativeHandle) {
            return reject(why, "object %zu: unknown kind %u", i, unsigned{e.kind});
        }
        if ((e.flags & ~(kFlagHasParent | kFlagNull)) != 0 || e.reserved0 != 0 || e.reserved1 != 0) {
            return reject(why, "object %zu: unknown flags 0x%x or reserved fields set", i, unsigned{e.flags});
        }
        const bool hasParent = (e.flags & kFlagHasParent) != 0;
        const bool isNull = (e.flags & kFlagNull) != 0;
        if (hasParent) {
            if (e.parent >= i) return reject(why, "object %zu: parent %" PRIu32 " does not come before it", i, e.parent);
            const WireObject p = entryAt(e.parent);
            if (p.kind != kKindBuffer || (p.flags & kFlagNull) != 0) {
                return reject(why, "object %zu: parent %" PRIu32 " is not a buffer", i, e.parent);
            }
            if (e.parentOffset % kPointerFieldBytes != 0 ||
                uint64_t{e.parentOffset} + kPointerFieldBytes > uint64_t{p.length}) {
                return reject(why, "object %zu: offset %" PRIu32 " is misaligned or outside parent %" PRIu32
                              " of %" PRIu32 " bytes", i, e.parentOffset, e.parent, p.length);
            }
            fieldKeys.push_back(fieldKey(e.parent, e.parentOffset));
        } else if (e.parent != kWireNoParent || e.parentOffset != 0) {
            return reject(why, "object %zu: a root object names parent %" PRIu32, i, e.parent);
        }
        if (e.kind == kKindBuffer) {
            if (e.numInts != 0) return reject(why, "object %zu: a buffer with integers", i);
            if (isNull && (e.length != 0 || !hasParent)) {
                return reject(why, "object %zu: a null buffer of %" PRIu32 " bytes", i, e.length);
            }
            bufferAt[i] = static_cast<uint32_t>(sumBuffers);
            sumBuffers += pad8(e.length);
            if (sumBuffers > h.bufferBytes) return reject(why, "object %zu: buffers exceed the buffer bytes", i);
        } else {
            if (isNull && (e.length != 0 || e.numInts != 0)) return reject(why, "object %zu: a null handle with content", i);
            if (e.length > kMaxFdsPerMessage || e.numInts > static_cast<uint32_t>(NATIVE_HANDLE_MAX_INTS)) {
                return reject(why, "object %zu: handle of %" PRIu32 " fds and %" PRIu32 " ints", i, e.length,
                              e.numInts);
            }
            sumFds += e.length;
            sumInts += e.numInts;
            if (!isNull) ++handleCount;
        }
    }
    if (sumBuffers != h.bufferBytes || sumFds != h.fdCount || sumInts != h.handleInts) {
        return reject(why, "objects describe %" PRIu64 " buffer bytes, %" PRIu64 " fds, %" PRIu64
                      " ints; the header %" PRIu32 ", %" PRIu32 ", %" PRIu32,
                      sumBuffers, sumFds, sumInts, h.bufferBytes, h.fdCount, h.handleInts);
    }
    if (hasSharedPointerField(&fieldKeys)) return reject(why, "two objects share one pointer field");
    // The message is sound: build the parcel that owns its copy of it.
    // Into the parcel's own state; out of memory, the parcel is emptied (its handles closed).
    const auto noMemory = [out] {
        out->freeData();
        return NO_MEMORY;
    };
    Parcel::Owned& owned = out->mOwned;
    owned.release();
    owned.received = true;
    if (!owned.makeArena(h.bufferBytes)) return noMemory();
    auto* arena = reinterpret_cast<uint8_t*>(owned.arena);
    if (h.bufferBytes > 0) memcpy(arena, bytes + buffersAt, h.bufferBytes);
    if (!owned.reserveHandles(handleCount)) return noMemory();
    if (out->growData(h.dataSize) != OK || out->reserveObjects(count) != OK) return noMemory();

    size_t nextFd = 0;
    size_t nextInt = 0;
    for (size_t i = 0; i < count; ++i) {
        const WireObject e = entryAt(i);
        const void* ptr = nullptr;
        if ((e.flags & kFlagNull) == 0) {
            if (e.kind == kKindBuffer) {
                ptr = arena + bufferAt[i];
            } else {
                native_handle_t* nh = owned.makeHandle(static_cast<int>(e.length), static_cast<int>(e.numInts));
                if (nh == nullptr) return noMemory();
                // Descriptors move straight into the handle, whose owner closes them from now on.
                for (uint32_t f = 0; f < e.length; ++f) nh->data[f] = received[nextFd++].release();
                if (e.numInts > 0) {
                    memcpy(&nh->data[e.length], bytes + handlesAt + nextInt * sizeof(int32_t),
                           sizeof(int32_t) * e.numInts);
                }
                nextInt += e.numInts;
                ptr = nh;
            }
        }
        const bool hasParent = (e.flags & kFlagHasParent) != 0;
        out->mObjects[i] = Parcel::Object{ptr, e.kind == kKindBuffer ? e.length : 0,
                                          hasParent ? e.parent : Parcel::kNoParent, e.parentOffset,
                                          e.kind == kKindBuffer ? Parcel::ObjectKind::kBuffer
                                                                : Parcel::ObjectKind::kNativeHandle};
        if (hasParent) {
            // Whatever the sender put in this field is overwritten unread: a peer's value never
            // names memory here.
            const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
            memcpy(arena + bufferAt[e.parent] + e.parentOffset, &address, sizeof(address));
        }
    }
    if (h.dataSize > 0) memcpy(out->mData, bytes + kWireHeaderBytes, h.dataSize);
    out->mDataSize = h.dataSize;
    out->mObjectsSize = count;
    out->mBytes = static_cast<size_t>(payload);
    return OK;
}

}  // namespace hwhost
