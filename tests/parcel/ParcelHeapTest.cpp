// An in-process parcel of the common small call allocates nothing: every operator new of
// this binary is counted.
#include <gtest/gtest.h>

#include <string>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>

#include "CountingAllocator.h"

using android::OK;
using android::hardware::hidl_handle;
using android::hardware::Parcel;
using android::hardware::readEmbeddedFromParcel;
using android::hardware::readFromParcel;
using android::hardware::Status;
using android::hardware::writeEmbeddedToParcel;
using android::hardware::writeToParcel;

namespace {

// 70 characters, as long as the longest descriptor in use.
const char kToken[] = "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService";
// sizeof counts the terminating NUL, so 71 stands for 70 characters; a token of any other length
// stops the build.
static_assert(sizeof(kToken) == 71, "a 70-character token");

// The offsets 24 and 56 passed below are those of the handles: 24 plain bytes, a 16-byte
// hidl_handle, then 16 more bytes give 24 + 16 + 16 = 56. Changing a field here means changing
// those numbers.
struct alignas(8) Record {
    uint8_t plain[24];
    hidl_handle handle1;
    uint8_t more[16];
    hidl_handle handle2;
};

TEST(ParcelHeapTest, TokenScalarsStatusAndARecordWithTwoHandlesAllocateNothing) {
    native_handle_t* nh = native_handle_create(1, 1);
    Record record{};
    // Assigning a raw pointer does not take ownership, so both fields share one handle and the
    // test deletes it once at the end.
    record.handle1 = nh;
    record.handle2 = nh;

    const uint64_t before = camres_test::allocationsSoFar();
    {
        // Both parcels and the status live in this block, so their destructors also run before the
        // counter is read again.
        Parcel request;
        ASSERT_EQ(OK, request.writeInterfaceToken(kToken));
        ASSERT_EQ(OK, request.writeInt32(7));
        ASSERT_EQ(OK, request.writeUint32(8));
        ASSERT_EQ(OK, request.writeUint64(9));
        ASSERT_EQ(OK, request.writeBool(true));
        size_t parent = 0;
        ASSERT_EQ(OK, request.writeBuffer(&record, sizeof(record), &parent));
        ASSERT_EQ(OK, writeEmbeddedToParcel(record.handle1, &request, parent, 24));
        ASSERT_EQ(OK, writeEmbeddedToParcel(record.handle2, &request, parent, 56));

        ASSERT_TRUE(request.enforceInterface(kToken));
        int32_t i = 0;
        uint32_t u = 0;
        uint64_t w = 0;
        bool b = false;
        ASSERT_EQ(OK, request.readInt32(&i));
        ASSERT_EQ(OK, request.readUint32(&u));
        ASSERT_EQ(OK, request.readUint64(&w));
        ASSERT_EQ(OK, request.readBool(&b));
        const void* ptr = nullptr;
        // The read replaces parent with the buffer's handle as the reader sees it, and the
        // embedded reads below depend on that value.
        ASSERT_EQ(OK, request.readBuffer(sizeof(Record), &parent, &ptr));
        const auto* r = static_cast<const Record*>(ptr);
        ASSERT_EQ(OK, readEmbeddedFromParcel(r->handle1, request, parent, 24));
        ASSERT_EQ(OK, readEmbeddedFromParcel(r->handle2, request, parent, 56));

        Parcel reply;
        ASSERT_EQ(OK, writeToParcel(Status::ok(), &reply));
        ASSERT_EQ(OK, reply.writeInt32(-1));
        // A five-character message fits the in-place buffer of common std::string implementations,
        // so a string made from it needs no heap.
        ASSERT_EQ(OK, writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER, "short"), &reply));
        Status s;
        ASSERT_EQ(OK, readFromParcel(&s, reply));
        ASSERT_TRUE(s.isOk());
        ASSERT_EQ(OK, reply.readInt32(&i));
        ASSERT_EQ(OK, readFromParcel(&s, reply));
        ASSERT_EQ(Status::EX_NULL_POINTER, s.exceptionCode());
    }
    EXPECT_EQ(before, camres_test::allocationsSoFar());
    native_handle_delete(nh);
}

// This is the control for the test above: an unchanged count means something only if the counter
// moves when a parcel does allocate.
TEST(ParcelHeapTest, ParcelGrowsToTheHeapOnlyBeyondItsInlineStorage) {
    const std::string text(600, 'x');
    // The count is taken after text is built, so the string's own allocation cannot satisfy the
    // check.
    const uint64_t before = camres_test::allocationsSoFar();
    Parcel p;
    ASSERT_EQ(OK, p.writeCString(text.c_str()));
    EXPECT_GT(camres_test::allocationsSoFar(), before) << "the counter sees the parcel's growth";
    const char* back = nullptr;
    ASSERT_EQ(OK, p.readCString(&back));
    EXPECT_EQ(text, back);
}

}  // namespace
