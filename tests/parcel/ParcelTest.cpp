// The parcel in one process: flat data, strings, tokens, the object table and its checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cutils/native_handle.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>

using android::BAD_TYPE;
using android::BAD_VALUE;
using android::NO_MEMORY;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::status_t;
using android::UNEXPECTED_NULL;
using android::hardware::Parcel;

namespace {

// native_handle_delete frees the memory of the handle but does not close its descriptors, so
// handles holding made-up descriptor numbers can be deleted here.
struct HandleDeleter {
    void operator()(native_handle_t* h) const { native_handle_delete(h); }
};
using HandlePtr = std::unique_ptr<native_handle_t, HandleDeleter>;

// Numbers the data slots from 100, descriptors first: makeHandle(1, 2) holds descriptor 100 and
// ints 101 and 102. No such descriptor is opened, so the handles serve only for passing pointers
// and counts. The counts must be ones native_handle_create accepts, because the loop writes
// through its result.
HandlePtr makeHandle(int numFds, int numInts) {
    HandlePtr h(native_handle_create(numFds, numInts));
    for (int i = 0; i < numFds + numInts; ++i) h->data[i] = 100 + i;
    return h;
}

TEST(ParcelTest, EveryScalarWriteReadsBackInOrderWithFourBytePadding) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt8(-5));
    // 250 and the 60000 below have their top bit set, so reading them back through a signed type
    // would give -6 and -5536.
    ASSERT_EQ(OK, p.writeUint8(250));
    ASSERT_EQ(OK, p.writeInt16(-30000));
    ASSERT_EQ(OK, p.writeUint16(60000));
    ASSERT_EQ(OK, p.writeInt32(-7));
    ASSERT_EQ(OK, p.writeUint32(0xdeadbeef));
    // The low 32 bits of this value are all zero, so losing the upper half would read back as 0.
    ASSERT_EQ(OK, p.writeInt64(-(int64_t{1} << 40)));
    ASSERT_EQ(OK, p.writeUint64(0x0123456789abcdefULL));
    ASSERT_EQ(OK, p.writeBool(true));
    ASSERT_EQ(OK, p.writeBool(false));
    // 1.5 and -2.25 are exact in binary, which lets the checks below compare with plain equality.
    ASSERT_EQ(OK, p.writeFloat(1.5f));
    ASSERT_EQ(OK, p.writeDouble(-2.25));
    const char raw[5] = {'a', 'b', 'c', 'd', 'e'};
    ASSERT_EQ(OK, p.write(raw, sizeof(raw)));
    // 4 + 4 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + 4 + 4 + 8 + 8 (five bytes padded)
    EXPECT_EQ(68u, p.dataSize());
    // The five raw bytes occupy offsets 60 to 64, so the last byte, at 67, belongs to the padding.
    EXPECT_EQ(0u, p.data()[p.dataSize() - 1]) << "padding is zero";

    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // Each bool starts as the opposite of what is expected, so a read that reports OK but stores
    // nothing is noticed.
    bool b1 = false;
    bool b2 = true;
    float f = 0;
    double d = 0;
    char back[5] = {};
    ASSERT_EQ(OK, p.readInt8(&i8));
    ASSERT_EQ(OK, p.readUint8(&u8));
    ASSERT_EQ(OK, p.readInt16(&i16));
    ASSERT_EQ(OK, p.readUint16(&u16));
    ASSERT_EQ(OK, p.readInt32(&i32));
    ASSERT_EQ(OK, p.readUint32(&u32));
    ASSERT_EQ(OK, p.readInt64(&i64));
    ASSERT_EQ(OK, p.readUint64(&u64));
    ASSERT_EQ(OK, p.readBool(&b1));
    ASSERT_EQ(OK, p.readBool(&b2));
    ASSERT_EQ(OK, p.readFloat(&f));
    ASSERT_EQ(OK, p.readDouble(&d));
    ASSERT_EQ(OK, p.read(back, sizeof(back)));
    EXPECT_EQ(-5, i8);
    EXPECT_EQ(250, u8);
    EXPECT_EQ(-30000, i16);
    EXPECT_EQ(60000, u16);
    EXPECT_EQ(-7, i32);
    EXPECT_EQ(0xdeadbeefu, u32);
    EXPECT_EQ(-(int64_t{1} << 40), i64);
    EXPECT_EQ(0x0123456789abcdefULL, u64);
    EXPECT_TRUE(b1);
    EXPECT_FALSE(b2);
    EXPECT_EQ(1.5f, f);
    EXPECT_EQ(-2.25, d);
    EXPECT_EQ(0, memcmp(raw, back, sizeof(raw)));
    // Every read has to consume the padding its write added, or bytes would be left over here and
    // the extra read below would not fail.
    EXPECT_EQ(0u, p.dataAvail());
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&i32));
}

TEST(ParcelTest, ReadsPastTheEndFailAndLeaveTheCursor) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(42));
    struct Case {
        const char* name;
        std::function<status_t()> read;
    };
    int64_t i64 = 0;
    double d = 0;
    char buf[5] = {};
    const char* s = nullptr;
    // The parcel holds four bytes. The first two reads need eight each, the raw read needs five,
    // and the string read takes the 42 as its length and finds no text behind it. The last case
    // shows that a string read must give back the length it has already consumed.
    const std::vector<Case> cases = {
        {"int64", [&] { return p.readInt64(&i64); }},
        {"double", [&] { return p.readDouble(&d); }},
        {"5 bytes", [&] { return p.read(buf, sizeof(buf)); }},
        {"cstring of length 42", [&] { return p.readCString(&s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewinding for each case keeps them independent, so a read that moved the cursor fails
        // its own check and not the next one.
        p.setDataPosition(0);
        EXPECT_EQ(NOT_ENOUGH_DATA, c.read());
        EXPECT_EQ(0u, p.dataPosition());
    }
    int32_t v = 0;
    p.setDataPosition(0);
    ASSERT_EQ(OK, p.readInt32(&v));
    EXPECT_EQ(42, v);
    // A position past the end is accepted, and the available count must then be 0 and not the
    // wrapped result of 4 - 1000.
    p.setDataPosition(1000);
    EXPECT_EQ(0u, p.dataAvail());
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&v));
    // SIZE_MAX + 4 wraps to 3, which is below the data size of 4, so a bounds check that adds
    // before comparing would let this read through.
    p.setDataPosition(SIZE_MAX);
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&v));
}

// A bool takes up a 32-bit word in the parcel, so an int write can put a value there that
// writeBool would not produce. The read refuses it without moving the cursor.
TEST(ParcelTest, BoolOtherThanZeroOrOneIsBadValue) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(2));
    bool b = false;
    EXPECT_EQ(BAD_VALUE, p.readBool(&b));
    EXPECT_EQ(0u, p.dataPosition());
}

TEST(ParcelTest, CStringsRoundTripIncludingNullAndEmpty) {
    Parcel p;
    const std::string longText(300, 'x');  // beyond the inline storage
    ASSERT_EQ(OK, p.writeCString("hello"));
    ASSERT_EQ(OK, p.writeCString(""));
    // Null and empty are distinct values: the empty string reads back as a pointer to "", null as
    // a null pointer, and both reads return OK.
    ASSERT_EQ(OK, p.writeCString(nullptr));
    ASSERT_EQ(OK, p.writeCString(longText.c_str()));
    // The trailing int shows that the string reads stop on the right boundary: 300 characters and
    // a NUL make 301 bytes, padded to 304.
    ASSERT_EQ(OK, p.writeInt32(7));
    const char* s = nullptr;
    ASSERT_EQ(OK, p.readCString(&s));
    EXPECT_STREQ("hello", s);
    ASSERT_EQ(OK, p.readCString(&s));
    EXPECT_STREQ("", s);
    ASSERT_EQ(OK, p.readCString(&s));
    EXPECT_EQ(nullptr, s);
    ASSERT_EQ(OK, p.readCString(&s));
    EXPECT_EQ(longText, s);
    int32_t v = 0;
    ASSERT_EQ(OK, p.readInt32(&v));
    EXPECT_EQ(7, v);
}

TEST(ParcelTest, MalformedCStringsAreRefused) {
    struct Case {
        const char* name;
        int32_t length;
        std::string bytes;
        status_t expected;
    };
    // The strings are built with explicit lengths so that their embedded NULs survive. In the
    // third case the byte at index 4 is 'e' where the terminator belongs. In the fourth the
    // terminator at index 3 is present, but another NUL at index 1 would make the text shorter
    // than its stated length.
    const std::vector<Case> cases = {
        {"negative length", -2, std::string("ab\0\0", 4), BAD_VALUE},
        {"length beyond the data", 40, std::string("ab\0\0", 4), NOT_ENOUGH_DATA},
        {"no NUL at the length", 4, std::string("abcdefgh", 8), BAD_VALUE},
        {"NUL inside the length", 3, std::string("a\0c\0", 4), BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        // A length word followed by raw bytes imitates what writeCString lays out, which allows
        // lengths that do not match the text.
        ASSERT_EQ(OK, p.writeInt32(c.length));
        ASSERT_EQ(OK, p.write(c.bytes.data(), c.bytes.size()));
        // A refused read must leave both the caller's pointer and the cursor as they were.
        const char* s = "untouched";
        EXPECT_EQ(c.expected, p.readCString(&s));
        EXPECT_STREQ("untouched", s);
        EXPECT_EQ(0u, p.dataPosition());
    }
}

TEST(ParcelTest, InterfaceTokenMatchesOnlyTheSameName) {
    const char* kName = "vendor.example@1.0::IThing";
    struct Case {
        const char* written;
        const char* expected;
        bool match;
    };
    // The one-character-shorter name is tried on both sides, so a comparison that stops at the end
    // of the shorter string would fail one of the cases. A null expected name is a mismatch, not a
    // crash.
    const std::vector<Case> cases = {
        {kName, kName, true},
        {kName, "vendor.example@1.0::IThin", false},
        {"vendor.example@1.0::IThin", kName, false},
        {kName, "", false},
        {kName, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.written) + " vs " + (c.expected ? c.expected : "null"));
        Parcel p;
        ASSERT_EQ(OK, p.writeInterfaceToken(c.written));
        EXPECT_EQ(c.match, p.enforceInterface(c.expected));
    }
    // With no token to read, the answer is a plain false.
    Parcel empty;
    EXPECT_FALSE(empty.enforceInterface(kName));
    Parcel nullToken;
    // A null string is a valid parcel string but not a valid token: it matches no name here, and
    // writeInterfaceToken refuses null where writeCString accepts it.
    ASSERT_EQ(OK, nullToken.writeCString(nullptr));
    EXPECT_FALSE(nullToken.enforceInterface(kName));
    EXPECT_EQ(BAD_VALUE, nullToken.writeInterfaceToken(nullptr));
}

TEST(ParcelTest, SizeLimitRefusesWritesBeyondItWithNoMemory) {
    Parcel p;
    EXPECT_EQ(hwhost::kMaxTransactionBytes, p.sizeLimit());
    std::vector<uint8_t> big(hwhost::kMaxTransactionBytes, 0xab);
    size_t handle = 0;
    // The claimed size is one byte more than the vector holds, so the write has to be refused on
    // the size alone, before the bytes are touched.
    EXPECT_EQ(NO_MEMORY, p.writeBuffer(big.data(), big.size() + 1, &handle));
    // Rounding SIZE_MAX - 1 up to a multiple of four wraps to 0, which would pass a limit check
    // made after the padding is added.
    EXPECT_EQ(NO_MEMORY, p.write(big.data(), SIZE_MAX - 1)) << "no wrap in the padding";

    // The 16 bytes are used up step by step: 8 + 4 = 12, after which another int64 or the string
    // would reach 20. One more int32 fills the limit exactly, and then even an int8 is refused
    // because it is padded to four bytes. The refused writes add nothing, so the size ends at 16.
    p.setSizeLimit(16);
    ASSERT_EQ(OK, p.writeInt64(1));
    ASSERT_EQ(OK, p.writeInt32(2));
    EXPECT_EQ(NO_MEMORY, p.writeInt64(3));
    EXPECT_EQ(NO_MEMORY, p.writeCString("abc")) << "4-byte length + 4 bytes of text";
    ASSERT_EQ(OK, p.writeInt32(4));
    EXPECT_EQ(NO_MEMORY, p.writeInt8(5));
    EXPECT_EQ(16u, p.dataSize());
    EXPECT_EQ(NO_MEMORY, p.writeBuffer(big.data(), 1, &handle));

    p.freeData();
    EXPECT_EQ(16u, p.sizeLimit()) << "the limit outlives freeData";
    EXPECT_EQ(0u, p.dataSize());
    // This buffer uses the whole limit, which leaves no room for the int that follows.
    ASSERT_EQ(OK, p.writeBuffer(big.data(), 16, &handle)) << "buffers count against the same limit";
    EXPECT_EQ(NO_MEMORY, p.writeInt32(1));
}

TEST(ParcelTest, DataGrowsPastInlineStorageIntact) {
    Parcel p;
    // 5000 ints make 20000 bytes. Multiplying by 3 makes each value after the first differ from
    // its index, and the -1 used as a start value below is never written.
    for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(OK, p.writeInt32(i * 3));
    for (int32_t i = 0; i < 5000; ++i) {
        int32_t v = -1;
        ASSERT_EQ(OK, p.readInt32(&v));
        ASSERT_EQ(i * 3, v);
    }
}

// A parent holding a pointer field at 0 and 16, so children can be embedded there.
struct alignas(8) ParentImage {
    uint64_t field0;
    uint64_t plain;
    uint64_t field16;
    // The tail ends at offset 28 and the 8-byte alignment rounds the struct up to 32, so a parent
    // written with length 28 ends right after this field.
    uint32_t tail;
};

// In one process the parcel records pointers to the written objects, and the reader gets those
// same pointers back. The objects therefore have to stay alive until the reads are done. Objects
// are numbered in write order, and those numbers serve as buffer handles.
TEST(ParcelTest, InProcessObjectsReferToTheWritersMemoryInWriteOrder) {
    ParentImage parent{};
    const char child[] = "child";
    HandlePtr nh = makeHandle(1, 2);
    HandlePtr root = makeHandle(0, 1);

    Parcel p;
    // Starting from 99 shows that the calls really set the handles, since 0 is a valid result.
    size_t parentHandle = 99;
    size_t childHandle = 99;
    ASSERT_EQ(OK, p.writeBuffer(&parent, sizeof(parent), &parentHandle));
    ASSERT_EQ(OK, p.writeEmbeddedBuffer(child, sizeof(child), &childHandle, parentHandle, 0));
    ASSERT_EQ(OK, p.writeEmbeddedNativeHandle(nh.get(), parentHandle, 16));
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(root.get()));
    // A null root handle still takes a place in the object table, so the count is five: the
    // parent, the child, the embedded handle, the root handle and the null.
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(nullptr));
    EXPECT_EQ(0u, parentHandle);
    EXPECT_EQ(1u, childHandle);
    EXPECT_EQ(5u, p.objectsCount());

    size_t handle = 99;
    const void* ptr = nullptr;
    ASSERT_EQ(OK, p.readBuffer(sizeof(parent), &handle, &ptr));
    EXPECT_EQ(0u, handle);
    EXPECT_EQ(&parent, ptr) << "not copied";
    // An embedded read names the parent's handle and the field offset, and both must match the
    // values given at writing.
    ASSERT_EQ(OK, p.readEmbeddedBuffer(sizeof(child), &handle, 0, 0, &ptr));
    EXPECT_EQ(1u, handle);
    EXPECT_EQ(child, ptr);
    const native_handle_t* got = nullptr;
    ASSERT_EQ(OK, p.readEmbeddedNativeHandle(0, 16, &got));
    EXPECT_EQ(nh.get(), got) << "not duplicated";
    ASSERT_EQ(OK, p.readNativeHandleNoDup(&got));
    EXPECT_EQ(root.get(), got);
    // The strict read refuses the null but leaves it in place, so the nullable read below gets the
    // same object. Only then is the table used up.
    EXPECT_EQ(UNEXPECTED_NULL, p.readNativeHandleNoDup(&got));
    ASSERT_EQ(OK, p.readNullableNativeHandleNoDup(&got));
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readNullableNativeHandleNoDup(&got));
}

// Each null object is first read strictly, which fails without consuming it, and then through the
// nullable variant, which succeeds on the same object.
TEST(ParcelTest, NullEmbeddedObjectsReadAsNullOnlyWhereNullable) {
    ParentImage parent{};
    Parcel p;
    size_t parentHandle = 0;
    size_t childHandle = 0;
    ASSERT_EQ(OK, p.writeBuffer(&parent, sizeof(parent), &parentHandle));
    ASSERT_EQ(OK, p.writeEmbeddedBuffer(nullptr, 0, &childHandle, parentHandle, 0));
    ASSERT_EQ(OK, p.writeEmbeddedNativeHandle(nullptr, parentHandle, 16));

    size_t handle = 0;
    // Starting from a non-null pointer, the null seen after the nullable read must have been
    // stored by that read.
    const void* ptr = &parent;
    ASSERT_EQ(OK, p.readBuffer(sizeof(parent), &handle, &ptr));
    EXPECT_EQ(UNEXPECTED_NULL, p.readEmbeddedBuffer(0, &handle, 0, 0, &ptr));
    ASSERT_EQ(OK, p.readNullableEmbeddedBuffer(0, &handle, 0, 0, &ptr));
    EXPECT_EQ(nullptr, ptr);
    const native_handle_t* got = nullptr;
    EXPECT_EQ(UNEXPECTED_NULL, p.readEmbeddedNativeHandle(0, 16, &got));
    ASSERT_EQ(OK, p.readNullableEmbeddedNativeHandle(0, 16, &got));
    EXPECT_EQ(nullptr, got);
}

// Each object is offered to several wrong reads and then to the right one, which works only if the
// failures left the object cursor alone. A wrong kind of object gives BAD_TYPE; the right kind
// with a wrong size, parent or offset gives BAD_VALUE.
TEST(ParcelTest, ObjectReadsOfTheWrongKindPlaceOrSizeFailWithoutConsuming) {
    ParentImage parent{};
    const char child[] = "child";
    HandlePtr nh = makeHandle(1, 0);
    Parcel p;
    size_t h = 0;
    ASSERT_EQ(OK, p.writeBuffer(&parent, sizeof(parent), &h));
    ASSERT_EQ(OK, p.writeEmbeddedBuffer(child, sizeof(child), &h, 0, 0));
    ASSERT_EQ(OK, p.writeEmbeddedNativeHandle(nh.get(), 0, 16));

    const void* ptr = nullptr;
    const native_handle_t* got = nullptr;
    // Object 0: a root buffer of sizeof(ParentImage).
    EXPECT_EQ(BAD_VALUE, p.readBuffer(sizeof(parent) - 1, &h, &ptr));
    EXPECT_EQ(BAD_VALUE, p.readBuffer(sizeof(parent) + 1, &h, &ptr));
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedBuffer(sizeof(parent), &h, 0, 0, &ptr)) << "it has no parent";
    EXPECT_EQ(BAD_TYPE, p.readNativeHandleNoDup(&got));
    ASSERT_EQ(OK, p.readBuffer(sizeof(parent), &h, &ptr));
    // Object 1: a 6-byte child at offset 0 of buffer 0.
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedBuffer(sizeof(child), &h, 0, 8, &ptr));
    // Handle 1 is the child itself, so this names an existing buffer that is not the parent.
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedBuffer(sizeof(child), &h, 1, 0, &ptr));
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedBuffer(sizeof(child) + 1, &h, 0, 0, &ptr));
    EXPECT_EQ(BAD_VALUE, p.readBuffer(sizeof(child), &h, &ptr)) << "it is not a root";
    // Parent and offset are those of the child here, so only the kind of the object can cause the
    // refusal.
    EXPECT_EQ(BAD_TYPE, p.readEmbeddedNativeHandle(0, 0, &got));
    ASSERT_EQ(OK, p.readEmbeddedBuffer(sizeof(child), &h, 0, 0, &ptr));
    // Object 2: a handle at offset 16 of buffer 0.
    EXPECT_EQ(BAD_TYPE, p.readNullableEmbeddedBuffer(0, &h, 0, 16, &ptr));
    EXPECT_EQ(BAD_VALUE, p.readEmbeddedNativeHandle(0, 8, &got));
    // An embedded handle is of the right kind but has a parent, so reading it as a root gives
    // BAD_VALUE and not BAD_TYPE.
    EXPECT_EQ(BAD_VALUE, p.readNativeHandleNoDup(&got));
    ASSERT_EQ(OK, p.readEmbeddedNativeHandle(0, 16, &got));
    EXPECT_EQ(nh.get(), got);
    // All three objects are consumed by now, so even a well-formed read finds none left.
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readBuffer(sizeof(parent), &h, &ptr));
}

TEST(ParcelTest, WritesOfBadObjectsAreRefused) {
    ParentImage parent{};
    const char child[] = "c";
    Parcel p;
    size_t parentHandle = 0;
    size_t h = 0;
    // Only 28 of the struct's 32 bytes are declared, so offset 24 is aligned and starts inside the
    // parent while its 8-byte field would end at 32.
    ASSERT_EQ(OK, p.writeBuffer(&parent, 28, &parentHandle));  // a length that is not a multiple of 8
    HandlePtr nh = makeHandle(1, 0);
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(nh.get()));  // object 1: not a buffer

    struct Case {
        const char* name;
        size_t parent;
        size_t offset;
    };
    // Two objects exist at this point, so parent 7 lies beyond the table and parent 1 is present
    // but of the wrong kind. For the huge offset, SIZE_MAX - 3 + 8 wraps to 4, which a careless
    // end check would take as inside the parent.
    const std::vector<Case> places = {
        {"misaligned offset", 0, 4},
        {"field across the parent's end", 0, 24},  // 24 + 8 > 28
        {"offset past the parent's end", 0, 64},
        {"huge offset", 0, SIZE_MAX - 3},
        {"parent not yet written", 7, 0},
        {"parent is a handle", 1, 0},
        {"no parent", SIZE_MAX, 0},
    };
    for (const Case& c : places) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BAD_VALUE, p.writeEmbeddedBuffer(child, sizeof(child), &h, c.parent, c.offset));
        EXPECT_EQ(BAD_VALUE, p.writeEmbeddedNativeHandle(nh.get(), c.parent, c.offset));
    }
    EXPECT_EQ(BAD_VALUE, p.writeBuffer(nullptr, 0, &h)) << "a root buffer must exist";
    EXPECT_EQ(BAD_VALUE, p.writeEmbeddedBuffer(nullptr, 4, &h, 0, 0)) << "a null buffer has no bytes";
    size_t nullParent = 0;
    // A null child of size 0 is accepted and becomes object 2, but it has no memory in which a
    // pointer field could lie, so it cannot be a parent itself.
    ASSERT_EQ(OK, p.writeEmbeddedBuffer(nullptr, 0, &nullParent, 0, 8));
    EXPECT_EQ(BAD_VALUE, p.writeEmbeddedBuffer(child, sizeof(child), &h, nullParent, 0)) << "null parent";

    struct HandleCase {
        const char* name;
        int version;
        int numFds;
        int numInts;
    };
    // The version field of a native handle holds the size of its header struct, so adding 4 gives
    // a version that cannot match.
    const int v = static_cast<int>(sizeof(native_handle_t));
    const std::vector<HandleCase> handles = {
        {"wrong version", v + 4, 1, 0},
        {"negative fds", v, -1, 0},
        {"negative ints", v, 0, -1},
        {"254 descriptors", v, 254, 0},
        {"too many ints", v, 0, NATIVE_HANDLE_MAX_INTS + 1},
    };
    // This handle has room for its header only. The counts set below are false, so each write has
    // to be refused from the header fields before any data slot is used.
    HandlePtr storage = makeHandle(0, 0);
    for (const HandleCase& c : handles) {
        SCOPED_TRACE(c.name);
        storage->version = c.version;
        storage->numFds = c.numFds;
        storage->numInts = c.numInts;
        EXPECT_EQ(BAD_VALUE, p.writeNativeHandleNoDup(storage.get()));
        EXPECT_EQ(BAD_VALUE, p.writeEmbeddedNativeHandle(storage.get(), 0, 0));
    }
    // native_handle_delete checks the version before freeing, so the header is made valid again
    // before the deleter runs.
    storage->version = v;
    storage->numFds = 0;
    storage->numInts = 0;
    // The three are the root buffer, the handle and the null child.
    EXPECT_EQ(3u, p.objectsCount()) << "nothing was added by a refused write";
    // 253 descriptors is the largest accepted count, one below the 254 refused above.
    HandlePtr most = makeHandle(253, 0);
    EXPECT_EQ(OK, p.writeEmbeddedNativeHandle(most.get(), 0, 0));
}

TEST(ParcelTest, ManyObjectsGrowPastInlineStorageAndFreeDataForgetsThem) {
    // Declared before the parcel, the handles are destroyed after it and outlive the pointers it
    // records. When the vector grows it moves only the owning pointers, so the recorded addresses
    // stay valid.
    std::vector<HandlePtr> handles;
    Parcel p;
    for (int i = 0; i < 100; ++i) {
        handles.push_back(makeHandle(0, 1));
        ASSERT_EQ(OK, p.writeNativeHandleNoDup(handles.back().get()));
    }
    // Flat data next to the objects lets the checks after freeData show that both stores are
    // emptied.
    ASSERT_EQ(OK, p.writeInt32(5));
    for (int i = 0; i < 100; ++i) {
        const native_handle_t* got = nullptr;
        ASSERT_EQ(OK, p.readNativeHandleNoDup(&got));
        ASSERT_EQ(handles[i].get(), got);
    }
    p.freeData();
    EXPECT_EQ(0u, p.objectsCount());
    EXPECT_EQ(0u, p.dataSize());
    EXPECT_EQ(0u, p.dataPosition());
    const native_handle_t* got = nullptr;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readNativeHandleNoDup(&got));
    // The object read position must be reset as well: after 100 reads, a position left at 100
    // would miss this new object at index 0.
    ASSERT_EQ(OK, p.writeNativeHandleNoDup(handles[0].get()));
    ASSERT_EQ(OK, p.readNativeHandleNoDup(&got));
    EXPECT_EQ(handles[0].get(), got);
}

}  // namespace
