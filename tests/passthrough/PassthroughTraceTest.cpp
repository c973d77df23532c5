// The wrapper's trace sections: the sixteen "::passthrough" names, each section balanced on the
// thread that opened it, whatever the implementation does with a callback or the queue does with
// a one-way call, and nothing at all with the HAL tag off.
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <hwhost/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeCameraResourceService.h"

namespace camres_test {
namespace {

using hwhost::TraceEvent;
using v1::BsHwCameraResourceService;
using v1::IHwCameraResourceService;

// One event as a test reads it: "B:<name>" or "E".
std::vector<std::string> eventsOn(const hwhost::TraceRecorder& recorder, pid_t tid) {
    std::vector<std::string> out;
    for (const TraceEvent& e : recorder.events()) {
        if (e.tid != tid) continue;
        out.push_back(e.kind == TraceEvent::Kind::kBegin ? "B:" + e.name : "E");
    }
    return out;
}

std::vector<std::string> section(const std::string& method) {
    return {"B:HIDL::IHwCameraResourceService::" + method + "::passthrough", "E"};
}

class PassthroughTraceTest : public ::testing::Test {
  protected:
    void SetUp() override { hwhost::setTraceTags(ATRACE_TAG_HAL); }
    void TearDown() override { hwhost::setTraceTags(0); }

    hwhost::TraceRecorder recorder;
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService();
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(fake);
};

struct TracedCall {
    const char* method;
    std::function<void(IHwCameraResourceService&)> call;
};

const std::vector<TracedCall>& callerThreadCalls() {
    static const std::vector<TracedCall> calls = {
        {"isCopybitSupportedOutFormat",
         [](auto& w) { w.isCopybitSupportedOutFormat(1).assertOk(); }},
        {"getCopybitDefaultOutFormat", [](auto& w) { w.getCopybitDefaultOutFormat().assertOk(); }},
        {"getCopybitOutUsage", [](auto& w) { w.getCopybitOutUsage(2).assertOk(); }},
        {"jpegencode",
         [](auto& w) {
             w.jpegencode(v1::HwJpegEncoderConfig{}, [](uint64_t, int32_t) {}).assertOk();
         }},
        {"copybit", [](auto& w) { w.copybit(v1::HwCopybitParam{}).assertOk(); }},
        {"jpegOpenClient", [](auto& w) { w.jpegOpenClient(3, 4).assertOk(); }},
        {"jpegCloseClient", [](auto& w) { w.jpegCloseClient().assertOk(); }},
        {"interfaceChain", [](auto& w) { w.interfaceChain([](const auto&) {}).assertOk(); }},
        {"debug", [](auto& w) { w.debug(hidl_handle(), hidl_vec<hidl_string>()).assertOk(); }},
        {"interfaceDescriptor",
         [](auto& w) { w.interfaceDescriptor([](const auto&) {}).assertOk(); }},
        {"getHashChain", [](auto& w) { w.getHashChain([](const auto&) {}).assertOk(); }},
        {"linkToDeath", [](auto& w) { w.linkToDeath(nullptr, 1).assertOk(); }},
        {"ping", [](auto& w) { w.ping().assertOk(); }},
        {"getDebugInfo", [](auto& w) { w.getDebugInfo([](const auto&) {}).assertOk(); }},
        {"unlinkToDeath", [](auto& w) { w.unlinkToDeath(nullptr).assertOk(); }},
    };
    return calls;
}

TEST_F(PassthroughTraceTest, EachForwardOpensAndClosesItsOwnSectionOnTheCallersThread) {
    for (const TracedCall& traced : callerThreadCalls()) {
        SCOPED_TRACE(traced.method);
        recorder.clear();
        traced.call(*wrapper);
        EXPECT_EQ(eventsOn(recorder, currentTid()), section(traced.method));
        EXPECT_EQ(recorder.events().size(), 2u);
    }
}

TEST_F(PassthroughTraceTest, NothingIsTracedWithTheHalTagOff) {
    hwhost::setTraceTags(~static_cast<uint64_t>(ATRACE_TAG_HAL));
    for (const TracedCall& traced : callerThreadCalls()) traced.call(*wrapper);
    ASSERT_TRUE(wrapper->notifySyspropsChanged().isOk());
    ASSERT_TRUE(fake->notified.waitFor(1));
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(PassthroughTraceTest, SetHalInstrumentationIsNotTraced) {
    ASSERT_TRUE(wrapper->setHALInstrumentation().isOk());
    EXPECT_TRUE(recorder.events().empty());
}

// The section ends at the first call back, before the caller's callback runs; later call backs
// add no end, and with no call back at all it ends when the method returns.
TEST_F(PassthroughTraceTest, CallbackSectionEndsOnceWhateverTheImplementationCallsBack) {
    for (int times : {0, 1, 2}) {
        SCOPED_TRACE("call backs: " + std::to_string(times));
        fake->callbacks = times;

        recorder.clear();
        std::vector<size_t> eventsSeenByCallback;
        ASSERT_TRUE(wrapper
                        ->jpegencode(v1::HwJpegEncoderConfig{},
                                     [&](uint64_t, int32_t) {
                                         eventsSeenByCallback.push_back(recorder.events().size());
                                     })
                        .isOk());
        EXPECT_EQ(eventsOn(recorder, currentTid()), section("jpegencode"));
        EXPECT_EQ(eventsSeenByCallback, std::vector<size_t>(times, 2u));

        recorder.clear();
        eventsSeenByCallback.clear();
        ASSERT_TRUE(wrapper
                        ->getDebugInfo([&](const DebugInfo&) {
                            eventsSeenByCallback.push_back(recorder.events().size());
                        })
                        .isOk());
        EXPECT_EQ(eventsOn(recorder, currentTid()), section("getDebugInfo"));
        EXPECT_EQ(eventsSeenByCallback, std::vector<size_t>(times, 2u));
    }
}

// An implementation may call back from a thread of its own while the caller waits: the
// section still begins and ends on the caller's thread, once.
TEST_F(PassthroughTraceTest, CallbackFromAnotherThreadLeavesTheSectionOnTheCallersThread) {
    struct CallbackMethod {
        const char* method;
        std::function<void(IHwCameraResourceService&, int*)> call;
    };
    const CallbackMethod methods[] = {
        {"jpegencode",
         [](auto& w, int* n) {
             w.jpegencode(v1::HwJpegEncoderConfig{}, [n](uint64_t, int32_t) { ++*n; }).assertOk();
         }},
        {"interfaceChain",
         [](auto& w, int* n) { w.interfaceChain([n](const auto&) { ++*n; }).assertOk(); }},
        {"interfaceDescriptor",
         [](auto& w, int* n) { w.interfaceDescriptor([n](const auto&) { ++*n; }).assertOk(); }},
        {"getHashChain",
         [](auto& w, int* n) { w.getHashChain([n](const auto&) { ++*n; }).assertOk(); }},
        {"getDebugInfo",
         [](auto& w, int* n) { w.getDebugInfo([n](const auto&) { ++*n; }).assertOk(); }},
    };
    fake->callBackFromHelper = true;
    for (int times : {1, 2}) {
        for (const CallbackMethod& m : methods) {
            SCOPED_TRACE(std::string(m.method) + " call backs: " + std::to_string(times));
            fake->callbacks = times;
            recorder.clear();
            int callerCallbacks = 0;
            m.call(*wrapper, &callerCallbacks);
            EXPECT_EQ(callerCallbacks, times);
            EXPECT_EQ(eventsOn(recorder, currentTid()), section(m.method));
            EXPECT_EQ(recorder.events().size(), 2u) << "an event landed on another thread";
        }
    }
}

TEST_F(PassthroughTraceTest, FailedForwardStillClosesItsSection) {
    fake->failure = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "off");
    EXPECT_FALSE(wrapper->interfaceDescriptor([](const hidl_string&) {}).isOk());
    EXPECT_FALSE(wrapper->copybit(v1::HwCopybitParam{}).isOk());
    std::vector<std::string> expected = section("interfaceDescriptor");
    for (const auto& e : section("copybit")) expected.push_back(e);
    EXPECT_EQ(eventsOn(recorder, currentTid()), expected);
}

// The caller's section closes on the caller's thread once the call is handed over, accepted or
// refused; the worker's run of an accepted call has a section of its own on the worker's thread.
TEST_F(PassthroughTraceTest, OnewayCallBalancesOnTheCallersThreadAndOnTheWorkers) {
    constexpr int kAccepted = 1 + static_cast<int>(BsHwCameraResourceService::kOnewayQueueLimit);
    Gate gate;
    auto lifetime = std::make_shared<FakeLifetime>();
    sp<FakeCameraResourceService> impl = new FakeCameraResourceService(lifetime);
    impl->notifyGate = &gate;
    sp<IHwCameraResourceService> oneway = new BsHwCameraResourceService(impl);

    ASSERT_TRUE(oneway->notifySyspropsChanged().isOk());
    ASSERT_TRUE(impl->notifyEntered.waitFor(1));
    const pid_t worker = impl->notifyTid.load();
    ASSERT_NE(worker, currentTid());
    for (int i = 1; i < kAccepted; ++i) ASSERT_TRUE(oneway->notifySyspropsChanged().isOk());
    recorder.clear();
    Return<void> refused = oneway->notifySyspropsChanged();
    ASSERT_FALSE(refused.isOk());
    EXPECT_EQ(eventsOn(recorder, currentTid()), section("notifySyspropsChanged"));

    // The worker's last end precedes the release of the implementation by its last task.
    gate.openForever();
    oneway.clear();
    impl.clear();
    ASSERT_TRUE(lifetime->destroyed.waitFor(1));
    std::vector<std::string> expected;
    for (int i = 0; i < kAccepted; ++i) {
        for (const auto& e : section("notifySyspropsChanged")) expected.push_back(e);
    }
    // The first run began before the clear above; only its end is left.
    expected.erase(expected.begin());
    EXPECT_EQ(eventsOn(recorder, worker), expected);
}

}  // namespace
}  // namespace camres_test
