// Status construction, descriptions, and the fatal checks of Return.
#include <hidl/Status.h>

#include <gtest/gtest.h>

using android::hardware::Return;
using android::hardware::Status;

namespace {

// Pins the numbers and texts of Status, and the rule that a failed Return must not pass unnoticed.
// A Status carries an exception code, a transport error and a message, and toString is built from
// them. Return wraps a Status, with or without a value; taking the value of a failed one, or
// destroying it unlooked at, ends the process, so those cases run in the child process of
// EXPECT_DEATH.
TEST(StatusTest, PlatformNumbers) {
    EXPECT_EQ(Status::EX_NULL_POINTER, -4);
    EXPECT_EQ(Status::EX_TRANSACTION_FAILED, -129);
    EXPECT_EQ(android::BAD_TYPE, static_cast<android::status_t>(0x80000001u));
    EXPECT_EQ(android::UNEXPECTED_NULL, static_cast<android::status_t>(0x80000008u));
    EXPECT_EQ(android::DEAD_OBJECT, -EPIPE);
    EXPECT_EQ(android::UNKNOWN_TRANSACTION, -EBADMSG);
}

TEST(StatusTest, ConstructorsTable) {
    struct Case {
        const char* name;
        Status status;
        bool ok;
        int32_t exception;
        android::status_t error;
        const char* message;
        const char* description;
    };
    // The transport error follows the exception code. With -129, fromStatusT keeps the error it
    // was given, while fromExceptionCode is given none and reports FAILED_TRANSACTION. The other
    // exception codes here leave it at OK, and the description then leaves it out.
    const Case cases[] = {
        {"ok", Status::ok(), true, 0, android::OK, "", "No error"},
        {"fromStatusT OK", Status::fromStatusT(android::OK), true, 0, android::OK, "", "No error"},
        {"fromStatusT DEAD_OBJECT", Status::fromStatusT(android::DEAD_OBJECT), false, -129, android::DEAD_OBJECT, "",
         "Status(EX_TRANSACTION_FAILED): DEAD_OBJECT"},
        {"null pointer", Status::fromExceptionCode(Status::EX_NULL_POINTER), false, -4, android::OK, "",
         "Status(EX_NULL_POINTER)"},
        {"queue full", Status::fromExceptionCode(-129, "Passthrough oneway function queue exceeds maximum size."),
         false, -129, android::FAILED_TRANSACTION, "Passthrough oneway function queue exceeds maximum size.",
         "Status(EX_TRANSACTION_FAILED): FAILED_TRANSACTION: 'Passthrough oneway function queue exceeds maximum "
         "size.'"},
        {"illegal argument with message", Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format"), false,
         -3, android::OK, "bad format", "Status(EX_ILLEGAL_ARGUMENT): 'bad format'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status.isOk(), c.ok);
        EXPECT_EQ(c.status.exceptionCode(), c.exception);
        EXPECT_EQ(c.status.transactionError(), c.error);
        EXPECT_EQ(c.status.exceptionMessage(), c.message);
        EXPECT_EQ(c.status.toString(), c.description);
    }
}

TEST(StatusTest, SetFromStatusTReplacesWholeStatus) {
    // Starts with a message and another exception code, so anything left over from the old status
    // would show below.
    Status s = Status::fromExceptionCode(Status::EX_SECURITY, "denied");
    s.setFromStatusT(android::BAD_VALUE);
    EXPECT_EQ(s.exceptionCode(), Status::EX_TRANSACTION_FAILED);
    EXPECT_EQ(s.transactionError(), android::BAD_VALUE);
    EXPECT_EQ(s.exceptionMessage(), "");
}

TEST(ReturnTest, ValueOfOkReturnAndCheckedFailure) {
    Return<int32_t> good(7);
    EXPECT_EQ(static_cast<int32_t>(good), 7);
    Return<int32_t> bad(Status::fromStatusT(android::DEAD_OBJECT));
    // Asking isOk also marks the failure as seen. Without such a look, bad's destructor would end
    // the test process.
    EXPECT_FALSE(bad.isOk());
    EXPECT_TRUE(bad.isDeadObject());
    // withDefault hands back the fallback where the plain conversion would be fatal.
    EXPECT_EQ(bad.withDefault(-1), -1);
}

TEST(ReturnDeathTest, TakingValueOfFailedReturnIsFatal) {
    // The expected text is a regular expression, so the parentheses of the description are
    // escaped.
    EXPECT_DEATH(
        {
            Return<int32_t> bad(Status::fromStatusT(android::DEAD_OBJECT));
            int32_t v = bad;
            (void)v;
        },
        "Attempted to retrieve value from failed HIDL call: Status\\(EX_TRANSACTION_FAILED\\): DEAD_OBJECT");
}

TEST(ReturnDeathTest, UncheckedFailedReturnIsFatalWhenDestroyed) {
    // The braces end bad's life inside the child process, so its destructor is what reports the
    // failure.
    EXPECT_DEATH({ Return<void> bad(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE)); },
                 "Failed HIDL return status not checked");
    // A looked-at or ignored failure is not fatal.
    Return<void> looked(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE));
    EXPECT_FALSE(looked.isOk());
    // Both looked and ignored are destroyed in the test process itself; a fatal destructor would
    // stop the whole run, not just fail this test.
    Return<void> ignored(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE));
    ignored.ignore();
}

}  // namespace
