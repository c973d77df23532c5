// The records' layout and the parcel form of their embedded handles: where the handles are
// placed, in which order, and that the first failure stops the operation.
#include <cutils/native_handle.h>
#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>
#include <vendor/velto/hardware/camera/camResource/1.0/types.h>

#include <cstddef>
#include <cstring>

namespace {

using ::android::BAD_VALUE;
using ::android::OK;
using ::android::hardware::Parcel;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

TEST(RecordLayoutTest, SizesAndHandleOffsetsAreTheWireForm) {
    EXPECT_EQ(sizeof(HwJpegEncoderConfig), 56u);
    EXPECT_EQ(offsetof(HwJpegEncoderConfig, handle1), 24u);
    EXPECT_EQ(offsetof(HwJpegEncoderConfig, handle2), 40u);
    EXPECT_EQ(sizeof(HwCopybitParam), 72u);
    EXPECT_EQ(offsetof(HwCopybitParam, handle1), 24u);
    EXPECT_EQ(offsetof(HwCopybitParam, data2), 40u);
    EXPECT_EQ(offsetof(HwCopybitParam, handle2), 56u);
    EXPECT_EQ(alignof(HwJpegEncoderConfig), 8u);
    EXPECT_EQ(alignof(HwCopybitParam), 8u);
}

// A record lying at `kAt` of a larger buffer, as a record nested in another would.
template <typename Record>
struct Outer {
    uint8_t before[16];
    Record record;
};

// Writes `record` (at parentOffset `at` of `image`) and checks, through the parcel's own
// object reads, that its two handles sit at the expected offsets of the one parent buffer.
template <typename Record>
void expectHandlesAt(const void* image, size_t imageSize, const Record& record, size_t at,
                     size_t first, size_t second) {
    Parcel parcel;
    size_t parent = 99;
    ASSERT_EQ(parcel.writeBuffer(image, imageSize, &parent), OK);
    ASSERT_EQ(writeEmbeddedToParcel(record, &parcel, parent, at), OK);
    EXPECT_EQ(parcel.objectsCount(), 3u);

    size_t readParent = 99;
    const void* readImage = nullptr;
    ASSERT_EQ(parcel.readBuffer(imageSize, &readParent, &readImage), OK);
    const native_handle_t* h1 = nullptr;
    const native_handle_t* h2 = nullptr;
    EXPECT_EQ(parcel.readNullableEmbeddedNativeHandle(readParent, first, &h1), OK);
    EXPECT_EQ(parcel.readNullableEmbeddedNativeHandle(readParent, second, &h2), OK);
    EXPECT_EQ(h1, record.handle1.getNativeHandle());
    EXPECT_EQ(h2, record.handle2.getNativeHandle());

    // And the record's own reader finds them there.
    Parcel again;
    ASSERT_EQ(again.writeBuffer(image, imageSize, &parent), OK);
    ASSERT_EQ(writeEmbeddedToParcel(record, &again, parent, at), OK);
    ASSERT_EQ(again.readBuffer(imageSize, &readParent, &readImage), OK);
    const auto* inParcel =
        reinterpret_cast<const Record*>(static_cast<const uint8_t*>(readImage) + at);
    EXPECT_EQ(readEmbeddedFromParcel(*inParcel, again, readParent, at), OK);
}

struct Handles {
    native_handle_t* a = native_handle_create(0, 1);
    native_handle_t* b = native_handle_create(0, 2);
    ~Handles() {
        native_handle_delete(a);
        native_handle_delete(b);
    }
};

TEST(RecordParcelTest, HandlesAreEmbeddedAtTheirOffsetsPlusTheParentOffset) {
    Handles hs;
    {
        SCOPED_TRACE("HwJpegEncoderConfig at 0");
        HwJpegEncoderConfig config{};
        config.handle1 = hs.a;
        config.handle2 = hs.b;
        expectHandlesAt(&config, sizeof(config), config, 0, 24, 40);
    }
    {
        SCOPED_TRACE("HwCopybitParam at 0");
        HwCopybitParam param{};
        param.handle1 = hs.a;
        param.handle2 = hs.b;
        expectHandlesAt(&param, sizeof(param), param, 0, 24, 56);
    }
    {
        SCOPED_TRACE("HwJpegEncoderConfig at 16");
        Outer<HwJpegEncoderConfig> outer{};
        outer.record.handle1 = hs.a;
        outer.record.handle2 = hs.b;
        expectHandlesAt(&outer, sizeof(outer), outer.record, 16, 16 + 24, 16 + 40);
    }
    {
        SCOPED_TRACE("HwCopybitParam at 16");
        Outer<HwCopybitParam> outer{};
        outer.record.handle1 = hs.a;
        outer.record.handle2 = hs.b;
        expectHandlesAt(&outer, sizeof(outer), outer.record, 16, 16 + 24, 16 + 56);
    }
}

TEST(RecordParcelTest, RefusedFirstHandleWritesNoSecondHandle) {
    // A handle whose header the parcel refuses; the second one is a good handle, so an
    // operation that went on after the failure would leave an extra object behind.
    native_handle_t refused{};
    refused.version = 0;
    Handles hs;

    HwCopybitParam param{};
    param.handle1 = &refused;
    param.handle2 = hs.b;
    Parcel parcel;
    size_t parent = 0;
    ASSERT_EQ(parcel.writeBuffer(&param, sizeof(param), &parent), OK);
    EXPECT_EQ(writeEmbeddedToParcel(param, &parcel, parent, 0), BAD_VALUE);
    EXPECT_EQ(parcel.objectsCount(), 1u);

    HwJpegEncoderConfig config{};
    config.handle1 = &refused;
    config.handle2 = hs.b;
    Parcel other;
    ASSERT_EQ(other.writeBuffer(&config, sizeof(config), &parent), OK);
    EXPECT_EQ(writeEmbeddedToParcel(config, &other, parent, 0), BAD_VALUE);
    EXPECT_EQ(other.objectsCount(), 1u);
}

TEST(RecordParcelTest, FailedFirstHandleReadLeavesTheSecondUnread) {
    // Only a handle at handle2's place: reading handle1 must fail and consume nothing.
    Handles hs;
    HwCopybitParam param{};
    Parcel parcel;
    size_t parent = 0;
    ASSERT_EQ(parcel.writeBuffer(&param, sizeof(param), &parent), OK);
    ASSERT_EQ(parcel.writeEmbeddedNativeHandle(hs.b, parent, 56), OK);

    size_t readParent = 0;
    const void* image = nullptr;
    ASSERT_EQ(parcel.readBuffer(sizeof(param), &readParent, &image), OK);
    EXPECT_NE(
        readEmbeddedFromParcel(*static_cast<const HwCopybitParam*>(image), parcel, readParent, 0),
        OK);
    const native_handle_t* second = nullptr;
    EXPECT_EQ(parcel.readNullableEmbeddedNativeHandle(readParent, 56, &second), OK)
        << "the failed read went on to consume handle2's object";
    EXPECT_EQ(second, hs.b);
}

}  // namespace
