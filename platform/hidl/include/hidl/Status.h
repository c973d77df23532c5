// Status and Return: the transport outcome of every interface call.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include <utils/Errors.h>

namespace android {
namespace hardware {

// Exception code, transaction error and message; OK when the exception code is EX_NONE.
class Status final {
public:
    enum Exception : int32_t {
        EX_NONE = 0,
        EX_SECURITY = -1,
        EX_BAD_PARCELABLE = -2,
        EX_ILLEGAL_ARGUMENT = -3,
        EX_NULL_POINTER = -4,
        EX_ILLEGAL_STATE = -5,
        EX_NETWORK_MAIN_THREAD = -6,
        EX_UNSUPPORTED_OPERATION = -7,
        EX_SERVICE_SPECIFIC = -8,
        EX_PARCELABLE = -9,
        EX_HAS_REPLY_HEADER = -128,
        EX_TRANSACTION_FAILED = -129,
    };

    static Status ok() { return Status(); }
    static Status fromExceptionCode(int32_t exceptionCode);
    static Status fromExceptionCode(int32_t exceptionCode, const char* message);
    // OK for OK; otherwise EX_TRANSACTION_FAILED carrying the status_t.
    static Status fromStatusT(status_t status);
    // EX_TRANSACTION_FAILED carrying `error` and a message, as a reply parcel brings it.
    static Status fromTransactionError(status_t error, const char* message) {
        return Status(EX_TRANSACTION_FAILED, error, message ? message : "");
    }

    Status() = default;
    ~Status() = default;
    Status(const Status&) = default;
    Status(Status&&) = default;
    Status& operator=(const Status&) = default;
    Status& operator=(Status&&) = default;

    void setException(int32_t ex, const char* message);
    void setFromStatusT(status_t status);

    int32_t exceptionCode() const { return mException; }
    status_t transactionError() const { return mException == EX_TRANSACTION_FAILED ? mErrorCode : OK; }
    const std::string& exceptionMessage() const { return mMessage; }
    bool isOk() const { return mException == EX_NONE; }

    // "No error", or e.g. "Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT: ...'".
    std::string description() const;
    std::string toString() const { return description(); }

private:
    Status(int32_t exceptionCode, int32_t errorCode, std::string message)
        : mException(exceptionCode), mErrorCode(errorCode), mMessage(std::move(message)) {}

    int32_t mException = EX_NONE;
    int32_t mErrorCode = 0;
    std::string mMessage;
};

std::string exceptionToString(int32_t exception);

// As Status::description(): "No error", or the exception, error and message.
std::string toString(const Status& status);
std::ostream& operator<<(std::ostream& stream, const Status& status);

namespace details {

// The status part of a Return. A failed status that nobody looked at, or whose value is taken,
// ends the process: a host test catches the unchecked error as the device would.
class return_status {
public:
    return_status() = default;
    return_status(const Status& s) : mStatus(s) {}  // NOLINT(google-explicit-constructor)
    return_status(Status&& s) : mStatus(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    return_status(const return_status&) = delete;
    return_status& operator=(const return_status&) = delete;
    return_status(return_status&& other) noexcept { *this = std::move(other); }
    return_status& operator=(return_status&& other) noexcept;
    ~return_status();

    bool isOkUnchecked() const { return mStatus.isOk(); }
    bool isOk() const {
        mCheckedStatus = true;
        return mStatus.isOk();
    }
    bool isDeadObject() const {
        mCheckedStatus = true;
        return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
               mStatus.transactionError() == DEAD_OBJECT;
    }
    // Fatal unless OK.
    void assertOk() const;
    const std::string description() const { return mStatus.description(); }
    // Marks the status as looked at, so a deliberately ignored failure is not fatal.
    void ignore() const { mCheckedStatus = true; }
    const Status& status() const& {
        mCheckedStatus = true;
        return mStatus;
    }

protected:
    // Before a value is taken: fatal unless OK.
    void onValueRetrieval() const;

private:
    Status mStatus;
    mutable bool mCheckedStatus = false;
};

}  // namespace details

template <typename T>
class Return : public details::return_status {
public:
    Return(T v) : details::return_status(), mVal{std::move(v)} {}  // NOLINT(google-explicit-constructor)
    Return(Status s) : details::return_status(std::move(s)), mVal{} {}  // NOLINT(google-explicit-constructor)
    Return(Return&&) noexcept = default;
    Return& operator=(Return&&) noexcept = default;
    ~Return() = default;

    operator T() const {  // NOLINT(google-explicit-constructor)
        onValueRetrieval();
        return mVal;
    }
    T withDefault(T t) const { return isOk() ? mVal : t; }

    using details::return_status::onValueRetrieval;

private:
    T mVal;
};

template <>
class Return<void> : public details::return_status {
public:
    Return() : details::return_status() {}
    Return(const Status& s) : details::return_status(s) {}  // NOLINT(google-explicit-constructor)
    Return(Status&& s) : details::return_status(std::move(s)) {}  // NOLINT(google-explicit-constructor)
    Return(Return&&) noexcept = default;
    Return& operator=(Return&&) noexcept = default;
    ~Return() = default;
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
