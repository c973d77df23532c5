// notifySyspropsChanged through the wrapper: it returns before the implementation runs, runs it
// on the worker, bounds the waiting calls at 3000, and keeps the implementation alive for them.
#include <gtest/gtest.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>

#include <memory>
#include <thread>
#include <vector>

#include "FakeCameraResourceService.h"

namespace camres_test {
namespace {

using v1::BsHwCameraResourceService;
using v1::IHwCameraResourceService;

constexpr char kQueueFull[] = "Passthrough oneway function queue exceeds maximum size.";

void expectQueueFull(const Return<void>& result) {
    const Status expected = Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, kQueueFull);
    const Status& seen = result.status();
    EXPECT_EQ(seen.exceptionCode(), -129);
    EXPECT_EQ(seen.exceptionMessage(), kQueueFull);
    EXPECT_EQ(seen.transactionError(), expected.transactionError());
}

TEST(PassthroughOnewayTest, ReturnsBeforeTheImplementationRunsWhichThenRunsOnAnotherThread) {
    Gate gate;
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService();
    fake->notifyGate = &gate;
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);

    // Run on this thread, the call would be held at the gate until the wait limit.
    Return<void> result = wrapper->notifySyspropsChanged();
    EXPECT_TRUE(result.isOk());
    EXPECT_EQ(result.status().transactionError(), ::android::OK);
    EXPECT_TRUE(result.status().exceptionMessage().empty());
    EXPECT_EQ(fake->notified.value(), 0);

    gate.openForever();
    ASSERT_TRUE(fake->notified.waitFor(1));
    EXPECT_NE(fake->notifyTid.load(), currentTid());
}

// Only waiting calls count; the one the worker has taken does not.
TEST(PassthroughOnewayTest, AcceptsExactly3000WaitingCallsAndAgainOnceTheWorkerTakesOne) {
    constexpr int kLimit = 3000;
    Gate gate;
    auto lifetime = std::make_shared<FakeLifetime>();
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService(lifetime);
    fake->notifyGate = &gate;
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);

    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(fake->notifyEntered.waitFor(1));  // taken by the worker and held at the gate
    for (int i = 0; i < kLimit; ++i) {
        Return<void> r = wrapper->notifySyspropsChanged();
        ASSERT_TRUE(r.isOk()) << "call " << i << " of " << kLimit << ": " << r.description();
    }
    expectQueueFull(wrapper->notifySyspropsChanged());
    expectQueueFull(wrapper->notifySyspropsChanged());  // a refusal changes nothing

    gate.allow(1);  // the first call ends and the worker takes the next
    ASSERT_TRUE(fake->notifyEntered.waitFor(2));
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    expectQueueFull(wrapper->notifySyspropsChanged());

    // Every accepted call runs, and no refused one: counted when the last task lets go.
    constexpr int kAccepted = 1 + kLimit + 1;
    gate.openForever();
    wrapper.clear();
    fake.clear();
    ASSERT_TRUE(lifetime->destroyed.waitFor(1));
    EXPECT_EQ(lifetime->notifiedWhenDestroyed.load(), kAccepted);
}

TEST(PassthroughOnewayTest, ReleasedWrapperLeavesTheImplementationAliveForItsWaitingCalls) {
    constexpr int kCalls = 5;
    Gate gate;
    auto lifetime = std::make_shared<FakeLifetime>();
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService(lifetime);
    fake->notifyGate = &gate;
    FakeCameraResourceService* impl = fake.get();
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
    fake.clear();  // from here the wrapper and its tasks alone keep the implementation

    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(impl->notifyEntered.waitFor(1));
    ::android::wp<IHwCameraResourceService> weakWrapper = wrapper;
    wrapper.clear();  // destroys the wrapper now, with its worker held at the gate
    EXPECT_EQ(weakWrapper.promote(), nullptr) << "a waiting task keeps the wrapper alive";
    EXPECT_EQ(lifetime->destroyed.value(), 0);

    gate.openForever();
    ASSERT_TRUE(lifetime->destroyed.waitFor(1));
    EXPECT_EQ(lifetime->notifiedWhenDestroyed.load(), kCalls);
}

// The task drops the implementation's status: a failure there must not end the process as an
// unchecked Return would.
TEST(PassthroughOnewayTest, FailedStatusOfTheImplementationIsDroppedOnTheWorker) {
    auto lifetime = std::make_shared<FakeLifetime>();
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService(lifetime);
    fake->failure = Status::fromTransactionError(::android::DEAD_OBJECT, "nobody listens");
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
    wrapper.clear();
    fake.clear();
    ASSERT_TRUE(lifetime->destroyed.waitFor(1));
    EXPECT_EQ(lifetime->notifiedWhenDestroyed.load(), 2);
}

// The wrapper holds no lock: forwards from many threads and one-way calls overlap freely.
TEST(PassthroughOnewayTest, CallsFromManyThreadsOverlapWithTheWorker) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    auto lifetime = std::make_shared<FakeLifetime>();
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService(lifetime);
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_EQ(static_cast<int32_t>(wrapper->copybit(v1::HwCopybitParam{})),
                          fake->copybitResult);
                EXPECT_TRUE(wrapper->notifySyspropsChanged().isOk());
                EXPECT_TRUE(wrapper->ping().isOk());
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(fake->calls.load(), kThreads * kRounds * 2);
    wrapper.clear();
    fake.clear();
    ASSERT_TRUE(lifetime->destroyed.waitFor(1));
    EXPECT_EQ(lifetime->notifiedWhenDestroyed.load(), kThreads * kRounds);
}

}  // namespace
}  // namespace camres_test
