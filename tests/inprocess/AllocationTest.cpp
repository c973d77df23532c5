// Heap allocations per call, counted by the binary's replaced global operator new:
// the scalar methods make none in-process, and jpegencode's reply handler makes none.
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <cstdio>
#include <string>

#include "CountingAllocator.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Allocations made by `body`, run `n` times after one warm-up run.
template <typename Body>
long allocationsPerCall(Body body, int n = 100) {
    body();
    camres_test::ThisThreadAllocations allocations;
    for (int i = 0; i < n; ++i) body();
    const long total = static_cast<long>(allocations.count());
    return total / n + (total % n != 0 ? 1 : 0);
}

// Answers from constants, allocating nothing itself.
struct QuietService : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t f) override { return f > 0; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 17; }
    Return<int32_t> getCopybitOutUsage(uint32_t v) override { return static_cast<int32_t>(v); }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        cb(1000, 0);
        return {};
    }
    Return<int32_t> copybit(const HwCopybitParam&) override { return 1; }
    Return<int32_t> jpegOpenClient(uint32_t a, uint32_t b) override {
        return static_cast<int32_t>(a + b);
    }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

struct InProcess {
    sp<QuietService> impl = new QuietService();
    sp<IHwCameraResourceService> proxy =
        new BpHwHwCameraResourceService(sp<IBinder>(new BnHwHwCameraResourceService(impl)));
};

TEST(AllocationTest, CounterSeesAnAllocation) {
    // Without this, a counter that never counts would pass every test below.
    EXPECT_EQ(allocationsPerCall([] { delete new std::string(100, 'x'); }),
              2);  // the object and its text
}

TEST(AllocationTest, ScalarMethodsAllocateNothingInProcess) {
    InProcess p;
    EXPECT_EQ(allocationsPerCall([&] { EXPECT_TRUE(p.proxy->isCopybitSupportedOutFormat(3)); }), 0);
    EXPECT_EQ(allocationsPerCall([&] { EXPECT_EQ(p.proxy->getCopybitDefaultOutFormat(), 17); }), 0);
    EXPECT_EQ(allocationsPerCall([&] { EXPECT_EQ(p.proxy->getCopybitOutUsage(9), 9); }), 0);
    EXPECT_EQ(allocationsPerCall([&] { EXPECT_EQ(p.proxy->jpegOpenClient(2, 3), 5); }), 0);
    EXPECT_EQ(allocationsPerCall([&] { EXPECT_EQ(p.proxy->jpegCloseClient(), 0); }), 0);
}

// A remote whose reply is written into the reply parcel's inline storage, so that what the
// proxy's jpegencode allocates is the proxy's alone.
struct CannedEncodeReply : IBinder {
    ::android::status_t transact(uint32_t, const Parcel&, Parcel* reply, uint32_t,
                                 TransactCallback callback) override {
        EXPECT_EQ(::android::hardware::writeToParcel(Status::ok(), reply), OK);
        EXPECT_EQ(reply->writeUint64(77), OK);
        EXPECT_EQ(reply->writeInt32(-1), OK);
        reply->setDataPosition(0);
        callback(*reply);
        return OK;
    }
    ::android::status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
        return OK;
    }
    ::android::status_t unlinkToDeath(const ::android::wp<DeathRecipient>&, void*, uint32_t,
                                      ::android::wp<DeathRecipient>*) override {
        return OK;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}
};

TEST(AllocationTest, JpegencodeReplyHandlerAllocatesNothing) {
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(new CannedEncodeReply());
    HwJpegEncoderConfig config{};
    uint64_t seen = 0;
    // The caller's callback captures one pointer, so it allocates nothing either.
    EXPECT_EQ(allocationsPerCall([&] {
                  EXPECT_TRUE(
                      proxy->jpegencode(config, [s = &seen](uint64_t size, int32_t) { *s = size; })
                          .isOk());
              }),
              0);
    EXPECT_EQ(seen, 77u);
}

TEST(AllocationTest, RecordMethodsInProcessAreMeasured) {
    InProcess p;
    native_handle_t* h1 = native_handle_create(0, 2);
    native_handle_t* h2 = native_handle_create(0, 2);
    HwCopybitParam param{};
    param.handle1 = h1;
    param.handle2 = h2;
    HwJpegEncoderConfig config{};
    config.handle1 = h1;
    config.handle2 = h2;
    int32_t result = 0;
    const long copybit = allocationsPerCall([&] { result = p.proxy->copybit(param); });
    const long jpegencode = allocationsPerCall([&] {
        EXPECT_TRUE(
            p.proxy->jpegencode(config, [r = &result](uint64_t, int32_t v) { *r = v; }).isOk());
    });
    printf("allocations per in-process call: copybit %ld, jpegencode %ld\n", copybit, jpegencode);
    RecordProperty("copybit_allocations", static_cast<int>(copybit));
    RecordProperty("jpegencode_allocations", static_cast<int>(jpegencode));
    // Both records fit the parcels' inline storage: a call that allocates is a regression.
    EXPECT_EQ(copybit, 0);
    EXPECT_EQ(jpegencode, 0);
    native_handle_delete(h1);
    native_handle_delete(h2);
}

}  // namespace
