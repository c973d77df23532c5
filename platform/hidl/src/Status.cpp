// Status descriptions and the fatal checks of Return.
#include <hidl/Status.h>

#include <log/log.h>

#include <ostream>

namespace android {
namespace hardware {

std::string toString(const Status& status) { return status.description(); }

std::ostream& operator<<(std::ostream& stream, const Status& status) { return stream << status.description(); }

std::string exceptionToString(int32_t ex) {
    switch (ex) {
        case Status::EX_NONE: return "EX_NONE";
        case Status::EX_SECURITY: return "EX_SECURITY";
        case Status::EX_BAD_PARCELABLE: return "EX_BAD_PARCELABLE";
        case Status::EX_ILLEGAL_ARGUMENT: return "EX_ILLEGAL_ARGUMENT";
        case Status::EX_NULL_POINTER: return "EX_NULL_POINTER";
        case Status::EX_ILLEGAL_STATE: return "EX_ILLEGAL_STATE";
        case Status::EX_NETWORK_MAIN_THREAD: return "EX_NETWORK_MAIN_THREAD";
        case Status::EX_UNSUPPORTED_OPERATION: return "EX_UNSUPPORTED_OPERATION";
        case Status::EX_SERVICE_SPECIFIC: return "EX_SERVICE_SPECIFIC";
        case Status::EX_PARCELABLE: return "EX_PARCELABLE";
        case Status::EX_HAS_REPLY_HEADER: return "EX_HAS_REPLY_HEADER";
        case Status::EX_TRANSACTION_FAILED: return "EX_TRANSACTION_FAILED";
        // A code read from a parcel may be any integer, so unlisted ones keep their number: 7
        // gives "EX_UNKNOWN(7)".
        default: return "EX_UNKNOWN(" + std::to_string(ex) + ")";
    }
}

Status Status::fromExceptionCode(int32_t exceptionCode) {
    // A transaction failure needs a non-OK error, since readFromParcel() rejects the pair with OK;
    // other exceptions carry OK.
    return Status(exceptionCode, exceptionCode == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK, "");
}

Status Status::fromExceptionCode(int32_t exceptionCode, const char* message) {
    return Status(exceptionCode, exceptionCode == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK,
                  message ? message : "");
}

Status Status::fromStatusT(status_t status) {
    Status s;
    s.setFromStatusT(status);
    return s;
}

void Status::setException(int32_t ex, const char* message) {
    mException = ex;
    mErrorCode = ex == EX_TRANSACTION_FAILED ? FAILED_TRANSACTION : OK;
    mMessage = message ? message : "";
}

// OK turns the object into a success; any other value is kept as the transaction error, and an
// earlier message is dropped.
void Status::setFromStatusT(status_t status) {
    mException = (status == OK) ? EX_NONE : EX_TRANSACTION_FAILED;
    mErrorCode = status;
    mMessage.clear();
}

std::string Status::description() const {
    if (mException == EX_NONE) return "No error";
    std::string out = "Status(" + exceptionToString(mException) + ")";
    // Only transaction failures print an error text. EX_ILLEGAL_STATE with message "busy" gives
    // "Status(EX_ILLEGAL_STATE): 'busy'".
    if (mException == EX_TRANSACTION_FAILED) {
        out += ": " + statusToString(mErrorCode);
        if (!mMessage.empty()) out += ": '" + mMessage + "'";
    } else if (!mMessage.empty()) {
        out += ": '" + mMessage + "'";
    }
    return out;
}

namespace details {

return_status& return_status::operator=(return_status&& other) noexcept {
    if (this == &other) return *this;
    // Overwriting would lose an unseen failure. The move constructor also comes through here, but
    // its fresh status is OK and passes.
    if (!mCheckedStatus && !isOkUnchecked()) {
        __android_log_assert(nullptr, "HidlStatus", "Failed HIDL return status not checked: %s",
                             description().c_str());
    }
    mStatus = std::move(other.mStatus);
    mCheckedStatus = other.mCheckedStatus;
    // The duty to check moves with the status; the source may still hold the failing code, and its
    // destructor would otherwise abort.
    other.mCheckedStatus = true;
    return *this;
}

return_status::~return_status() {
    // isOkUnchecked() reads the result without setting the flag, so a success needs no check by
    // the caller.
    if (!mCheckedStatus && !isOkUnchecked()) {
        __android_log_assert(nullptr, "HidlStatus",
                             "Failed HIDL return status not checked. Usually this happens because "
                             "of a transport error (the peer died or the call was malformed). "
                             "Error: %s",
                             description().c_str());
    }
}

void return_status::assertOk() const {
    if (!isOk()) {
        __android_log_assert(nullptr, "HidlStatus", "Attempted to retrieve value from failed HIDL call: %s",
                             description().c_str());
    }
}

// Return<T> calls this before converting to T, so a failed call ends the process rather than
// yielding the default-constructed value; withDefault() avoids that.
void return_status::onValueRetrieval() const {
    if (!isOk()) {
        __android_log_assert(nullptr, "HidlStatus", "Attempted to retrieve value from failed HIDL call: %s",
                             description().c_str());
    }
}

}  // namespace details
}  // namespace hardware
}  // namespace android
