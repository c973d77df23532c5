// The proxy's marshalling against a scripted remote: the request of every code, the result
// it reads back, and every failure path reaching the caller as the Return's status.
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedBinder.h"
#include "TraceTestUtil.h"

namespace {

using ::android::BAD_VALUE;
using ::android::DEAD_OBJECT;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::writeToParcel;
using camres_test::ScriptedBinder;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Sends calls through the client proxy to a fake remote that keeps a readable text of each request
// and answers through a replaceable function. A table holds, for each method, the call, the
// reply's payload and the expected request and outcome texts. Table-driven tests build a new
// fixture for each entry, so requests of different calls cannot mix. Outcomes are compared as
// strings, so results, remote exceptions and transport errors go through one comparison. The tests
// at the end reuse the table under different trace tags and compare the recorded sections.
template <typename T>
std::string outcomeOf(const Return<T>& ret) {
    if (!ret.isOk()) return ret.description();
    return "ok " + std::to_string(static_cast<T>(ret));
}
// Overload resolution prefers this non-template for Return<void>, which has no value to convert
// and print.
std::string outcomeOf(const Return<void>& ret) { return ret.isOk() ? "ok" : ret.description(); }

// Members initialise in declaration order, so `remote` has to stay above `proxy`, which is built
// from it. The fixture owns the three handles and must outlive the calls that use them.
struct Fixture {
    sp<ScriptedBinder> remote = new ScriptedBinder();
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(remote);
    native_handle_t* handleA = native_handle_create(0, 1);
    native_handle_t* handleB = native_handle_create(0, 1);
    // A header the parcel refuses.
    native_handle_t* refused = refusedHandle();
    ~Fixture() {
        native_handle_delete(handleA);
        native_handle_delete(handleB);
        // native_handle_delete frees the memory without closing descriptors, so the inflated
        // numFds is not followed here.
        native_handle_delete(refused);
    }
    static native_handle_t* refusedHandle() {
        native_handle_t* h = native_handle_create(0, 0);
        // The handle was created with room for no descriptors, so nothing is stored behind this
        // count. It may go only to code that checks the count before reading the entries.
        h->numFds = 254;  // beyond what one message may carry
        return h;
    }

    // The bytes count up from a different start in each region, so a shifted or swapped region
    // shows in the request text: data[1] is a1 and data2[1] is 11.
    HwCopybitParam param(bool refuseHandle1 = false) {
        HwCopybitParam p{};
        for (size_t i = 0; i < sizeof(p.data); ++i) p.data[i] = static_cast<uint8_t>(0xa0 + i);
        for (size_t i = 0; i < sizeof(p.data2); ++i) p.data2[i] = static_cast<uint8_t>(0x10 + i);
        p.handle1 = refuseHandle1 ? refused : handleA;
        p.handle2 = handleB;
        return p;
    }
    // Counts down from ff, so data[23] is 0xff - 23 = e8, the last plain byte expected in the
    // jpegencode request.
    HwJpegEncoderConfig config(bool refuseHandle1 = false) {
        HwJpegEncoderConfig c{};
        for (size_t i = 0; i < sizeof(c.data); ++i) c.data[i] = static_cast<uint8_t>(0xff - i);
        c.handle1 = refuseHandle1 ? refused : handleA;
        c.handle2 = handleB;
        return c;
    }
};

// One method: how to call it (recording jpegencode's callback) and a reply carrying a result.
struct Method {
    const char* name;
    uint32_t code;
    std::function<std::string(Fixture&, std::string* callbacks)> call;
    std::function<void(Parcel*)> writeResult;
    std::string request;  // as ScriptedBinder::describe reads it
    std::string success;  // the outcome for the reply of writeResult
};

// Built on the first call and kept for the whole run, so references to its entries stay valid
// inside the tests' lambdas.
const std::vector<Method>& methods() {
    static const std::vector<Method> all = {
        {"isCopybitSupportedOutFormat", 1,
         [](Fixture& f, std::string*) {
             return outcomeOf(f.proxy->isCopybitSupportedOutFormat(-5));
         },
         [](Parcel* r) { ASSERT_EQ(r->writeBool(true), OK); }, "token i32:-5 end", "ok 1"},
        {"getCopybitDefaultOutFormat", 2,
         [](Fixture& f, std::string*) { return outcomeOf(f.proxy->getCopybitDefaultOutFormat()); },
         [](Parcel* r) { ASSERT_EQ(r->writeInt32(17), OK); }, "token end", "ok 17"},
        {"getCopybitOutUsage", 3,
         [](Fixture& f, std::string*) {
             return outcomeOf(f.proxy->getCopybitOutUsage(UINT32_MAX));
         },
         [](Parcel* r) { ASSERT_EQ(r->writeInt32(-22), OK); }, "token u32:4294967295 end",
         "ok -22"},
        {"jpegencode", 4,
         [](Fixture& f, std::string* callbacks) {
             // The callback appends instead of assigning, so a second invocation would show up as
             // a second pair in the string.
             return outcomeOf(
                 f.proxy->jpegencode(f.config(), [callbacks](uint64_t size, int32_t result) {
                     *callbacks += "(" + std::to_string(size) + "," + std::to_string(result) + ")";
                 }));
         },
         [](Parcel* r) {
             // 2^40 + 3 is 1099511627779; cut to 32 bits it would arrive as 3, so the expected
             // callback text also proves the full width.
             ASSERT_EQ(r->writeUint64((uint64_t{1} << 40) + 3), OK);
             ASSERT_EQ(r->writeInt32(-7), OK);
         },
         "token buf56 plain:fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8 h@24:set h@40:set end",
         "ok"},
        {"copybit", 5,
         [](Fixture& f, std::string*) { return outcomeOf(f.proxy->copybit(f.param())); },
         [](Parcel* r) { ASSERT_EQ(r->writeInt32(4096), OK); },
         "token buf72 "
         "plain:a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7101112131415161718191a1b1c1d1e1f "
         "h@24:set h@56:set end",
         "ok 4096"},
        {"jpegOpenClient", 6,
         [](Fixture& f, std::string*) { return outcomeOf(f.proxy->jpegOpenClient(1, UINT32_MAX)); },
         [](Parcel* r) { ASSERT_EQ(r->writeInt32(0), OK); }, "token u32:1 u32:4294967295 end",
         "ok 0"},
        {"jpegCloseClient", 7,
         [](Fixture& f, std::string*) { return outcomeOf(f.proxy->jpegCloseClient()); },
         [](Parcel* r) { ASSERT_EQ(r->writeInt32(-2), OK); }, "token end", "ok -2"},
    };
    return all;
}

// Builds the expected text through Status itself, so the tests do not depend on the wording of its
// description.
std::string transactionFailed(status_t err) {
    Status s;
    s.setFromStatusT(err);
    return s.description();
}

TEST(ProxyMarshallingTest, EachMethodSendsItsRequestTwoWayAndReturnsTheResult) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        Fixture f;
        // The reply has to hold the status first and the result after it, the order in which the
        // proxy reads them. Capturing `m` by reference works because the answer runs inside the
        // call below.
        f.remote->answer = [&](uint32_t, const Parcel&, Parcel* reply) {
            EXPECT_EQ(writeToParcel(Status::ok(), reply), OK);
            m.writeResult(reply);
            return OK;
        };
        std::string callbacks;
        EXPECT_EQ(m.call(f, &callbacks), m.success);
        ASSERT_EQ(f.remote->requests.size(), 1u);
        EXPECT_EQ(f.remote->requests[0].code, m.code);
        // Zero flags mean the one-way bit is clear, so the call waits for its reply.
        EXPECT_EQ(f.remote->requests[0].flags, 0u);
        EXPECT_EQ(f.remote->requests[0].content, m.request);
        // Only jpegencode has a callback: called once, size first, then the result.
        EXPECT_EQ(callbacks, m.code == 4 ? "(1099511627779,-7)" : "");
    }
}

TEST(ProxyMarshallingTest, EveryFailureReachesTheCallerAsTheStatusAndNoCallback) {
    struct Failure {
        const char* what;
        std::function<status_t(Parcel*)> answer;
        std::string outcome;
    };
    // The four cases fail at successive depths. The exception arrives in a well-formed reply to a
    // successful transact; the bare status runs out at the result; the empty reply runs out at the
    // status itself, which gives the same error; and in the last case transact reports the error
    // and no reply is read.
    const Failure failures[] = {
        {"remote exception",
         [](Parcel* r) {
             EXPECT_EQ(
                 writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy"), r), OK);
             return OK;
         },
         Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy").description()},
        {"reply with only a status",
         [](Parcel* r) {
             EXPECT_EQ(writeToParcel(Status::ok(), r), OK);
             return OK;
         },
         transactionFailed(::android::NOT_ENOUGH_DATA)},
        {"empty reply", [](Parcel*) { return OK; }, transactionFailed(::android::NOT_ENOUGH_DATA)},
        {"transact fails", [](Parcel*) { return DEAD_OBJECT; }, transactionFailed(DEAD_OBJECT)},
    };
    for (const Method& m : methods()) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(m.name) + ": " + failure.what);
            Fixture f;
            f.remote->answer = [&](uint32_t, const Parcel&, Parcel* reply) {
                return failure.answer(reply);
            };
            std::string callbacks;
            EXPECT_EQ(m.call(f, &callbacks), failure.outcome);
            // One request even on failure: the call was sent, and it was not tried again.
            EXPECT_EQ(f.remote->requests.size(), 1u);
            EXPECT_EQ(callbacks, "");
        }
    }
}

// The status and the 64-bit size are readable here but the result is missing. The proxy has to
// read both values before it calls back, or the caller would get a size with no valid result.
TEST(ProxyMarshallingTest, JpegencodeReplyWithoutItsInt32FailsWithoutCallback) {
    Fixture f;
    f.remote->answer = [](uint32_t, const Parcel&, Parcel* reply) {
        EXPECT_EQ(writeToParcel(Status::ok(), reply), OK);
        EXPECT_EQ(reply->writeUint64(99), OK);
        return OK;
    };
    int calls = 0;
    auto ret = f.proxy->jpegencode(f.config(), [&](uint64_t, int32_t) { ++calls; });
    EXPECT_EQ(outcomeOf(ret), transactionFailed(::android::NOT_ENOUGH_DATA));
    EXPECT_EQ(calls, 0);
}

// Calling an empty std::function throws, so the proxy has to test the callback before handing over
// the results it has read.
TEST(ProxyMarshallingTest, JpegencodeWithAnEmptyCallbackStillSucceeds) {
    Fixture f;
    f.remote->answer = [](uint32_t, const Parcel&, Parcel* reply) {
        EXPECT_EQ(writeToParcel(Status::ok(), reply), OK);
        EXPECT_EQ(reply->writeUint64(1), OK);
        EXPECT_EQ(reply->writeInt32(2), OK);
        return OK;
    };
    EXPECT_EQ(outcomeOf(f.proxy->jpegencode(f.config(), nullptr)), "ok");
}

// Covers a call without arguments, one with a scalar and one with a record and callback. Each has
// to end in a status instead of a dereference of the null binder.
TEST(ProxyMarshallingTest, ProxyOnANullBinderFailsEachCallAsDeadObject) {
    sp<IHwCameraResourceService> proxy = new BpHwHwCameraResourceService(nullptr);
    int calls = 0;
    EXPECT_EQ(outcomeOf(proxy->getCopybitDefaultOutFormat()), transactionFailed(DEAD_OBJECT));
    EXPECT_EQ(outcomeOf(proxy->isCopybitSupportedOutFormat(1)), transactionFailed(DEAD_OBJECT));
    EXPECT_EQ(outcomeOf(proxy->jpegencode(HwJpegEncoderConfig{}, [&](uint64_t, int32_t) { ++calls; })),
              transactionFailed(DEAD_OBJECT));
    EXPECT_EQ(calls, 0);
}

// The error arises while the request is being written, before transact, which is why the remote
// has recorded nothing and the outcome is BAD_VALUE and not a reply error.
TEST(ProxyMarshallingTest, RefusedRecordArgumentSendsNothing) {
    Fixture f;
    int calls = 0;
    EXPECT_EQ(outcomeOf(f.proxy->copybit(f.param(/*refuseHandle1=*/true))),
              transactionFailed(BAD_VALUE));
    EXPECT_EQ(outcomeOf(f.proxy->jpegencode(f.config(/*refuseHandle1=*/true),
                                            [&](uint64_t, int32_t) { ++calls; })),
              transactionFailed(BAD_VALUE));
    EXPECT_TRUE(f.remote->requests.empty());
    EXPECT_EQ(calls, 0);
}

TEST(ProxyMarshallingTest, RefusedSecondHandleSendsNothingEither) {
    Fixture f;
    HwCopybitParam p = f.param();
    // handle1 is still good, so the failure comes when part of the record is already in the
    // parcel; that partial request must be dropped too.
    p.handle2 = f.refused;
    EXPECT_EQ(outcomeOf(f.proxy->copybit(p)), transactionFailed(BAD_VALUE));
    EXPECT_TRUE(f.remote->requests.empty());
}

}  // namespace

namespace {


using camres_test::sections;
using camres_test::TraceTags;

TEST(ProxyTraceTest, EachCallOpensAndClosesItsClientSectionEvenWhenItFails) {
    TraceTags tags(ATRACE_TAG_HAL);
    for (bool fail : {false, true}) {
        for (const Method& m : methods()) {
            SCOPED_TRACE(std::string(m.name) + (fail ? " failing" : ""));
            Fixture f;
            f.remote->answer = [&](uint32_t, const Parcel&, Parcel* reply) {
                // Returns before writing anything, so the section's end has to be reached on the
                // error path as well.
                if (fail) return DEAD_OBJECT;
                EXPECT_EQ(writeToParcel(Status::ok(), reply), OK);
                m.writeResult(reply);
                return OK;
            };
            ::hwhost::TraceRecorder recorder;
            std::string callbacks;
            m.call(f, &callbacks);
            const std::vector<std::string> expected = {
                "B HIDL::IHwCameraResourceService::" + std::string(m.name) + "::client", "E"};
            EXPECT_EQ(sections(recorder), expected);
        }
    }
}

// The tag is switched in the middle of the call, between the section's begin and its end. On then
// off leaves a lone B, and off then on leaves a lone E, so the proxy may not reuse the answer it
// got at the start.
TEST(ProxyTraceTest, TagIsTestedAnewAtTheEnd) {
    for (const Method& m : methods()) {
        SCOPED_TRACE(m.name);
        for (bool onAtStart : {true, false}) {
            // Set again for each pass, because the pass before left the tags switched.
            TraceTags tags(onAtStart ? ATRACE_TAG_HAL : 0);
            Fixture f;
            f.remote->duringTransact = [&] {
                ::hwhost::setTraceTags(onAtStart ? 0 : ATRACE_TAG_HAL);
            };
            ::hwhost::TraceRecorder recorder;
            std::string callbacks;
            m.call(f, &callbacks);
            const std::vector<std::string> expected =
                onAtStart ? std::vector<std::string>{"B HIDL::IHwCameraResourceService::" +
                                                     std::string(m.name) + "::client"}
                          : std::vector<std::string>{"E"};
            EXPECT_EQ(sections(recorder), expected);
        }
    }
}

TEST(ProxyTraceTest, TagOffMeansNoSections) {
    // Every tag bit but the HAL one is set, so a proxy that merely tested for a nonzero mask would
    // record sections and fail.
    TraceTags tags(~uint64_t{ATRACE_TAG_HAL});
    ::hwhost::TraceRecorder recorder;
    for (const Method& m : methods()) {
        Fixture f;
        std::string callbacks;
        m.call(f, &callbacks);
    }
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
