// A deterministic pass of bit flips over real flattened messages: every bit of the header
// and object table, a sample of the rest. No flip may crash, leak a descriptor, or let a
// reader past its buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

#include "ParcelTestUtil.h"

using android::OK;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::Parcel;
using android::hardware::readEmbeddedFromParcel;
using android::hardware::readFromParcel;
using android::hardware::Status;
using android::hardware::writeEmbeddedToParcel;
using android::hardware::writeToParcel;
using hwhost::ParcelWire;
using hwhost::UniqueFd;

namespace {

// Builds two parcels, one with a record of handles and a string and one with an exception, and
// flattens each into bytes plus borrowed descriptor numbers. The loop then changes one bit at a
// time in a fresh copy and gives it to tryRebuild with new duplicates of the descriptors. A
// message that still rebuilds goes on to readLikeAStub, which reads in the order the test wrote.
// The open descriptors are counted before the loop and again after it, when the rebuilt parcels
// are gone.
constexpr const char* kToken = "vendor.example@1.0::IFlip";

struct alignas(8) FlipRecord {
    uint8_t head[24];
    hidl_handle handle1;
    hidl_string name;
    hidl_handle handle2;
};

// What a stub would do with the rebuilt parcel; returns the bytes it saw, so nothing is optimised away.
size_t readLikeAStub(const Parcel& p) {
    size_t seen = 0;
    if (!p.enforceInterface(kToken)) return seen;
    Status status;
    if (readFromParcel(&status, p) != OK) return seen;
    seen += status.exceptionMessage().size();
    size_t parent = 0;
    const void* ptr = nullptr;
    // parent names this buffer for the embedded reads below, which must use the same field offsets
    // as the writes.
    if (p.readBuffer(sizeof(FlipRecord), &parent, &ptr) != OK) return seen;
    const auto* r = static_cast<const FlipRecord*>(ptr);
    if (readEmbeddedFromParcel(r->handle1, p, parent, offsetof(FlipRecord, handle1)) != OK) return seen;
    if (readEmbeddedFromParcel(r->name, p, parent, offsetof(FlipRecord, name)) != OK) return seen;
    seen += strlen(r->name.c_str());
    if (readEmbeddedFromParcel(r->handle2, p, parent, offsetof(FlipRecord, handle2)) != OK) return seen;
    for (const hidl_handle* h : {&r->handle1, &r->handle2}) {
        const native_handle_t* nh = h->getNativeHandle();
        if (nh == nullptr) continue;
        // The data array holds the descriptors first and the integers after them, so an unflipped
        // handle1 gives 2 + 2 = 4 entries. Touching each entry exercises the counts the rebuilt
        // handle claims.
        for (int i = 0; i < nh->numFds + nh->numInts; ++i) seen += static_cast<size_t>(nh->data[i] & 1);
    }
    int32_t tail = 0;
    if (p.readInt32(&tail) == OK) ++seen;
    return seen;
}

// The descriptor numbers are borrowed from the test's files, which must stay open while messages
// are replayed.
struct Sent {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
};

TEST(ParcelWireFuzzTest, BitFlipsNeverCrashOrLeak) {
    UniqueFd file1 = parceltest::memfdWith("one");
    UniqueFd file2 = parceltest::memfdWith("two");
    native_handle_t* nh1 = native_handle_create(2, 2);
    nh1->data[0] = file1.get();
    nh1->data[1] = file2.get();
    nh1->data[2] = 5;
    nh1->data[3] = 6;
    native_handle_t* nh2 = native_handle_create(1, 0);
    nh2->data[0] = file2.get();
    FlipRecord record{};
    memset(record.head, 0x3c, sizeof(record.head));
    // Assigning a raw native handle does not pass ownership, so the test deletes both handles
    // itself at the end.
    record.handle1 = nh1;
    record.name = "flip";
    record.handle2 = nh2;

    std::vector<Sent> messages;
    auto flatten = [&](const Parcel& p) {
        Sent s;
        // An ASSERT inside this lambda returns from the lambda alone, which is why it has to
        // return void.
        ASSERT_EQ(OK, ParcelWire::flatten(p, &s.bytes, &s.fds));
        messages.push_back(std::move(s));
    };
    {
        Parcel p;
        ASSERT_EQ(OK, p.writeInterfaceToken(kToken));
        ASSERT_EQ(OK, writeToParcel(Status::ok(), &p));
        size_t parent = 0;
        ASSERT_EQ(OK, p.writeBuffer(&record, sizeof(record), &parent));
        ASSERT_EQ(OK, writeEmbeddedToParcel(record.handle1, &p, parent, offsetof(FlipRecord, handle1)));
        ASSERT_EQ(OK, writeEmbeddedToParcel(record.name, &p, parent, offsetof(FlipRecord, name)));
        ASSERT_EQ(OK, writeEmbeddedToParcel(record.handle2, &p, parent, offsetof(FlipRecord, handle2)));
        ASSERT_EQ(OK, p.writeInt32(9));
        flatten(p);
    }
    {
        Parcel p;
        ASSERT_EQ(OK, p.writeInterfaceToken(kToken));
        ASSERT_EQ(OK, writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "state"), &p));
        flatten(p);
    }

    const int fdsBefore = parceltest::countOpenFds();
    size_t rebuilt = 0;
    size_t tried = 0;
    for (const Sent& sent : messages) {
        ASSERT_EQ(OK, [&] {
            std::vector<UniqueFd> fds;
            // tryRebuild takes ownership of what it is given, so each attempt needs its own
            // duplicates.
            for (int fd : sent.fds) fds.push_back(parceltest::dupFd(fd));
            Parcel p;
            return ParcelWire::tryRebuild(sent.bytes.data(), sent.bytes.size(), std::move(fds), &p);
        }()) << "the unflipped message is valid";
        uint32_t dataSize = 0;
        uint32_t objectCount = 0;
        memcpy(&dataSize, &sent.bytes[8], 4);
        memcpy(&objectCount, &sent.bytes[12], 4);
        // The data is padded to a multiple of 8 before the table starts: 20 bytes of data take (20
        // + 7) & ~7 = 24. What lies beyond the table is buffer content.
        const size_t tableEnd =
            hwhost::kWireHeaderBytes + ((dataSize + 7) & ~7u) + objectCount * hwhost::kWireObjectBytes;
        for (size_t at = 0; at < sent.bytes.size(); ++at) {
            if (at >= tableEnd && at % 5 != 0) continue;
            for (int bit = 0; bit < 8; ++bit) {
                // Starting from the intact bytes each time keeps flips from piling up; flipping
                // bit 3 of 0x3c, for example, gives 0x34.
                std::vector<uint8_t> flipped = sent.bytes;
                flipped[at] ^= static_cast<uint8_t>(1u << bit);
                std::vector<UniqueFd> fds;
                for (int fd : sent.fds) fds.push_back(parceltest::dupFd(fd));
                Parcel p;
                ++tried;
                if (ParcelWire::tryRebuild(flipped.data(), flipped.size(), std::move(fds), &p) == OK) {
                    ++rebuilt;
                    readLikeAStub(p);
                }
            }
        }
    }
    EXPECT_EQ(fdsBefore, parceltest::countOpenFds());
    // Flips of plain bytes must still rebuild: a checker refusing everything would pass the above.
    EXPECT_GT(rebuilt, 0u);
    // Some flips must also be refused, or the checks would not have been exercised.
    EXPECT_LT(rebuilt, tried);
    // This frees the handle's memory but closes nothing; file1 and file2 still own the
    // descriptors.
    native_handle_delete(nh1);
    native_handle_delete(nh2);
}

}  // namespace
