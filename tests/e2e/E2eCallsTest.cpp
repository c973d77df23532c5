// Calls from this process into a real service process: every method, handles the service
// reads and writes, the base interface, concurrency, and descriptor hygiene.
#include <android/hidl/base/1.0/IBase.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "E2eFixture.h"
#include "ExampleCameraResource.h"
#include "MemfdHandle.h"
#include "TestServiceProtocol.h"

namespace {

using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using camres_example::FdHandle;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;

using ::android::sp;
using camres_test::E2eTest;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

template <typename T>
T valueOf(const Return<T>& ret) {
    EXPECT_TRUE(ret.isOk()) << ret.description();
    return ret.isOk() ? static_cast<T>(ret) : T{};
}

// A copybit of an I420 picture `width` wide and two rows high (3 * width pattern bytes) onto
// one of the same geometry: the service's answer, and whether dst got exactly the source.
int32_t copyThrough(const sp<IHwCameraResourceService>& service, size_t width, uint8_t seed,
                    bool* exact) {
    camres_example::CopybitRequest request;
    request.source = {camres_example::kFormatI420, static_cast<uint16_t>(width), 2, 0, 0};
    request.destination = request.source;
    const std::vector<uint8_t> picture = camres_example::testPattern(3 * width, seed);
    const FdHandle src = FdHandle::memfd("src", picture);
    // Bytes past the picture are the destination's own and must stay as they were.
    std::vector<uint8_t> expected = picture;
    expected.resize(picture.size() + 4096, 0xEE);
    const FdHandle dst = FdHandle::memfd("dst", std::vector<uint8_t>(expected.size(), 0xEE));
    HwCopybitParam param{};
    camres_example::pack(request, &param);
    param.handle1 = src.handle();
    param.handle2 = dst.handle();
    const int32_t rc = valueOf(service->copybit(param));
    *exact = dst.contents() == expected;
    return rc;
}

// An I420 picture of 200 x 200 pattern bytes for the encoder.
camres_example::JpegRequest jpegRequest() {
    camres_example::JpegRequest request;
    request.input = {camres_example::kFormatI420, 200, 200, 0, 0};
    request.inputSize = 60000;
    request.outputCapacity = 1 << 20;
    request.quality = 80;
    return request;
}

TEST_F(E2eTest, EveryMethodAnswersAcrossProcesses) {
    ASSERT_NO_FATAL_FAILURE(startService());
    EXPECT_EQ(valueOf(mClient->getCopybitDefaultOutFormat()), camres_example::kFormatYcrcb420sp);
    EXPECT_TRUE(valueOf(mClient->isCopybitSupportedOutFormat(camres_example::kFormatRgba8888)));
    EXPECT_FALSE(valueOf(mClient->isCopybitSupportedOutFormat(-1)));
    EXPECT_EQ(valueOf(mClient->getCopybitOutUsage(camres_example::kFormatYcbcr420888)),
              camres_example::kUsageCpuReadWriteOften);
    EXPECT_EQ(valueOf(mClient->getCopybitOutUsage(0xFFFFFFFFu)),
              camres_example::kUnsupportedFormat);

    EXPECT_EQ(valueOf(mClient->jpegOpenClient(0, 480)), camres_example::kBadGeometry);
    EXPECT_EQ(valueOf(mClient->jpegOpenClient(640, 480)), 0);

    const FdHandle in = FdHandle::memfd("in", camres_example::testPattern(60000));
    const FdHandle out = FdHandle::memfd("out");
    HwJpegEncoderConfig config{};
    camres_example::pack(jpegRequest(), &config);
    config.handle1 = in.handle();
    config.handle2 = out.handle();
    int calls = 0;
    uint64_t encodedSize = 0;
    int32_t result = -1;
    const Return<void> encoded = mClient->jpegencode(config, [&](uint64_t size, int32_t res) {
        ++calls;
        encodedSize = size;
        result = res;
    });
    ASSERT_TRUE(encoded.isOk()) << encoded.description();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, 0);
    const std::vector<uint8_t> jpeg = out.contents();
    ASSERT_EQ(jpeg.size(), encodedSize);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

    bool exact = false;
    EXPECT_EQ(copyThrough(mClient, 640, 3, &exact), camres_example::kOk);
    EXPECT_TRUE(exact);

    EXPECT_EQ(valueOf(mClient->jpegCloseClient()), 0);
    EXPECT_EQ(valueOf(mClient->jpegCloseClient()), -ENOENT);
}

TEST_F(E2eTest, CopybitRefusesMissingHandlesAndKeepsASourceCopiedOntoItself) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const HwCopybitParam empty{};
    EXPECT_EQ(valueOf(mClient->copybit(empty)), camres_example::kBadArgument);

    // Both handles name one file: the source must be read whole before the destination is
    // written.
    camres_example::CopybitRequest request;
    request.source = {camres_example::kFormatI420, 1000, 2, 0, 0};
    request.destination = request.source;
    const std::vector<uint8_t> picture = camres_example::testPattern(3000);
    const FdHandle both = FdHandle::memfd("both", picture);
    HwCopybitParam same{};
    camres_example::pack(request, &same);
    same.handle1 = both.handle();
    same.handle2 = both.handle();
    EXPECT_EQ(valueOf(mClient->copybit(same)), camres_example::kOk);
    EXPECT_EQ(both.contents(), picture);
}

TEST_F(E2eTest, BaseInterfaceAnswersAcrossProcesses) {
    ASSERT_NO_FATAL_FAILURE(startService());
    EXPECT_TRUE(mClient->ping().isOk());

    std::vector<std::string> chain;
    ASSERT_TRUE(mClient
                    ->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        for (const hidl_string& s : c) chain.emplace_back(s);
                    })
                    .isOk());
    EXPECT_EQ(chain,
              (std::vector<std::string>{IHwCameraResourceService::descriptor, IBase::descriptor}));

    std::string descriptor;
    ASSERT_TRUE(mClient->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IHwCameraResourceService::descriptor);

    std::vector<hidl_array<uint8_t, 32>> hashes;
    ASSERT_TRUE(mClient
                    ->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
                        hashes.assign(h.begin(), h.end());
                    })
                    .isOk());
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[1], IBase::hashDigest());
    EXPECT_NE(hashes[0], IBase::hashDigest());

    // The implementation's own answer, less its address: no address leaves the process.
    DebugInfo info;
    ASSERT_TRUE(mClient->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, camres_test::kDebugInfoPid);
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_32BIT);

    // debug writes into the very descriptor it is given.
    const FdHandle out = FdHandle::memfd("debug");
    ASSERT_TRUE(mClient->debug(hidl_handle(out.handle()), hidl_vec<hidl_string>()).isOk());
    const std::vector<uint8_t> bytes = out.contents();
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("camres example"), std::string::npos);
}

// A failed status from the implementation is that call's answer; the service lives on.
TEST_F(E2eTest, ImplementationFailureReachesTheClientAndTheServiceGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const auto expectRequestedFailure = [](const ::android::hardware::details::return_status& r) {
        ASSERT_FALSE(r.isOk());
        EXPECT_EQ(r.status().exceptionCode(), ::android::hardware::Status::EX_ILLEGAL_STATE);
        EXPECT_EQ(r.status().exceptionMessage(), camres_test::kFailureMessage);
    };

    const Return<int32_t> usage = mClient->getCopybitOutUsage(camres_test::kFailingUsage);
    expectRequestedFailure(usage);

    HwJpegEncoderConfig config{};
    int calls = 0;
    config.data[0] = camres_test::kFailWithoutReplyMarker;
    expectRequestedFailure(mClient->jpegencode(config, [&](uint64_t, int32_t) { ++calls; }));
    EXPECT_EQ(calls, 0);

    // The callback's reply went out first: that is what the client gets.
    config.data[0] = camres_test::kFailAfterReplyMarker;
    int32_t result = 0;
    const Return<void> encoded = mClient->jpegencode(config, [&](uint64_t, int32_t res) {
        ++calls;
        result = res;
    });
    EXPECT_TRUE(encoded.isOk()) << encoded.description();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, -EIO);

    EXPECT_TRUE(mClient->ping().isOk());
    EXPECT_EQ(valueOf(mClient->getCopybitOutUsage(camres_example::kFormatYcbcr420888)),
              camres_example::kUsageCpuReadWriteOften);
    EXPECT_EQ(kill(mService->pid(), 0), 0);
}

class NoticeCounter : public ::android::hardware::hidl_death_recipient {
  public:
    void serviceDied(uint64_t, const ::android::wp<IBase>&) override { ++told; }
    std::atomic<int> told{0};
};

// An implementation that hands on a nested call's DEAD_OBJECT is itself alive: its clients
// must not read that as its death.
TEST_F(E2eTest, ForwardedDeadObjectReachesTheClientAsAFailedTransactionAndNoDeath) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const sp<NoticeCounter> notices = new NoticeCounter();
    ASSERT_TRUE(static_cast<bool>(mClient->linkToDeath(notices, 1)));

    const FdHandle debugOut = FdHandle::memfd("debug");
    struct Row {
        const char* what;
        std::function<::android::hardware::Status()> call;
    };
    const Row rows[] = {
        {"a scalar method forwarding a dead call",
         [&] { return mClient->getCopybitOutUsage(camres_test::kForwardDeadUsage).status(); }},
        {"a scalar method returning a DEAD_OBJECT status",
         [&] { return mClient->getCopybitOutUsage(camres_test::kDeadStatusUsage).status(); }},
        {"a two-argument method forwarding a dead call",
         [&] { return mClient->jpegOpenClient(camres_test::kForwardDeadUsage, 0).status(); }},
        {"jpegencode failing before its callback",
         [&] {
             HwJpegEncoderConfig config{};
             config.data[0] = camres_test::kForwardDeadMarker;
             return mClient
                 ->jpegencode(config, [](uint64_t, int32_t) { ADD_FAILURE() << "called back"; })
                 .status();
         }},
        {"a base-interface method forwarding a dead call",
         [&] {
             hidl_vec<hidl_string> options(1);
             options[0] = camres_test::kForwardDeadOption;
             return mClient->debug(hidl_handle(debugOut.handle()), options).status();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ::android::hardware::Status status = row.call();
        EXPECT_EQ(status.exceptionCode(), ::android::hardware::Status::EX_TRANSACTION_FAILED);
        EXPECT_EQ(status.transactionError(), ::android::FAILED_TRANSACTION) << status.description();
    }

    EXPECT_TRUE(mClient->ping().isOk());
    EXPECT_EQ(valueOf(mClient->getCopybitOutUsage(camres_example::kFormatYcbcr420888)),
              camres_example::kUsageCpuReadWriteOften);
    EXPECT_EQ(notices->told.load(), 0);
    EXPECT_TRUE(static_cast<bool>(mClient->unlinkToDeath(notices)));
}

// The sender's handles own their clones, so the record's bytes say "owned"; the service's
// implementation moves from, resets and assigns the fields of what it was handed. The request
// parcel alone closes and frees the received handles, once.
TEST_F(E2eTest, ImplementationChangingTheRecordItWasHandedClosesAndFreesNothingTwice) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    const int serviceBefore = camres_test::settledServiceFdCount(mClient);
    ASSERT_GT(serviceBefore, 0);
    const FdHandle first = FdHandle::memfd("first");
    const FdHandle second = FdHandle::memfd("second");
    for (int i = 0; i < 3; ++i) {
        HwCopybitParam param{};
        param.data[0] = camres_test::kMutateMarker;
        const hidl_handle one(first.handle());
        const hidl_handle two(second.handle());
        param.handle1 = one;  // a copy: the field owns a clone
        param.handle2 = two;
        EXPECT_EQ(valueOf(mClient->copybit(param)), 0)
            << "a received descriptor was closed under its parcel";
        ASSERT_TRUE(mClient->ping().isOk());
    }
    // A double close shows in the answers above (the service checks what it received is still
    // open); the count only must not grow. It may fall: a connection of the client's pool that
    // the client lets go meanwhile is closed by the service too.
    const int serviceAfter = camres_test::settledServiceFdCount(mClient);
    EXPECT_GT(serviceAfter, 0);
    EXPECT_LE(serviceAfter, serviceBefore);
    EXPECT_EQ(kill(mService->pid(), 0), 0);
}

TEST_F(E2eTest, ConcurrentClientsEachGetTheirOwnReplies) {
    ASSERT_NO_FATAL_FAILURE(startService(4));
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 40;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &mismatches] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                // Every call's size is its own, so a reply given to the wrong call shows.
                const size_t width =
                    2 * (500 + static_cast<size_t>(t) * kCallsPerThread + static_cast<size_t>(i));
                bool exact = false;
                if (copyThrough(mClient, width, static_cast<uint8_t>(t), &exact) !=
                        camres_example::kOk ||
                    !exact) {
                    ++mismatches[static_cast<size_t>(t)];
                }
                const bool even = i % 2 == 0;
                const Return<bool> supported = mClient->isCopybitSupportedOutFormat(even ? 1 : 2);
                if (!supported.isOk() || static_cast<bool>(supported) != even)
                    ++mismatches[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST_F(E2eTest, NoDescriptorStaysOpenInEitherProcessAfterTheCalls) {
    ASSERT_NO_FATAL_FAILURE(startService(1));
    // The first calls set up the connection that later calls reuse.
    bool exact = false;
    copyThrough(mClient, 10, 0, &exact);
    ASSERT_EQ(valueOf(mClient->jpegOpenClient(200, 200)), camres_example::kOk);
    const int clientBefore = camres_test::settledOwnFdCount(mClient);
    ASSERT_GT(clientBefore, 0);
    const int serviceBefore = camres_test::settledServiceFdCount(mClient);
    ASSERT_GT(serviceBefore, 0);

    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(copyThrough(mClient, 4096, static_cast<uint8_t>(i), &exact), camres_example::kOk);
        const FdHandle in = FdHandle::memfd("in", camres_example::testPattern(60000));
        const FdHandle out = FdHandle::memfd("out");
        HwJpegEncoderConfig config{};
        camres_example::pack(jpegRequest(), &config);
        config.handle1 = in.handle();
        config.handle2 = out.handle();
        int32_t result = -1;
        EXPECT_TRUE(
            mClient->jpegencode(config, [&](uint64_t, int32_t res) { result = res; }).isOk());
        EXPECT_EQ(result, camres_example::kOk);
        EXPECT_TRUE(mClient->ping().isOk());
    }

    // Nothing stays open: what the runtime opened for the set-up's lookup may have gone since.
    const int clientAfter = camres_test::settledOwnFdCount(mClient);
    EXPECT_GT(clientAfter, 0);
    EXPECT_LE(clientAfter, clientBefore);
    const int serviceAfter = camres_test::settledServiceFdCount(mClient);
    EXPECT_GT(serviceAfter, 0);
    EXPECT_LE(serviceAfter, serviceBefore);
}

}  // namespace
