// The wire: a parcel flattened and rebuilt arrives intact; a malformed message is refused
// with every received descriptor closed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>

#include "ParcelTestUtil.h"

using android::BAD_VALUE;
using android::OK;
using android::status_t;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::Parcel;
using android::hardware::readEmbeddedFromParcel;
using android::hardware::writeEmbeddedToParcel;
using hwhost::ParcelWire;
using hwhost::UniqueFd;

namespace {

// The 72-byte record of a copy operation: plain bytes around two handles at 24 and 56.
struct alignas(8) CopyRecord {
    uint8_t head[24];
    hidl_handle handle1;
    // A hidl_handle takes 16 bytes with its pointer in the first 8, so handle1 covers 24 to 39,
    // these bytes 40 to 55 and handle2 56 to 71.
    uint8_t middle[16];
    hidl_handle handle2;
};
// The tests use 24 and 56 as literal offsets, so the layout has to add up: 24 + 16 + 16 + 16 = 72.
static_assert(sizeof(CopyRecord) == 72, "record size");

// native_handle_delete frees the structure without closing its descriptors, so a HandlePtr never
// competes with the UniqueFd that owns them.
struct HandleDeleter {
    void operator()(native_handle_t* h) const { native_handle_delete(h); }
};
using HandlePtr = std::unique_ptr<native_handle_t, HandleDeleter>;

// The UniqueFd members own the descriptors, h1 and h2 own the native handles, and the record
// merely points at those. The fixture must therefore stay alive while a parcel written from it is
// being flattened.
struct RecordFixture {
    UniqueFd source = parceltest::memfdWith("source pixels");
    UniqueFd target = parceltest::memfdWith("target pixels");
    parceltest::Pipe pipe = parceltest::makePipe();
    HandlePtr h1{native_handle_create(2, 1)};
    HandlePtr h2{native_handle_create(1, 0)};
    CopyRecord record{};

    RecordFixture() {
        h1->data[0] = source.get();
        // With a pipe's write end inside the handle, a test can tell from the read end whether
        // each copy has been closed.
        h1->data[1] = pipe.writeEnd.get();
        h1->data[2] = 0x7007;
        h2->data[0] = target.get();
        // Every plain byte distinct, so a shifted or zeroed byte shows.
        for (size_t i = 0; i < sizeof(record.head); ++i) record.head[i] = static_cast<uint8_t>(0x80 + i);
        // Here the values run from 0x40 to 0x4f and in head from 0x80 to 0x97, so the two ranges
        // cannot be mistaken for each other.
        for (size_t i = 0; i < sizeof(record.middle); ++i) record.middle[i] = static_cast<uint8_t>(0x40 + i);
        record.handle1 = h1.get();
        record.handle2 = h2.get();
    }
    // Writes the record first, because the embedded writes need its parent handle to say which
    // buffer they belong to, then the handles at their offsets. The first error ends it and is
    // returned.
    status_t write(Parcel* p) const {
        size_t parent = 0;
        if (status_t err = p->writeBuffer(&record, sizeof(record), &parent); err != OK) return err;
        if (status_t err = writeEmbeddedToParcel(record.handle1, p, parent, 24); err != OK) return err;
        return writeEmbeddedToParcel(record.handle2, p, parent, 56);
    }
};

// Repeats the steps of RecordFixture::write on the reading side, in the same order. The result
// points at the buffer the parcel handed out, not at a copy, so it must not be used once the
// parcel is gone. Any failed read gives null.
const CopyRecord* readRecord(const Parcel& p) {
    size_t parent = 0;
    const void* ptr = nullptr;
    if (p.readBuffer(sizeof(CopyRecord), &parent, &ptr) != OK) return nullptr;
    const auto* r = static_cast<const CopyRecord*>(ptr);
    if (readEmbeddedFromParcel(r->handle1, p, parent, 24) != OK) return nullptr;
    if (readEmbeddedFromParcel(r->handle2, p, parent, 56) != OK) return nullptr;
    return r;
}

bool containsPointer(const std::vector<uint8_t>& bytes, const void* ptr) {
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
    // The window moves one byte at a time, so an unaligned address is found too. Adding 8 on the
    // left avoids an unsigned underflow for short input: 7 bytes give no window, 10 bytes give the
    // starts 0, 1 and 2.
    for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
        if (memcmp(&bytes[i], &value, 8) == 0) return true;
    }
    return false;
}

// Plays both sides in one process: flatten as the sender, duplicates in place of socket delivery,
// then tryRebuild as the receiver. The contents are compared first and the ownership of the
// descriptors last, since that step destroys the parcel.
TEST(ParcelWireTest, RecordWithTwoHandlesArrivesByteForByteWithEquivalentHandles) {
    RecordFixture f;
    Parcel sent;
    ASSERT_EQ(OK, sent.writeInterfaceToken("vendor.example@1.0::ICopy"));
    ASSERT_EQ(OK, f.write(&sent));
    ASSERT_EQ(OK, sent.writeInt32(-3));

    std::vector<uint8_t> message;
    std::vector<int> fds;
    ASSERT_EQ(OK, ParcelWire::flatten(sent, &message, &fds));
    // Descriptors come out in object order, handle1's two before handle2's one, and with the
    // sender's own numbers rather than duplicates.
    EXPECT_EQ((std::vector<int>{f.source.get(), f.pipe.writeEnd.get(), f.target.get()}), fds);
    for (const void* address : {static_cast<const void*>(f.h1.get()), static_cast<const void*>(f.h2.get()),
                                static_cast<const void*>(&f.record)}) {
        EXPECT_FALSE(containsPointer(message, address)) << "no address leaves the process";
    }

    std::vector<UniqueFd> received;
    for (int fd : fds) received.push_back(parceltest::dupFd(fd));
    // Held on the heap so the test can destroy the parcel at a chosen moment and watch what that
    // closes.
    auto rebuilt = std::make_unique<Parcel>();
    std::string why;
    ASSERT_EQ(OK, ParcelWire::tryRebuild(message.data(), message.size(), std::move(received), rebuilt.get(), &why))
        << why;
    ASSERT_TRUE(rebuilt->enforceInterface("vendor.example@1.0::ICopy"));
    const CopyRecord* got = readRecord(*rebuilt);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(got) % 8) << "rebuilt buffers are 8-aligned";
    // Were both pointers the same, the loop below would compare the record with itself.
    EXPECT_NE(&f.record, got);
    // Every byte but the two pointer fields, padding and flags of the handle fields included.
    const auto* a = reinterpret_cast<const uint8_t*>(&f.record);
    const auto* b = reinterpret_cast<const uint8_t*>(got);
    for (size_t i = 0; i < sizeof(CopyRecord); ++i) {
        // Bytes 24 to 31 and 56 to 63 hold the receiver's own pointers and must differ; 32 to 39
        // and 64 to 71, the rest of each handle field, are still compared.
        if ((i >= 24 && i < 32) || (i >= 56 && i < 64)) continue;
        EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
    int32_t tail = 0;
    ASSERT_EQ(OK, rebuilt->readInt32(&tail));
    EXPECT_EQ(-3, tail);

    const native_handle_t* g1 = got->handle1.getNativeHandle();
    const native_handle_t* g2 = got->handle2.getNativeHandle();
    ASSERT_NE(nullptr, g1);
    ASSERT_NE(nullptr, g2);
    ASSERT_EQ(2, g1->numFds);
    ASSERT_EQ(1, g1->numInts);
    ASSERT_EQ(1, g2->numFds);
    ASSERT_EQ(0, g2->numInts);
    EXPECT_EQ(0x7007, g1->data[2]);
    // A duplicate has another number, so identity is judged by device and inode instead.
    EXPECT_TRUE(parceltest::sameFile(f.source.get(), g1->data[0]));
    EXPECT_TRUE(parceltest::sameFile(f.pipe.writeEnd.get(), g1->data[1]));
    EXPECT_TRUE(parceltest::sameFile(f.target.get(), g2->data[0]));
    EXPECT_EQ("source pixels", parceltest::contentOf(g1->data[0]));
    EXPECT_EQ("target pixels", parceltest::contentOf(g2->data[0]));

    // The rebuilt parcel owns its descriptors: gone with it, only the writer's end remains.
    rebuilt.reset();
    // The fixture's own write end has to go as well before the read end can report end of file. A
    // copy left open would make the non-blocking read fail, and seesEof return false.
    f.pipe.writeEnd.reset();
    EXPECT_TRUE(parceltest::seesEof(f.pipe.readEnd.get()));
}

// The first half checks that flatten adds to what its output vectors already hold. The second
// builds parcels whose writes succeed but which flatten must refuse, leaving both outputs as they
// were.
TEST(ParcelWireTest, FlattenAppendsAndRefusesWhatTheReceiverWouldRefuse) {
    Parcel p;
    ASSERT_EQ(OK, p.writeInt32(1));
    std::vector<uint8_t> out = {9, 9, 9};
    std::vector<int> fds = {-5};
    ASSERT_EQ(OK, ParcelWire::flatten(p, &out, &fds));
    // The 3 bytes already there, the header, and one 4-byte integer padded to 8.
    EXPECT_EQ(3u + hwhost::kWireHeaderBytes + 8, out.size());
    EXPECT_EQ(9, out[0]) << "appended, not replaced";
    EXPECT_EQ(std::vector<int>{-5}, fds);

    struct Case {
        const char* name;
        // Fills the parcel. Native handles go into the second argument, which keeps them alive
        // until flatten has run.
        std::function<void(Parcel*, std::vector<HandlePtr>*)> build;
    };
    // Static storage lets the lambdas use it without a capture and keeps it valid after they
    // return.
    static uint8_t parentBytes[16];
    const std::vector<Case> cases = {
        {"more than 253 descriptors in all",
         [](Parcel* q, std::vector<HandlePtr>* keep) {
             // Two handles of 127 make 254 descriptors, one over the limit, though each handle
             // alone is accepted by the write.
             for (int i = 0; i < 2; ++i) {
                 keep->emplace_back(native_handle_create(127, 0));
                 ASSERT_EQ(OK, q->writeNativeHandleNoDup(keep->back().get()));
             }
         }},
         {"more than 4096 objects",
         [](Parcel* q, std::vector<HandlePtr>*) {
             // The <= writes one object more than the limit; null handles count as objects but
             // bring no descriptors.
             for (size_t i = 0; i <= hwhost::kMaxObjectsPerMessage; ++i) ASSERT_EQ(OK, q->writeNativeHandleNoDup(nullptr));
         }},
        {"a negative descriptor",
         [](Parcel* q, std::vector<HandlePtr>* keep) {
             keep->emplace_back(native_handle_create(1, 0));
             keep->back()->data[0] = -1;
             ASSERT_EQ(OK, q->writeNativeHandleNoDup(keep->back().get()));
         }},
        {"two children in one pointer field",
         [](Parcel* q, std::vector<HandlePtr>*) {
             size_t parent = 0;
             size_t child = 0;
             ASSERT_EQ(OK, q->writeBuffer(parentBytes, sizeof(parentBytes), &parent));
             // The string's pointer and the handle's pointer would both occupy bytes 8 to 15 of
             // the parent.
             ASSERT_EQ(OK, q->writeEmbeddedBuffer(parentBytes, 4, &child, parent, 8));
             ASSERT_EQ(OK, q->writeEmbeddedNativeHandle(nullptr, parent, 8));
         }},
        {"more than 1 MiB once limits are raised",
         [](Parcel* q, std::vector<HandlePtr>*) {
             // The buffer alone fills the limit exactly, so the integer written after it is what
             // exceeds it. Raising the parcel's own limit lets these writes succeed and leaves the
             // refusal to flatten.
             static std::vector<uint8_t> big(hwhost::kMaxTransactionBytes);
             q->setSizeLimit(2 * hwhost::kMaxTransactionBytes);
             size_t h = 0;
             ASSERT_EQ(OK, q->writeBuffer(big.data(), big.size(), &h));
             ASSERT_EQ(OK, q->writeInt32(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel q;
        std::vector<HandlePtr> keep;
        c.build(&q, &keep);
        // One byte is put in beforehand so that a partly appended message would show as a longer
        // vector.
        std::vector<uint8_t> bytes = {1};
        std::vector<int> sent;
        EXPECT_EQ(BAD_VALUE, ParcelWire::flatten(q, &bytes, &sent));
        EXPECT_EQ(std::vector<uint8_t>{1}, bytes) << "nothing appended";
        EXPECT_TRUE(sent.empty());
    }
}

// A small valid message to break: a 32-byte root buffer with a string child at offset 0
// and a handle (one descriptor, one integer) at offset 16, after 8 bytes of data.
struct SmallMessage {
    std::vector<uint8_t> bytes;
    // Positions in bytes of the first object entry and of the first buffer byte, which the tests
    // use to aim their changes.
    size_t objectsAt = 0;
    size_t buffersAt = 0;

    // Objects are numbered in writing order: the root buffer is 0, the string 1 and the handle 2.
    // Checks here are EXPECT because a constructor cannot use ASSERT.
    SmallMessage() {
        alignas(8) static uint8_t parent[32];
        static const char text[] = "hi";
        HandlePtr nh(native_handle_create(1, 1));
        nh->data[0] = 0;  // never sent: the tests supply their own descriptors
        nh->data[1] = 77;
        Parcel p;
        size_t h = 0;
        EXPECT_EQ(OK, p.writeInt64(5));
        EXPECT_EQ(OK, p.writeBuffer(parent, sizeof(parent), &h));
        // The parent is given as the literal 0, the root's index, because h is overwritten by this
        // call. The length is 3, counting the terminator.
        EXPECT_EQ(OK, p.writeEmbeddedBuffer(text, sizeof(text), &h, 0, 0));
        EXPECT_EQ(OK, p.writeEmbeddedNativeHandle(nh.get(), 0, 16));
        std::vector<int> fds;
        EXPECT_EQ(OK, ParcelWire::flatten(p, &bytes, &fds));
        // The one 64-bit integer fills 8 bytes and needs no padding, so the table follows
        // directly.
        objectsAt = hwhost::kWireHeaderBytes + 8;
        buffersAt = objectsAt + 3 * hwhost::kWireObjectBytes;
    }
    // memcpy writes at any alignment; the four bytes from the given position must lie inside the
    // message.
    void put32(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
    // For example, object 2 with kOffset writes at objectsAt plus two whole entries plus 8, which
    // is the handle's offset field.
    void putObject32(size_t object, size_t field, uint32_t v) {
        put32(objectsAt + object * hwhost::kWireObjectBytes + field, v);
    }
};

// Object entry fields.
constexpr size_t kKind = 0;
constexpr size_t kFlags = 1;
// Index of the parent entry in the object table, which has to be lower than the child's own index.
constexpr size_t kParent = 4;
constexpr size_t kOffset = 8;
// Bytes for a buffer, but the number of descriptors for a handle.
constexpr size_t kLength = 12;
constexpr size_t kNumInts = 16;

// Reads the fixture's objects back and checks that each embedded pointer field holds what the
// receiver itself made: the string's bytes at 0 and the native handle at 16.
void expectReceiverWrotePointerFields(const Parcel& out) {
    // The sizes and offsets below repeat what SmallMessage wrote: a 32-byte root, a 3-byte string
    // at 0 and a handle at 16.
    size_t h = 0;
    const void* parent = nullptr;
    const void* child = nullptr;
    const native_handle_t* nh = nullptr;
    ASSERT_EQ(OK, out.readBuffer(32, &h, &parent));
    ASSERT_EQ(OK, out.readEmbeddedBuffer(3, &h, 0, 0, &child));
    ASSERT_EQ(OK, out.readEmbeddedNativeHandle(0, 16, &nh));
    uint64_t field0 = 0;
    uint64_t field16 = 0;
    memcpy(&field0, parent, 8);
    memcpy(&field16, static_cast<const uint8_t*>(parent) + 16, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(child), field0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nh), field16);
    EXPECT_STREQ("hi", static_cast<const char*>(child));
    // Stops here on null, since the next checks dereference the handle.
    ASSERT_NE(nh, nullptr);
    ASSERT_EQ(1, nh->numFds);
    EXPECT_EQ(77, nh->data[1]);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(child) % 8);
}

TEST(ParcelWireTest, SmallMessageFixtureIsValid) {
    SmallMessage m;
    parceltest::Pipe pipe = parceltest::makePipe();
    std::vector<UniqueFd> fds;
    // Moving the write end away leaves the test with the read end alone, so whether the pipe still
    // has a writer depends on the receiver.
    fds.push_back(std::move(pipe.writeEnd));
    Parcel out;
    std::string why;
    ASSERT_EQ(OK, ParcelWire::tryRebuild(m.bytes.data(), m.bytes.size(), std::move(fds), &out, &why)) << why;
    EXPECT_EQ(3u, out.objectsCount());
    EXPECT_FALSE(parceltest::seesEof(pipe.readEnd.get())) << "the parcel holds the write end";

    // The receiver wrote each embedded pointer field itself, before any reader looks.
    expectReceiverWrotePointerFields(out);
}

// An address a peer puts in an embedded pointer field is overwritten by the receiver, never used.
TEST(ParcelWireTest, NonZeroPointerFieldsFromThePeerAreOverwritten) {
    SmallMessage m;
    // Any nonzero value serves here, since the check compares the fields with the pointers the
    // receiver returns.
    const uint64_t planted = 0x4141414141414140u;
    // The root is the first buffer, so its fields at 0 and 16 lie at those same distances from
    // buffersAt.
    memcpy(&m.bytes[m.buffersAt + 0], &planted, sizeof(planted));   // the string's field
    memcpy(&m.bytes[m.buffersAt + 16], &planted, sizeof(planted));  // the handle's field
    parceltest::Pipe pipe = parceltest::makePipe();
    std::vector<UniqueFd> fds;
    fds.push_back(std::move(pipe.writeEnd));
    Parcel out;
    std::string why;
    ASSERT_EQ(OK, ParcelWire::tryRebuild(m.bytes.data(), m.bytes.size(), std::move(fds), &out, &why)) << why;
    expectReceiverWrotePointerFields(out);
}

// Each case changes one valid SmallMessage, or the number of descriptors sent with it, and expects
// a refusal for the named reason, an emptied output parcel and closed pipes.
TEST(ParcelWireTest, MalformedMessagesAreRefusedAndCloseEveryDescriptor) {
    struct Case {
        const char* name;
        std::function<void(SmallMessage*)> mutate;
        // The message describes one descriptor, so 1 agrees with it while 0 and 2 are the
        // mismatches under test.
        size_t fdsToSend;
        const char* why;  // part of the reason that names the failed check
    };
    // The offsets are picked around the root's 32 bytes and the 8-byte pointer field. Offset 12 is
    // not a multiple of 8, 28 would end at 36, and 32 starts just past the end. 0xfffffff8 is a
    // multiple of 8, but adding 8 to it in 32 bits wraps to 0, so a plain end check in that width
    // would accept it.
    const std::vector<Case> cases = {
        {"empty", [](SmallMessage* m) { m->bytes.clear(); }, 1, "shorter than its"},
        {"shorter than the header", [](SmallMessage* m) { m->bytes.resize(31); }, 1, "shorter than its"},
        {"truncated by one byte", [](SmallMessage* m) { m->bytes.pop_back(); }, 1, "its header describes"},
        {"one byte too many", [](SmallMessage* m) { m->bytes.push_back(0); }, 1, "its header describes"},
        {"bad magic", [](SmallMessage* m) { m->bytes[0] ^= 1; }, 1, "magic"},
        {"unknown version", [](SmallMessage* m) { m->bytes[4] = 2; }, 1, "version"},
        {"reserved header field", [](SmallMessage* m) { m->bytes[28] = 1; }, 1, "reserved"},
        {"unpadded data size", [](SmallMessage* m) { m->put32(8, 6); }, 1, "multiple of 4"},
        {"oversized data", [](SmallMessage* m) { m->put32(8, 2u << 20); }, 1, "exceed the limit"},
        {"oversized buffers", [](SmallMessage* m) { m->put32(16, 1u << 20); }, 1, "exceed the limit"},
        {"too many objects", [](SmallMessage* m) { m->put32(12, 4097); }, 1, "objects exceed"},
        {"too many descriptors", [](SmallMessage* m) { m->put32(24, 254); }, 1, "descriptors exceed"},
        {"no descriptor received", [](SmallMessage*) {}, 0, "descriptors received"},
        {"one descriptor too many", [](SmallMessage*) {}, 2, "descriptors received"},
        {"object kind 0", [](SmallMessage* m) { m->bytes[m->objectsAt + kKind] = 0; }, 1, "unknown kind"},
        {"object kind 3",
         [](SmallMessage* m) { m->bytes[m->objectsAt + 2 * hwhost::kWireObjectBytes + kKind] = 3; }, 1,
         "unknown kind"},
        {"unknown flag", [](SmallMessage* m) { m->bytes[m->objectsAt + kFlags] = 0x80; }, 1, "flags"},
        {"parent is the child itself", [](SmallMessage* m) { m->putObject32(1, kParent, 1); }, 1,
         "does not come before"},
        {"parent after the child", [](SmallMessage* m) { m->putObject32(1, kParent, 2); }, 1,
         "does not come before"},
        {"parent is not a buffer",
         [](SmallMessage* m) {
             m->bytes[m->objectsAt + kKind] = 2;  // root becomes a handle...
             // The root's length of 32 would now mean 32 descriptors, so it is cleared to make an
             // empty handle and leave the parent check to object.
             m->putObject32(0, kLength, 0);
         },
         1, "not a buffer"},
        {"offset misaligned", [](SmallMessage* m) { m->putObject32(2, kOffset, 12); }, 1, "misaligned or outside"},
        {"pointer field across the parent's end", [](SmallMessage* m) { m->putObject32(2, kOffset, 28); }, 1,
         "misaligned or outside"},
        {"offset past the parent", [](SmallMessage* m) { m->putObject32(2, kOffset, 32); }, 1,
         "misaligned or outside"},
        {"huge offset", [](SmallMessage* m) { m->putObject32(2, kOffset, 0xfffffff8); }, 1, "misaligned or outside"},
        {"root naming a parent", [](SmallMessage* m) { m->putObject32(0, kParent, 0); }, 1, "root object"},
        {"two children in one field", [](SmallMessage* m) { m->putObject32(2, kOffset, 0); }, 1, "share"},
        {"buffer larger than the buffer bytes", [](SmallMessage* m) { m->putObject32(1, kLength, 64); }, 1,
         "exceed the buffer bytes"},
        {"buffer lengths disagree with the header", [](SmallMessage* m) { m->putObject32(1, kLength, 0); }, 1,
         "objects describe"},
        {"handle integers disagree with the header", [](SmallMessage* m) { m->putObject32(2, kNumInts, 2); }, 1,
         "objects describe"},
        {"handle descriptors disagree with the header", [](SmallMessage* m) { m->putObject32(2, kLength, 2); }, 1,
         "objects describe"},
        {"null buffer with bytes",
         [](SmallMessage* m) { m->bytes[m->objectsAt + hwhost::kWireObjectBytes + kFlags] |= 2; }, 1,
         "null buffer"},
        {"null handle with content",
         [](SmallMessage* m) { m->bytes[m->objectsAt + 2 * hwhost::kWireObjectBytes + kFlags] |= 2; }, 1,
         "null handle"},
        {"handle with too many integers", [](SmallMessage* m) { m->putObject32(2, kNumInts, 5000); }, 1,
         "fds and"},
    };
    const int fdsBefore = parceltest::countOpenFds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallMessage m;
        c.mutate(&m);
        // Declared outside the inner loop so the read ends outlive the call and can be examined
        // afterwards.
        std::vector<parceltest::Pipe> pipes;
        std::vector<UniqueFd> fds;
        for (size_t i = 0; i < c.fdsToSend; ++i) {
            pipes.push_back(parceltest::makePipe());
            fds.push_back(std::move(pipes.back().writeEnd));
        }
        Parcel out;
        // Content written beforehand shows that a refusal also clears the output parcel.
        ASSERT_EQ(OK, out.writeInt32(1));
        std::string why;
        EXPECT_EQ(BAD_VALUE, ParcelWire::tryRebuild(m.bytes.data(), m.bytes.size(), std::move(fds), &out, &why));
        // Matching the reason proves that the intended check refused the message, not another one
        // that happened to run earlier.
        EXPECT_NE(std::string::npos, why.find(c.why)) << "rejected for: " << why;
        EXPECT_EQ(0u, out.dataSize()) << "the old content is gone";
        EXPECT_EQ(0u, out.objectsCount());
        // The output parcel is still alive here, so end of file means the descriptor was closed by
        // the refusal and is not being held by that parcel.
        for (const parceltest::Pipe& p : pipes) EXPECT_TRUE(parceltest::seesEof(p.readEnd.get())) << "leaked";
    }
    // Covers descriptors other than the pipes, such as any opened during the rebuild itself.
    EXPECT_EQ(fdsBefore, parceltest::countOpenFds());
}

}  // namespace
