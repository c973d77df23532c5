// The stub's dispatch by code and its request handlers: what reaches the implementation, what
// the reply holds, and every way a request fails without a reply.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/Log.h>

#include "HandlerStatus.h"
#include "StubFixture.h"
#include "TraceTestUtil.h"

namespace {

using ::android::BAD_TYPE;
using ::android::BAD_VALUE;
using ::android::NO_MEMORY;
using ::android::NOT_ENOUGH_DATA;
using ::android::UNEXPECTED_NULL;
using ::android::UNKNOWN_TRANSACTION;
using ::android::hardware::IBinder;
using ::android::hardware::Status;
using namespace camres_test;

// Serves hand-built requests to the stub over a recording implementation and checks the returned
// status, the number and content of replies, and the calls that arrived. The tests follow a
// request through the stub: the interface token, the code, the arguments, the implementation's
// answer, then the writing of the reply. Most cases build a new fixture, so recorded calls belong
// to that case alone. This table is indexed by transaction code, with a filler at 0, and mirrors
// the default answers of RecordingService: usage 0x33 reads "ok 51", and (1 << 40) + 3 reads
// 1099511627779.
const char* const kReplies[] = {"",        "ok 1", "ok 17", "ok 51", "ok 1099511627779 -7",
                                "ok 4096", "ok 0", "ok -2"};

// The one-way flag must change nothing here: the stub still calls the method once and hands over
// one reply with the same content.
TEST(StubDispatchTest, EachCodeReachesItsMethodWithArgumentsUnchangedOneWayOrNot) {
    // Codes 1 to 7 are the interface's own methods, tried first as normal calls and then as
    // one-way calls.
    for (uint32_t flags : {0u, uint32_t{IBinder::FLAG_ONEWAY}}) {
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) + " flags " + std::to_string(flags));
            StubFixture f;
            Request request(code);
            const Served served = f.serve(code, request.parcel, flags);
            EXPECT_EQ(served.status, OK);
            EXPECT_EQ(f.impl->calls(), std::vector<std::string>{Request::expectedCall(code)});
            EXPECT_EQ(served.replies, 1);
            EXPECT_EQ(served.replyContent, kReplies[code]);
        }
    }
}

// The tokens are another real interface, this interface's name without its last letter, and none.
// The near miss shows that the whole name is compared.
TEST(StubDispatchTest, WrongTokenIsBadTypeWithNothingWrittenForEveryCode) {
    for (const char* token :
         {"android.hidl.base@1.0::IBase",
          "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceServic",
          static_cast<const char*>(nullptr)}) {
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) + " token " + (token ? token : "none"));
            StubFixture f;
            Request request(code, token);
            const Served served = f.serve(code, request.parcel);
            // BAD_TYPE, not UNKNOWN_TRANSACTION: codes 1 to 7 never reach the base stub.
            EXPECT_EQ(served.status, BAD_TYPE);
            // The token is checked before the arguments are used, so a caller of another interface
            // never reaches the implementation.
            EXPECT_TRUE(f.impl->calls().empty());
            EXPECT_EQ(served.replies, 0);
            EXPECT_EQ(served.replySize, 0u);
        }
    }
}

// Takes 0 and 8, the neighbours of the range 1 to 7, and codes far above it, including the first
// one past the base interface's last.
TEST(StubDispatchTest, OtherCodesGoToTheBaseStub) {
    for (uint32_t code : {0u, 8u, 0x00ffffffu,
                          uint32_t{::android::hidl::base::V1_0::kLastBaseTransactionInUse + 1}}) {
        SCOPED_TRACE(code);
        StubFixture f;
        // A well-formed request for code 1, so that the code passed to serve is the only thing
        // wrong.
        Request request(1);
        const Served served = f.serve(code, request.parcel);
        EXPECT_EQ(served.status, UNKNOWN_TRANSACTION);
        EXPECT_TRUE(f.impl->calls().empty());
        EXPECT_EQ(served.replySize, 0u);
    }

    StubFixture f;
    Parcel ping;
    // Ping belongs to IBase and so needs that interface's token. The recorded "ping()" shows that
    // the base stub still calls this implementation.
    ASSERT_EQ(ping.writeInterfaceToken(::android::hidl::base::V1_0::IBase::descriptor), OK);
    const Served served = f.serve(::android::hidl::base::V1_0::kPingTransaction, ping);
    EXPECT_EQ(served.status, OK);
    EXPECT_EQ(f.impl->calls(), std::vector<std::string>{"ping()"});
}

// Each request has a correct token but lacks arguments. The status of the failed read must come
// back as it is, with no call and an empty reply.
TEST(StubDispatchTest, ShortOrMismatchedRequestFailsWithTheReadStatusBeforeTheCall) {
    struct Row {
        const char* what;
        uint32_t code;
        // Writes whatever the row wants to follow the token; an empty one leaves the request with
        // no arguments at all.
        std::function<void(Parcel&)> build;  // after the token
        status_t status;
    };
    // The jpegOpenClient row supplies the first of two arguments, so it is the second read that
    // fails; the other rows fail at their first.
    const Row rows[] = {
        {"isCopybitSupportedOutFormat without its int32", 1, [](Parcel&) {}, NOT_ENOUGH_DATA},
        {"getCopybitOutUsage without its uint32", 3, [](Parcel&) {}, NOT_ENOUGH_DATA},
        {"jpegOpenClient with one uint32", 6, [](Parcel& p) { EXPECT_EQ(p.writeUint32(1), OK); },
         NOT_ENOUGH_DATA},
        {"copybit without a record", 5, [](Parcel&) {}, NOT_ENOUGH_DATA},
        {"jpegencode without a record", 4, [](Parcel&) {}, NOT_ENOUGH_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StubFixture f;
        Parcel data;
        // Without the right token the stub would answer BAD_TYPE and the argument reads would not
        // be tested.
        ASSERT_EQ(data.writeInterfaceToken(IHwCameraResourceService::descriptor), OK);
        row.build(data);
        const Served served = f.serve(row.code, data);
        EXPECT_EQ(served.status, row.status);
        EXPECT_TRUE(f.impl->calls().empty());
        EXPECT_EQ(served.replies, 0);
        EXPECT_EQ(served.replySize, 0u);
    }
}

// Separates two refusals: a record of the wrong size is BAD_VALUE, while a request that ends
// before its second handle is NOT_ENOUGH_DATA.
TEST(StubDispatchTest, RecordOfAnotherSizeOrWithoutItsSecondHandleIsRefused) {
    for (uint32_t code : {4u, 5u}) {
        SCOPED_TRACE(code);
        {
            // The other record's buffer: copybit asks for exactly 72 bytes, jpegencode for 56.
            StubFixture f;
            // Swapping the two requests tries both directions: code 4 gets a record that is too
            // large, code 5 one that is too small.
            Request other(code == 4 ? 5 : 4);
            const Served served = f.serve(code, other.parcel);
            EXPECT_EQ(served.status, BAD_VALUE);
            EXPECT_TRUE(f.impl->calls().empty());
            EXPECT_EQ(served.replySize, 0u);
        }
        {
            StubFixture f;
            Request incomplete(code, IHwCameraResourceService::descriptor, /*complete=*/false);
            const Served served = f.serve(code, incomplete.parcel);
            EXPECT_EQ(served.status, NOT_ENOUGH_DATA);
            EXPECT_TRUE(f.impl->calls().empty());
            EXPECT_EQ(served.replySize, 0u);
        }
    }
}

// The status written at the start of a reply takes 4 bytes, so a limit of 4 lets it in and refuses
// the first byte of any result.
TEST(StubDispatchTest, FailedResultWriteReturnsItsStatusWithoutSending) {
    // Room for the OK status only: the result write fails.
    for (uint32_t code = 1; code <= 7; ++code) {
        SCOPED_TRACE(code);
        StubFixture f;
        Request request(code);
        const Served served = f.serve(code, request.parcel, 0, /*replyLimit=*/4);
        EXPECT_EQ(served.status, NO_MEMORY);
        // The method has already run by the time the write fails: the caller gets an error
        // although the call took effect.
        EXPECT_EQ(f.impl->calls().size(), 1u);
        EXPECT_EQ(served.replies, 0);
        EXPECT_EQ(served.replySize, 4u) << "the reply should hold the OK status alone";
        // rfind from position 0 compared with 0 means "starts with"; the rest of the text depends
        // on the type of the missing value.
        EXPECT_EQ(served.replyContent.rfind("ok <no", 0), 0u) << served.replyContent;
    }
}

// A failed status from the implementation is that call's reply; the stub goes on serving.
TEST(StubDispatchTest, ImplementationFailureIsSentAsTheReplyAndServingGoesOn) {
    // An exception with a message, a service-specific one without, and a transport error: each
    // must reach the caller as it is.
    const Status failures[] = {
        Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "camera busy"),
        Status::fromExceptionCode(Status::EX_SERVICE_SPECIFIC),
        Status::fromTransactionError(::android::FAILED_TRANSACTION, "lost"),
    };
    // Turns HAL tracing on for the test, since the section counts below need it.
    TraceTags tags(ATRACE_TAG_HAL);
    for (const Status& failure : failures) {
        for (uint32_t code = 1; code <= 7; ++code) {
            SCOPED_TRACE("code " + std::to_string(code) + " " + failure.description());
            StubFixture f;
            f.impl->failure = failure;
            // jpegencode fails here without having called back, so nothing was sent yet.
            f.impl->encode = RecordingService::Encode::kNever;
            ::hwhost::TraceRecorder recorder;
            Request request(code);
            // The failure is not the stub's own: serving succeeds with OK and the failed status
            // travels inside the reply.
            const Served served = f.serve(code, request.parcel);
            EXPECT_EQ(served.status, OK);
            EXPECT_EQ(served.replies, 1);
            EXPECT_EQ(served.replyContent, failure.description());
            // Checked before the second request below, which would add its own sections to the
            // recorder.
            EXPECT_EQ(sections(recorder).size(), 2u) << "the server section is ended";

            // The same fixture is used again on purpose, now answering normally: a failure must
            // leave nothing behind in the stub that spoils the next call.
            f.impl->failure = Status::ok();
            f.impl->encode = RecordingService::Encode::kOnce;
            Request next(code);
            const Served again = f.serve(code, next.parcel);
            EXPECT_EQ(again.status, OK);
            EXPECT_EQ(again.replyContent, kReplies[code]);
        }
    }
}

// The reply left with the callback: the failure that follows has nobody to go to.
TEST(StubDispatchTest, JpegencodeFailureAfterItsReplyIsLoggedAndDropped) {
    StubFixture f;
    // With the default single callback, jpegencode first sends its result and only then returns
    // this failure.
    f.impl->failure = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "encoder reset");
    TraceTags tags(ATRACE_TAG_HAL);
    ::hwhost::TraceRecorder recorder;
    Request request(4);
    ::testing::internal::CaptureStderr();
    const Served served = f.serve(4, request.parcel);
    ::hwhost::flushLog();  // the log writes from its own thread
    // Must follow the flush: a line still queued in the log's thread would be missing from the
    // captured text.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(served.status, OK);
    // Still one reply, holding the callback's values: the late failure neither replaces it nor
    // adds a second.
    EXPECT_EQ(served.replies, 1);
    EXPECT_EQ(served.replyContent, "ok 1099511627779 -7");
    EXPECT_EQ(sections(recorder).size(), 2u);
    EXPECT_NE(log.find("encoder reset"), std::string::npos) << log;
}

// The limit of 12 holds the 4-byte status and the 8-byte size; the int32 would need 16. The
// callback's reply is given up half written and not sent.
TEST(StubDispatchTest, JpegencodeWhoseInt32DoesNotFitSendsNothing) {
    StubFixture f;
    Request request(4);
    const Served served = f.serve(4, request.parcel, 0, /*replyLimit=*/12);
    EXPECT_EQ(served.status, NO_MEMORY);
    EXPECT_EQ(served.replies, 0);
    EXPECT_EQ(served.replySize, 12u);
    EXPECT_EQ(served.replyContent, "ok 1099511627779 <no i32>");
}

// Tests the last step of a handler directly. UNEXPECTED_NULL alone is turned into a reply and
// reported as OK, while the other statuses tried here are returned unchanged.
TEST(StubStatusTest, UnexpectedNullBecomesANullPointerExceptionReply) {
    Parcel reply;
    EXPECT_EQ(
        ::vendor::velto::hardware::camera::camResource::V1_0::stub_detail::finishHandlerStatus(
            UNEXPECTED_NULL, &reply),
        OK);
    // Writing left the position at the end, so reading must start again from the front.
    reply.setDataPosition(0);
    Status status;
    ASSERT_EQ(::android::hardware::readFromParcel(&status, reply), OK);
    EXPECT_EQ(status.exceptionCode(), Status::EX_NULL_POINTER);
    EXPECT_EQ(status.exceptionMessage(), "");

    // The status of that write is what the dispatch returns.
    Parcel tiny;
    // Holds the exception code but not the message that follows it, so the write itself fails.
    tiny.setSizeLimit(4);
    EXPECT_EQ(
        ::vendor::velto::hardware::camera::camResource::V1_0::stub_detail::finishHandlerStatus(
            UNEXPECTED_NULL, &tiny),
        NO_MEMORY);

    // OK is among them: it too must pass through without anything being added to the reply.
    for (status_t other : {OK, BAD_TYPE, NOT_ENOUGH_DATA, NO_MEMORY, UNKNOWN_TRANSACTION}) {
        Parcel untouched;
        EXPECT_EQ(
            ::vendor::velto::hardware::camera::camResource::V1_0::stub_detail::finishHandlerStatus(
                other, &untouched),
            other);
        EXPECT_EQ(untouched.dataSize(), 0u);
    }
}

}  // namespace
