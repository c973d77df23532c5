// The wrapper's forwards: arguments reach the implementation as they came (records by reference),
// values and failures come back unchanged, callbacks run inside the call, and the wrapper
// answers setHALInstrumentation and isRemote itself.
#include <gtest/gtest.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>

#include <functional>
#include <string>
#include <vector>

#include "FakeCameraResourceService.h"

namespace camres_test {
namespace {

using v1::BsHwCameraResourceService;
using v1::IHwCameraResourceService;

// Drives the wrapper over a recording fake and compares what each side saw. Tests first set the
// fake's answers, its number of call backs or its failure, then call through the interface pointer
// and read back the arguments and call count that the fake stored. Addresses are compared where a
// copy must not slip in, values elsewhere. The failure test runs one shared table of forwards, so
// a new forward needs a row there to be covered. The defaults test uses a small implementation of
// its own in place of the fake.
class PassthroughForwardTest : public ::testing::Test {
  protected:
    sp<FakeCameraResourceService> fake = new FakeCameraResourceService();
    // Members initialise in declaration order, so the fake must come before the wrapper built on
    // it, and bs before the interface pointer copied from it. The concrete type is kept for the
    // instrumentation accessors, which the tests reach through bs.
    sp<BsHwCameraResourceService> bs = new BsHwCameraResourceService(fake);
    sp<IHwCameraResourceService> wrapper = bs;
};

TEST_F(PassthroughForwardTest, ScalarForwardsPassArgumentsAndValuesThrough) {
    EXPECT_FALSE(wrapper->isRemote());

    fake->supported = false;
    // A negative format shows that the wrapper does not screen the value: the fake itself has to
    // record -3.
    Return<bool> supported = wrapper->isCopybitSupportedOutFormat(-3);
    EXPECT_FALSE(static_cast<bool>(supported));
    EXPECT_EQ(fake->lastOutFormat.load(), -3);

    EXPECT_EQ(static_cast<int32_t>(wrapper->getCopybitDefaultOutFormat()), fake->defaultOutFormat);
    // 0xfffffffe is 4294967294, above the int32_t maximum, so a clamp to the signed range on the
    // way would change what the fake records.
    EXPECT_EQ(static_cast<int32_t>(wrapper->getCopybitOutUsage(0xfffffffeu)), fake->outUsage);
    EXPECT_EQ(fake->lastValue.load(), 0xfffffffeu);
    // The two arguments differ, so passing them in swapped order would fail the checks on
    // lastValue1 and lastValue2.
    EXPECT_EQ(static_cast<int32_t>(wrapper->jpegOpenClient(7, 0x80000000u)), fake->openResult);
    EXPECT_EQ(fake->lastValue1.load(), 7u);
    EXPECT_EQ(fake->lastValue2.load(), 0x80000000u);
    EXPECT_EQ(static_cast<int32_t>(wrapper->jpegCloseClient()), fake->closeResult);
    EXPECT_TRUE(wrapper->ping().isOk());
    // Three copybit queries, open, close and ping make 6. The isRemote call at the top adds
    // nothing, because it never reaches the fake.
    EXPECT_EQ(fake->calls.load(), 6);
}

TEST_F(PassthroughForwardTest, RecordsHandlesAndRecipientsReachTheImplementationByReference) {
    v1::HwCopybitParam param{};
    EXPECT_EQ(static_cast<int32_t>(wrapper->copybit(param)), fake->copybitResult);
    // The addresses match only if the caller's own record was handed on; an equal copy would fail
    // here.
    EXPECT_EQ(fake->lastArgument.load(), &param);

    hidl_handle fd;  // null: arguments are not validated
    hidl_vec<hidl_string> options;
    EXPECT_TRUE(wrapper->debug(fd, options).isOk());
    EXPECT_EQ(fake->lastArgument.load(), &fd);
    EXPECT_EQ(fake->lastArgument2.load(), &options);

    sp<hidl_death_recipient> recipient;  // null goes through too
    EXPECT_TRUE(static_cast<bool>(wrapper->linkToDeath(recipient, 0xfeedull)));
    EXPECT_EQ(fake->lastArgument.load(), &recipient);
    EXPECT_EQ(fake->lastCookie.load(), 0xfeedull);
    // The link above answers true and this unlink false, so a wrapper that gave one fixed answer
    // to both would be noticed.
    EXPECT_FALSE(static_cast<bool>(wrapper->unlinkToDeath(recipient)));
    EXPECT_EQ(fake->lastArgument.load(), &recipient);
}

TEST_F(PassthroughForwardTest, JpegencodeHandsTheImplementationsValuesToTheCallerInsideTheCall) {
    v1::HwJpegEncoderConfig config{};
    int calls = 0;
    Return<void> result = wrapper->jpegencode(config, [&](uint64_t size, int32_t encoded) {
        ++calls;
        EXPECT_EQ(size, fake->encodedSize);
        EXPECT_EQ(encoded, fake->encodeResult);
        // The flag is read inside the callback, because after jpegencode returns it could no
        // longer tell when the callback ran.
        EXPECT_TRUE(fake->inJpegencode.load()) << "callback ran after the implementation returned";
    });
    EXPECT_TRUE(result.isOk());
    // The checks inside the callback prove nothing if it never runs, so the count is needed as
    // well.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake->lastArgument.load(), &config);
}

// The wrapper does not enforce the once-only rule of callbacks: it passes on every call back.
TEST_F(PassthroughForwardTest, CallbacksRunAsOftenAsTheImplementationCallsBack) {
    // Zero shows that the wrapper makes no call of its own, and two that it does not swallow a
    // repeat.
    for (int times : {0, 1, 2}) {
        SCOPED_TRACE("call backs: " + std::to_string(times));
        fake->callbacks = times;
        int chainCalls = 0;
        int jpegCalls = 0;
        EXPECT_TRUE(
            wrapper->interfaceChain([&](const hidl_vec<hidl_string>&) { ++chainCalls; }).isOk());
        EXPECT_TRUE(
            wrapper->jpegencode(v1::HwJpegEncoderConfig{}, [&](uint64_t, int32_t) { ++jpegCalls; })
                .isOk());
        EXPECT_EQ(chainCalls, times);
        EXPECT_EQ(jpegCalls, times);
    }
}

TEST_F(PassthroughForwardTest, BaseCallbacksReceiveTheImplementationsOwnValues) {
    // Only addresses are kept, and they are compared with the fake's own members afterwards. A
    // copy made on the way would fail even with equal contents.
    const void* seenChain = nullptr;
    const void* seenName = nullptr;
    const void* seenHashes = nullptr;
    const void* seenInfo = nullptr;
    EXPECT_TRUE(
        wrapper->interfaceChain([&](const hidl_vec<hidl_string>& v) { seenChain = &v; }).isOk());
    EXPECT_TRUE(wrapper->interfaceDescriptor([&](const hidl_string& v) { seenName = &v; }).isOk());
    EXPECT_TRUE(
        wrapper->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& v) { seenHashes = &v; })
            .isOk());
    EXPECT_TRUE(wrapper->getDebugInfo([&](const DebugInfo& v) { seenInfo = &v; }).isOk());
    EXPECT_EQ(seenChain, &fake->chain);
    EXPECT_EQ(seenName, &fake->descriptorName);
    EXPECT_EQ(seenHashes, &fake->hashChain);
    EXPECT_EQ(seenInfo, &fake->debugInfo);
}

// An implementation that keeps the interface's defaults: the wrapper adds no answer of its own.
TEST(PassthroughDefaultsTest, WrapperReportsTheInterfaceDefaultsOfAPlainImplementation) {
    // Leaves interfaceDescriptor, interfaceChain and getDebugInfo to the interface class, so the
    // answers checked below are its defaults seen through the wrapper.
    struct Plain : v1::IHwCameraResourceService {
        Return<bool> isCopybitSupportedOutFormat(int32_t) override { return false; }
        Return<int32_t> getCopybitDefaultOutFormat() override { return 0; }
        Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
        Return<void> jpegencode(const v1::HwJpegEncoderConfig&, jpegencode_cb) override {
            return Void();
        }
        Return<int32_t> copybit(const v1::HwCopybitParam&) override { return 0; }
        Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
        Return<int32_t> jpegCloseClient() override { return 0; }
    };
    sp<IHwCameraResourceService> impl = new Plain();
    sp<IHwCameraResourceService> wrapper = new BsHwCameraResourceService(impl);
    std::string name;
    // The text is copied inside the callback, since the reference is only good for the length of
    // that call.
    EXPECT_TRUE(wrapper->interfaceDescriptor([&](const hidl_string& d) { name = d; }).isOk());
    EXPECT_EQ(name, IHwCameraResourceService::descriptor);
    std::vector<std::string> chain;
    EXPECT_TRUE(wrapper
                    ->interfaceChain(
                        [&](const hidl_vec<hidl_string>& c) { chain.assign(c.begin(), c.end()); })
                    .isOk());
    // The order matters: the most derived interface comes first and the base last.
    EXPECT_EQ(chain, (std::vector<std::string>{IHwCameraResourceService::descriptor,
                                               "android.hidl.base@1.0::IBase"}));
    // Value initialisation leaves pid at 0, so the -1 below can only have arrived through the
    // callback.
    DebugInfo info{};
    EXPECT_TRUE(wrapper->getDebugInfo([&](const DebugInfo& d) { info = d; }).isOk());
    EXPECT_EQ(info.pid, -1);
}

// Every forward, calling back into a counter where it takes a callback; yields the status.
struct Forward {
    const char* name;
    // The Status is returned by value because the Return it is read from is a temporary that ends
    // with the call. The counter moves only for methods that take a callback.
    std::function<Status(IHwCameraResourceService&, int& callbacks)> call;
};

const std::vector<Forward>& allForwards() {
    // Built on first use and kept for later loops. notifySyspropsChanged has no row because the
    // worker drops the implementation's status, and setHALInstrumentation has none because the
    // wrapper answers it without the implementation.
    static const std::vector<Forward> forwards = {
        {"isCopybitSupportedOutFormat",
         [](auto& w, int&) { return w.isCopybitSupportedOutFormat(1).status(); }},
        {"getCopybitDefaultOutFormat",
         [](auto& w, int&) { return w.getCopybitDefaultOutFormat().status(); }},
        {"getCopybitOutUsage", [](auto& w, int&) { return w.getCopybitOutUsage(2).status(); }},
        {"jpegencode",
         [](auto& w, int& n) {
             return w.jpegencode(v1::HwJpegEncoderConfig{}, [&](uint64_t, int32_t) { ++n; })
                 .status();
         }},
        {"copybit", [](auto& w, int&) { return w.copybit(v1::HwCopybitParam{}).status(); }},
        {"jpegOpenClient", [](auto& w, int&) { return w.jpegOpenClient(3, 4).status(); }},
        {"jpegCloseClient", [](auto& w, int&) { return w.jpegCloseClient().status(); }},
        {"interfaceChain",
         [](auto& w, int& n) { return w.interfaceChain([&](const auto&) { ++n; }).status(); }},
        {"debug",
         [](auto& w, int&) { return w.debug(hidl_handle(), hidl_vec<hidl_string>()).status(); }},
        {"interfaceDescriptor",
         [](auto& w, int& n) { return w.interfaceDescriptor([&](const auto&) { ++n; }).status(); }},
        {"getHashChain",
         [](auto& w, int& n) { return w.getHashChain([&](const auto&) { ++n; }).status(); }},
        {"linkToDeath", [](auto& w, int&) { return w.linkToDeath(nullptr, 9).status(); }},
        {"ping", [](auto& w, int&) { return w.ping().status(); }},
        {"getDebugInfo",
         [](auto& w, int& n) { return w.getDebugInfo([&](const auto&) { ++n; }).status(); }},
        {"unlinkToDeath", [](auto& w, int&) { return w.unlinkToDeath(nullptr).status(); }},
    };
    return forwards;
}

TEST_F(PassthroughForwardTest, FailedStatusesOfTheImplementationReachTheCallerUnchanged) {
    // The cases differ in which parts they fill: an exception code with a message, a transaction
    // error with a message, and a code alone. Losing any one part shows in at least one case.
    const Status failures[] = {
        Status::fromExceptionCode(Status::EX_SERVICE_SPECIFIC, "copy engine busy"),
        Status::fromTransactionError(::android::DEAD_OBJECT, "worker gone"),
        Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT),
    };
    for (const Status& failure : failures) {
        // The setting stays in force for the whole inner loop, so each forward in the table meets
        // the same failure.
        fake->failure = failure;
        for (const Forward& forward : allForwards()) {
            SCOPED_TRACE(std::string(forward.name) + " failing with " + failure.description());
            int callbacks = 0;
            const Status seen = forward.call(*wrapper, callbacks);
            EXPECT_EQ(seen.exceptionCode(), failure.exceptionCode());
            EXPECT_EQ(seen.transactionError(), failure.transactionError());
            EXPECT_EQ(seen.exceptionMessage(), failure.exceptionMessage());
            // A failed call has no values to deliver, so the caller's callback must not run.
            EXPECT_EQ(callbacks, 0);
        }
    }
    // 3 failures times 15 forwards gives 45 calls, so each failure came from the fake and none was
    // made up by the wrapper.
    EXPECT_EQ(fake->calls.load(), static_cast<int>(std::size(failures) * allForwards().size()));
}

// The wrapper looks at an OK result only: a failure the caller drops must still be caught.
TEST_F(PassthroughForwardTest, FailedResultStaysTheCallersToCheck) {
    // This style runs the test afresh in a child process instead of carrying on from a bare fork,
    // which matters once the process may have other threads, such as the wrapper's worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake->failure = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "nobody looked");
    // The cast to void only quiets the compiler; the dropped Return still ends the process when it
    // is destroyed. The three statements cover an int32_t, a bool and a void result.
    EXPECT_DEATH({ (void)wrapper->copybit(v1::HwCopybitParam{}); }, "not checked.*nobody looked");
    EXPECT_DEATH({ (void)wrapper->linkToDeath(nullptr, 1); }, "not checked.*nobody looked");
    EXPECT_DEATH({ (void)wrapper->getDebugInfo([](const DebugInfo&) {}); },
                 "not checked.*nobody looked");
}

TEST_F(PassthroughForwardTest, SetHalInstrumentationIsAnsweredByTheWrapperAlone) {
    EXPECT_EQ(bs->instrumentationPackage(), "vendor.velto.hardware.camera.camResource@1.0");
    EXPECT_EQ(bs->instrumentationInterface(), "IHwCameraResourceService");
    // Counted from here, so configuring done during construction does not disturb the check for
    // exactly two more.
    const int before = bs->configureCount();
    EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());
    EXPECT_TRUE(wrapper->setHALInstrumentation().isOk());
    EXPECT_EQ(bs->configureCount(), before + 2);
    EXPECT_EQ(fake->setHalInstrumentationCalls.load(), 0);
    EXPECT_EQ(fake->calls.load(), 0);
}

}  // namespace
}  // namespace camres_test
