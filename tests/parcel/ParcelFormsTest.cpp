// Parcel forms of Status, and of hidl_handle and hidl_string embedded in a buffer, both in
// one process and after a trip over the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include <fcntl.h>
#include <unistd.h>

#include "ParcelTestUtil.h"

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::NOT_ENOUGH_DATA;
using android::OK;
using android::status_t;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;
using android::hardware::readEmbeddedFromParcel;
using android::hardware::readFromParcel;
using android::hardware::Status;
using android::hardware::writeEmbeddedToParcel;
using android::hardware::writeToParcel;

namespace {

// Written after each status. It reads back intact only if the status read consumed its own bytes
// and no more.
constexpr int32_t kSentinel = 0x5a5a5a5a;

// Sends each kind of status through one parcel, then makes the same checks on that parcel and on a
// copy rebuilt from its wire form.
TEST(ParcelFormsTest, StatusRoundTripsExactlyInProcessAndOverTheWire) {
    // Covers success, exceptions with and without a message, and failed transactions with and
    // without one.
    const std::vector<Status> statuses = {
        Status::ok(),
        Status::fromExceptionCode(Status::EX_NULL_POINTER),
        Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format 7"),
        Status::fromStatusT(DEAD_OBJECT),
        Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "Passthrough oneway function queue exceeds maximum size."),
        Status::fromTransactionError(android::UNKNOWN_TRANSACTION, "code 99"),
    };
    for (const Status& sent : statuses) {
        SCOPED_TRACE(sent.description());
        Parcel p;
        ASSERT_EQ(OK, writeToParcel(sent, &p));
        ASSERT_EQ(OK, p.writeInt32(kSentinel));
        Parcel received;
        ASSERT_EQ(OK, parceltest::throughWire(p, &received));
        for (const Parcel* parcel : {&p, &received}) {
            // Starts as a different failure with a message, so a field that the read forgets to
            // set shows up. Reading ok, for instance, has to clear "stale".
            Status got = Status::fromExceptionCode(Status::EX_SECURITY, "stale");
            ASSERT_EQ(OK, readFromParcel(&got, *parcel));
            EXPECT_EQ(sent.exceptionCode(), got.exceptionCode());
            EXPECT_EQ(sent.transactionError(), got.transactionError());
            EXPECT_EQ(sent.exceptionMessage(), got.exceptionMessage());
            int32_t after = 0;
            ASSERT_EQ(OK, parcel->readInt32(&after)) << "the status was read exactly";
            EXPECT_EQ(kSentinel, after);
        }
    }
}

// Writes the words of a status by hand, since the regular writer would not produce these forms.
// Short input must give NOT_ENOUGH_DATA, and complete but contradictory input BAD_VALUE.
TEST(ParcelFormsTest, MalformedStatusIsRefused) {
    struct Case {
        const char* name;
        std::vector<int32_t> words;  // exception, error, then a null message
        status_t expected;
    };
    // The first three rows stop before the exception, the error and the message respectively. The
    // last two are complete: one is a failed transaction whose error is OK, the other a plain
    // exception that carries a transaction error.
    const std::vector<Case> cases = {
        {"empty", {}, NOT_ENOUGH_DATA},
        {"failure without its error", {Status::EX_NULL_POINTER}, NOT_ENOUGH_DATA},
        {"failure without its message", {Status::EX_NULL_POINTER, 0}, NOT_ENOUGH_DATA},
        {"failed transaction naming no error", {Status::EX_TRANSACTION_FAILED, OK, -1}, BAD_VALUE},
        {"plain exception with a transaction error", {Status::EX_NULL_POINTER, DEAD_OBJECT, -1}, BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        for (int32_t w : c.words) ASSERT_EQ(OK, p.writeInt32(w));
        Status got;
        EXPECT_EQ(c.expected, readFromParcel(&got, p));
    }
    // A null message is well formed, unlike the cases above, and reads back as an empty string.
    Parcel nullMessage;
    ASSERT_EQ(OK, nullMessage.writeInt32(Status::EX_SECURITY));
    ASSERT_EQ(OK, nullMessage.writeInt32(OK));
    ASSERT_EQ(OK, nullMessage.writeCString(nullptr));
    Status got;
    ASSERT_EQ(OK, readFromParcel(&got, nullMessage));
    EXPECT_EQ(Status::EX_SECURITY, got.exceptionCode());
    EXPECT_EQ("", got.exceptionMessage());
}

// A record lying at offset 16 of a larger buffer, so every field offset includes the record's.
struct alignas(8) Outer {
    // Moves the record away from offset 0, so code that forgets to add the record's own offset
    // looks in the wrong place.
    uint8_t head[16];
    struct Record {
        uint64_t plain;
        hidl_handle first;
        hidl_handle second;
        hidl_string name;
        hidl_string empty;
    } record;
};
// The offsets count from the start of Outer. With 16 bytes of head, 8 of plain and 16 for each
// field, first is at 24, second at 40, name at 56 and empty at 72.
constexpr size_t kRecordOffset = offsetof(Outer, record);
constexpr size_t kFirstAt = kRecordOffset + offsetof(Outer::Record, first);
constexpr size_t kSecondAt = kRecordOffset + offsetof(Outer::Record, second);
constexpr size_t kNameAt = kRecordOffset + offsetof(Outer::Record, name);
constexpr size_t kEmptyAt = kRecordOffset + offsetof(Outer::Record, empty);

// The whole Outer goes in first, because each embedded object names its parent buffer and its
// offset there. The fields follow in the order in which readOuter takes them back, and the first
// error ends the write.
status_t writeOuter(const Outer& o, Parcel* p) {
    size_t parent = 0;
    if (status_t err = p->writeBuffer(&o, sizeof(o), &parent); err != OK) return err;
    if (status_t err = writeEmbeddedToParcel(o.record.first, p, parent, kFirstAt); err != OK) return err;
    if (status_t err = writeEmbeddedToParcel(o.record.second, p, parent, kSecondAt); err != OK) return err;
    if (status_t err = writeEmbeddedToParcel(o.record.name, p, parent, kNameAt); err != OK) return err;
    return writeEmbeddedToParcel(o.record.empty, p, parent, kEmptyAt);
}

// Reads in exactly the order writeOuter wrote. On failure *out is left alone. On success it points
// at the buffer itself, not at a copy, so it must not outlive the parcel or, in process, the
// writer's record.
status_t readOuter(const Parcel& p, const Outer** out) {
    size_t parent = 0;
    const void* ptr = nullptr;
    if (status_t err = p.readBuffer(sizeof(Outer), &parent, &ptr); err != OK) return err;
    const auto* o = static_cast<const Outer*>(ptr);
    if (status_t err = readEmbeddedFromParcel(o->record.first, p, parent, kFirstAt); err != OK) return err;
    if (status_t err = readEmbeddedFromParcel(o->record.second, p, parent, kSecondAt); err != OK) return err;
    if (status_t err = readEmbeddedFromParcel(o->record.name, p, parent, kNameAt); err != OK) return err;
    if (status_t err = readEmbeddedFromParcel(o->record.empty, p, parent, kEmptyAt); err != OK) return err;
    *out = o;
    return OK;
}

// Holds one descriptor with known content, a handle of one descriptor and two numbers, and a
// filled record. The second handle and the last string keep their defaults, which covers a null
// handle and an empty string.
struct OuterFixture {
    hwhost::UniqueFd file = parceltest::memfdWith("handle content");
    native_handle_t* nh = native_handle_create(1, 2);
    Outer outer{};
    OuterFixture() {
        // Borrowed: file still closes it. That is why the destructor deletes the handle without
        // closing it.
        nh->data[0] = file.get();
        nh->data[1] = 11;
        nh->data[2] = -12;
        // A recognisable fill, so the wire test can tell that bytes outside the record were
        // carried over too.
        memset(outer.head, 0xc3, sizeof(outer.head));
        outer.record.plain = 0x1122334455667788ULL;
        outer.record.first = nh;  // not owned
        outer.record.name = "camera0";
    }
    ~OuterFixture() { native_handle_delete(nh); }
};

TEST(ParcelFormsTest, EmbeddedHandlesAndStringsReadInPlaceInProcess) {
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    const Outer* got = nullptr;
    ASSERT_EQ(OK, readOuter(p, &got));
    // In process the parcel refers to the writer's memory, so the reader gets the very same
    // object.
    EXPECT_EQ(&f.outer, got);
    EXPECT_EQ(f.nh, got->record.first.getNativeHandle()) << "the writer's handle, not a copy";
    EXPECT_EQ(nullptr, got->record.second.getNativeHandle());
    EXPECT_STREQ("camera0", got->record.name.c_str());
}

// After the trip nothing may still point into the sender: the handle, descriptor and text must be
// new, with equal content.
TEST(ParcelFormsTest, EmbeddedHandlesAndStringsArriveOverTheWireOwnedByTheParcel) {
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    Parcel received;
    ASSERT_EQ(OK, parceltest::throughWire(p, &received));
    const Outer* got = nullptr;
    ASSERT_EQ(OK, readOuter(received, &got));
    EXPECT_EQ(0, memcmp(f.outer.head, got->head, sizeof(got->head)));
    EXPECT_EQ(f.outer.record.plain, got->record.plain);

    const native_handle_t* nh = got->record.first.getNativeHandle();
    ASSERT_NE(nullptr, nh);
    EXPECT_NE(f.nh, nh);
    ASSERT_EQ(1, nh->numFds);
    ASSERT_EQ(2, nh->numInts);
    // The descriptor has a new number but refers to the same open file, as the next two checks
    // show.
    EXPECT_NE(f.file.get(), nh->data[0]);
    EXPECT_TRUE(parceltest::sameFile(f.file.get(), nh->data[0]));
    EXPECT_EQ("handle content", parceltest::contentOf(nh->data[0]));
    EXPECT_EQ(11, nh->data[1]);
    EXPECT_EQ(-12, nh->data[2]);
    EXPECT_EQ(nullptr, got->record.second.getNativeHandle());

    EXPECT_EQ("camera0", std::string(got->record.name));
    EXPECT_NE(f.outer.record.name.c_str(), got->record.name.c_str());
    // An empty string must still give a readable c_str() rather than a null pointer.
    EXPECT_EQ(0u, got->record.empty.size());
    EXPECT_STREQ("", got->record.empty.c_str());
}

// The string's size and bytes are the sender's: a size that disagrees with the child buffer,
// or text without its NUL, must not reach a reader of c_str().
TEST(ParcelFormsTest, EmbeddedStringDisagreeingWithItsBufferIsRefused) {
    // Takes the bytes of a good message, changes one at a time and rebuilds a parcel from the
    // result. The rebuild has to succeed, so the refusal must come from reading the string.
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    std::vector<uint8_t> message;
    Parcel unused;
    ASSERT_EQ(OK, parceltest::throughWire(p, &unused, &message));
    uint32_t dataSize = 0;
    uint32_t objectCount = 0;
    // The sizes needed to find the buffers come from the message's own header: the data size at
    // byte 8 and the object count at byte 12.
    memcpy(&dataSize, &message[8], 4);
    memcpy(&objectCount, &message[12], 4);
    // The buffers lie behind the header, the data padded to a multiple of 8, and the object table.
    // A data size of 20, for example, takes up (20 + 7) & ~7 = 24 bytes.
    const size_t outerAt = hwhost::kWireHeaderBytes + ((dataSize + 7) & ~7u) + objectCount * hwhost::kWireObjectBytes;
    // No padding comes between, since Outer is aligned to 8 and its size is therefore a multiple
    // of 8.
    const size_t nameTextAt = outerAt + sizeof(Outer);  // the first child buffer: "camera0\0"

    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    };
    // In the string's 16 bytes the size follows the 8-byte pointer, hence + 8. "camera0" has 7
    // characters, so 40 runs past its buffer, 3 falls short, and byte 7 of the text is its NUL.
    const std::vector<Case> cases = {
        {"size larger than the text", outerAt + kNameAt + 8, 40},
        {"size smaller than the text", outerAt + kNameAt + 8, 3},
        {"text without its NUL", nameTextAt + 7, 'X'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that exactly one byte differs from the good message.
        std::vector<uint8_t> bad = message;
        bad[c.at] = c.value;
        std::vector<hwhost::UniqueFd> fds;
        // The rebuild takes over the descriptors it is given. A duplicate per case leaves the
        // fixture's own open for the next one.
        fds.push_back(parceltest::dupFd(f.file.get()));
        Parcel received;
        ASSERT_EQ(OK, hwhost::ParcelWire::tryRebuild(bad.data(), bad.size(), std::move(fds), &received))
            << "plain bytes are not the wire's business";
        const Outer* got = nullptr;
        EXPECT_EQ(BAD_VALUE, readOuter(received, &got));
    }
}

TEST(ParcelFormsTest, FirstFailingHandleStopsTheRecordRead) {
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    size_t parent = 0;
    const void* ptr = nullptr;
    ASSERT_EQ(OK, p.readBuffer(sizeof(Outer), &parent, &ptr));
    const auto* o = static_cast<const Outer*>(ptr);
    // The next object in the parcel belongs to offset 24, but the read asks for the one at 40.
    EXPECT_EQ(BAD_VALUE, readEmbeddedFromParcel(o->record.first, p, parent, kSecondAt));
    // Nothing was consumed: the right read still finds the first handle.
    ASSERT_EQ(OK, readEmbeddedFromParcel(o->record.first, p, parent, kFirstAt));
    EXPECT_EQ(f.nh, o->record.first.getNativeHandle());
}

// Binds a received handle to memory outside the parcel's own buffer, which the read must overwrite
// without looking at what was there before.
TEST(ParcelFormsTest, HandleReadIntoAnotherImageBindsItWithoutOwning) {
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    Parcel received;
    ASSERT_EQ(OK, parceltest::throughWire(p, &received));
    size_t parent = 0;
    const void* ptr = nullptr;
    ASSERT_EQ(OK, received.readBuffer(sizeof(Outer), &parent, &ptr));
    // An image whose bytes claim ownership of a foreign handle must not free anything when bound.
    alignas(8) uint8_t image[sizeof(hidl_handle)];
    // Both the pointer and the ownership flag now look set. A read that released the old value
    // first would free a wild pointer.
    memset(image, 0xff, sizeof(image));
    // No hidl_handle is ever constructed here, so no destructor runs on these bytes at the end of
    // the test either.
    const auto& handle = *reinterpret_cast<const hidl_handle*>(image);
    ASSERT_EQ(OK, readEmbeddedFromParcel(handle, received, parent, kFirstAt));
    const native_handle_t* nh = handle.getNativeHandle();
    ASSERT_NE(nullptr, nh);
    EXPECT_TRUE(parceltest::sameFile(f.file.get(), nh->data[0]));
}

// A record whose fields own what they refer to, as a sender's usually do: a cloned handle, a
// copied string and a vector of its own. Their ownership flags travel with the bytes.
struct alignas(8) OwningRecord {
    hidl_handle handle;
    hidl_string name;
    hidl_vec<uint32_t> values;
};

// Works like writeOuter, with a vector added. The elements go into a child buffer of their own,
// whose index comes back in child. They are plain numbers, so nothing further has to be embedded
// in it.
status_t writeOwning(const OwningRecord& r, Parcel* p) {
    size_t parent = 0;
    if (status_t err = p->writeBuffer(&r, sizeof(r), &parent); err != OK) return err;
    if (status_t err = writeEmbeddedToParcel(r.handle, p, parent, offsetof(OwningRecord, handle));
        err != OK)
        return err;
    if (status_t err = writeEmbeddedToParcel(r.name, p, parent, offsetof(OwningRecord, name));
        err != OK)
        return err;
    size_t child = 0;
    return writeEmbeddedToParcel(r.values, p, parent, offsetof(OwningRecord, values), &child);
}

// The mirror of writeOwning, in the same order. *out is set only when every field could be read.
status_t readOwning(const Parcel& p, const OwningRecord** out) {
    size_t parent = 0;
    const void* ptr = nullptr;
    if (status_t err = p.readBuffer(sizeof(OwningRecord), &parent, &ptr); err != OK) return err;
    const auto* r = static_cast<const OwningRecord*>(ptr);
    if (status_t err = readEmbeddedFromParcel(r->handle, p, parent, offsetof(OwningRecord, handle));
        err != OK)
        return err;
    if (status_t err = readEmbeddedFromParcel(r->name, p, parent, offsetof(OwningRecord, name));
        err != OK)
        return err;
    size_t child = 0;
    if (status_t err =
            readEmbeddedFromParcel(r->values, p, parent, offsetof(OwningRecord, values), &child);
        err != OK)
        return err;
    *out = r;
    return OK;
}

// Needs no destructor: the record's handle, string and vector each release what they hold.
struct OwningFixture {
    hwhost::UniqueFd file = parceltest::memfdWith("owned content");
    OwningRecord record;
    OwningFixture() {
        native_handle_t* nh = native_handle_create(1, 0);
        // release() gives the descriptor up to the handle. With get() both file and the owning
        // handle would close it.
        nh->data[0] = file.release();
        // The true makes the record's handle the owner, so it closes and deletes nh when it goes.
        record.handle.setTo(nh, true);
        record.name = "camera0";
        record.values = hidl_vec<uint32_t>{7, 8, 9};
    }
};

// What a reader may do to the fields of what it was handed; none of it may free or close what
// the received parcel owns.
void mutateImage(const char* what, OwningRecord& image) {
    // Made a std::string so that the comparisons below look at the text and not at pointers. A
    // name that matches no branch changes nothing, so a new one in the test's list needs a branch
    // here.
    const std::string how = what;
    if (how == "handle reset") {
        // The cast selects the assignment from a handle pointer.
        image.handle = static_cast<const native_handle_t*>(nullptr);
    } else if (how == "handle moved from") {
        // taken is destroyed at the end of this branch. Had the received handle kept the sender's
        // ownership flag, that would close the parcel's descriptor.
        hidl_handle taken(std::move(image.handle));
    } else if (how == "handle assigned") {
        image.handle = hidl_handle();
    } else if (how == "string assigned") {
        // Assignment first releases the old text if the string believes it owns it, and here that
        // text belongs to the parcel.
        image.name = "another name";
    } else if (how == "string moved from") {
        hidl_string taken(std::move(image.name));
    } else if (how == "vector moved from") {
        hidl_vec<uint32_t> taken(std::move(image.values));
    } else if (how == "vector resized") {
        // Resizing moves the elements to new storage and then lets go of the old, which again must
        // not free the parcel's buffer.
        image.values.resize(1);
    } else if (how == "vector assigned") {
        image.values = hidl_vec<uint32_t>{1};
    }
}

// In a child of its own, so that a double free or close ends only the child: exits 0 when the
// parcel's descriptor survived the mutation and the parcel then went away cleanly.
void receiveMutateAndDrop(const char* what) {
    // Every step that can go wrong has its own exit code from 10 to 14, so the status tells which
    // one failed. A double free would end the child by a signal instead.
    OwningFixture f;
    Parcel sent;
    if (writeOwning(f.record, &sent) != OK) _exit(10);
    int parcelFd = -1;
    {
        // The inner scope destroys the parcel while the function goes on, so what it closed can be
        // checked afterwards.
        Parcel received;
        if (parceltest::throughWire(sent, &received) != OK) _exit(11);
        const OwningRecord* got = nullptr;
        if (readOwning(received, &got) != OK) _exit(12);
        // Only the number is kept, because the handle it comes from goes away with the parcel.
        parcelFd = got->handle.getNativeHandle()->data[0];
        // The cast stands for a reader that changes its data. This image lies in the received
        // parcel, so the sender's record is not touched.
        mutateImage(what, const_cast<OwningRecord&>(*got));
        if (fcntl(parcelFd, F_GETFD) == -1) _exit(13);  // closed under the parcel
    }
    // The number can be tested again because this function opens nothing in between that could
    // reuse it.
    if (fcntl(parcelFd, F_GETFD) != -1) _exit(14);  // the parcel closes what it owns
    _exit(0);
}

TEST(ParcelFormsTest, ReceivedImagesOwnNothingWhateverTheSenderOwned) {
    // The threadsafe style runs the test binary afresh for each child instead of continuing from a
    // bare fork, which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* what :
         {"handle reset", "handle moved from", "handle assigned", "string assigned",
          "string moved from", "vector moved from", "vector resized", "vector assigned"}) {
        SCOPED_TRACE(what);
        // Only a normal exit with 0 passes, so a crash fails as well. The empty pattern accepts
        // whatever the child prints.
        EXPECT_EXIT(receiveMutateAndDrop(what), ::testing::ExitedWithCode(0), "");
    }
}

// Here reader and writer share one object, so the ownership flags must stay set: clearing them, as
// is right for a received image, would make the writer leak.
TEST(ParcelFormsTest, InProcessReadLeavesTheWritersObjectAsItWas) {
    OwningFixture f;
    alignas(8) uint8_t before[sizeof(OwningRecord)];
    // A raw copy of the bytes also catches changes to pointers and flags that comparing values
    // would miss.
    memcpy(before, &f.record, sizeof(before));
    Parcel p;
    ASSERT_EQ(OK, writeOwning(f.record, &p));
    const OwningRecord* got = nullptr;
    ASSERT_EQ(OK, readOwning(p, &got));
    EXPECT_EQ(&f.record, got);
    EXPECT_EQ(0, memcmp(before, &f.record, sizeof(before)))
        << "the reader wrote into the writer's record";
}

// An in-process image that no longer matches what its parcel holds (the writer changed its
// field after writing) cannot be rebound without writing into the writer's object: the read
// fails and the writer's field stays as the writer left it.
TEST(ParcelFormsTest, InProcessImageThatDisagreesWithItsObjectIsRefusedUntouched) {
    OuterFixture f;
    Parcel p;
    ASSERT_EQ(OK, writeOuter(f.outer, &p));
    // A different and empty handle. The parcel still holds f.nh for this field, so image and
    // object now disagree.
    native_handle_t* later = native_handle_create(0, 0);
    f.outer.record.first = later;  // not owned
    alignas(8) uint8_t before[sizeof(Outer)];
    // Taken after the field was changed, since that is the state the failed read has to leave
    // behind.
    memcpy(before, &f.outer, sizeof(before));

    size_t parent = 0;
    const void* ptr = nullptr;
    ASSERT_EQ(OK, p.readBuffer(sizeof(Outer), &parent, &ptr));
    const auto* o = static_cast<const Outer*>(ptr);
    // The offset is right this time, so the refusal comes from the handle itself.
    EXPECT_EQ(BAD_VALUE, readEmbeddedFromParcel(o->record.first, p, parent, kFirstAt));
    EXPECT_EQ(0, memcmp(before, &f.outer, sizeof(before)))
        << "the reader wrote into the writer's record";
    // Cleared before later is deleted, so the record never points at freed memory.
    f.outer.record.first = static_cast<const native_handle_t*>(nullptr);
    native_handle_delete(later);
}

}  // namespace
