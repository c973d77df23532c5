// The method table read back for tools: names by code, and parcels decoded the way the stub
// and the proxy read them.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <hidl/HidlBinderSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/MethodTable.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TransactionCodes.h>

#include <cinttypes>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
namespace base = ::android::hidl::base::V1_0;
namespace codes = transaction_codes;

namespace {

// Callers put this text where the value would have stood, so a failed read still yields a finished
// description instead of an error that the tool must handle.
std::string unreadable(status_t err) {
    return "(unreadable: " + ::android::statusToString(err) + ")";
}

// Reads a record argument in the two steps it travels in: first the buffer holding the record's
// bytes, then the handles embedded in that buffer. The record is viewed in place through the
// pointer the parcel hands out, not copied, so the parcel must outlive its use here.
template <typename Record>
std::string describeRecord(const char* name, const Parcel& data) {
    size_t parent = 0;
    const void* bytes = nullptr;
    // `parent` receives the handle of this buffer, which the embedded reads need to name the
    // buffer their handles lie in. The size asked for is 56 bytes for HwJpegEncoderConfig and 72
    // for HwCopybitParam.
    status_t err = data.readBuffer(sizeof(Record), &parent, &bytes);
    if (err != OK) return unreadable(err);
    const auto& record = *static_cast<const Record*>(bytes);
    // The offset is 0 because the record starts its buffer. This must succeed before toString
    // runs, since toString prints both handles.
    err = readEmbeddedFromParcel(record, data, parent, 0);
    if (err != OK) return unreadable(err);
    return std::string("(") + name + " = " + toString(record) + ")";
}

// T is deduced from the reader passed in, so `&Parcel::readInt32` makes `v` an int32_t. Each call
// moves the parcel's read position, so calls must follow the order in which the values were
// written.
template <typename T>
std::string value(const Parcel& p, status_t (Parcel::*read)(T*) const) {
    T v{};
    const status_t err = (p.*read)(&v);
    if (err != OK) return unreadable(err);
    // std::to_string would promote a bool to int and print 1 or 0.
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    return std::to_string(v);
}

}  // namespace

// The names are string literals, so the caller must not free them, and it must test for null
// before building a std::string from the result.
const char* methodName(uint32_t code) {
    switch (code) {
        case codes::kIsCopybitSupportedOutFormat:
            return "isCopybitSupportedOutFormat";
        case codes::kGetCopybitDefaultOutFormat:
            return "getCopybitDefaultOutFormat";
        case codes::kGetCopybitOutUsage:
            return "getCopybitOutUsage";
        case codes::kJpegencode:
            return "jpegencode";
        case codes::kCopybit:
            return "copybit";
        case codes::kJpegOpenClient:
            return "jpegOpenClient";
        case codes::kJpegCloseClient:
            return "jpegCloseClient";
        case base::kInterfaceChainTransaction:
            return "interfaceChain";
        case base::kDebugTransaction:
            return "debug";
        case base::kInterfaceDescriptorTransaction:
            return "interfaceDescriptor";
        case base::kGetHashChainTransaction:
            return "getHashChain";
        case base::kSetHALInstrumentationTransaction:
            return "setHALInstrumentation";
        case base::kPingTransaction:
            return "ping";
        case base::kGetDebugInfoTransaction:
            return "getDebugInfo";
        case base::kNotifySyspropsChangedTransaction:
            return "notifySyspropsChanged";
        default:
            return nullptr;
    }
}

std::string describeRequest(uint32_t code, const Parcel& data) {
    const char* token = nullptr;
    // The token lies ahead of the arguments, so it has to be consumed first; otherwise the first
    // argument would be read from the token's bytes.
    if (data.readCString(&token) != OK || token == nullptr) return "(no interface token)";
    switch (code) {
        case codes::kIsCopybitSupportedOutFormat:
            return "(outFormat = " + value(data, &Parcel::readInt32) + ")";
        case codes::kGetCopybitOutUsage:
            return "(value = " + value(data, &Parcel::readUint32) + ")";
        case codes::kJpegOpenClient: {
            // The first value gets a statement of its own because the operands of `+` have no
            // fixed evaluation order. In a single expression, arguments 3 and 9 could come out as
            // value1 = 9, value2 = 3.
            const std::string v1 = value(data, &Parcel::readUint32);
            return "(value1 = " + v1 + ", value2 = " + value(data, &Parcel::readUint32) + ")";
        }
        case codes::kJpegencode:
            return describeRecord<HwJpegEncoderConfig>("config", data);
        case codes::kCopybit:
            return describeRecord<HwCopybitParam>("param", data);
        // Methods without arguments end here, but so do unknown codes and base methods such as
        // debug, whose arguments are left unread.
        default:
            return "()";
    }
}

std::string describeReply(uint32_t code, const Parcel& reply) {
    Status status;
    // An error here means that no status could be read from the parcel. A status that was read but
    // reports a failure is described below, and no results are read after it.
    if (status_t err = ::android::hardware::readFromParcel(&status, reply); err != OK)
        return unreadable(err);
    if (!status.isOk()) return status.description();
    switch (code) {
        case codes::kIsCopybitSupportedOutFormat:
            return "OK, " + value(reply, &Parcel::readBool);
        case codes::kGetCopybitDefaultOutFormat:
        case codes::kGetCopybitOutUsage:
        case codes::kCopybit:
        case codes::kJpegOpenClient:
        case codes::kJpegCloseClient:
            return "OK, " + value(reply, &Parcel::readInt32);
        case codes::kJpegencode: {
            // Read in its own statement for the same reason as value1 in describeRequest: the size
            // precedes the result in the reply.
            const std::string size = value(reply, &Parcel::readUint64);
            return "OK, encodedSize = " + size + ", result = " + value(reply, &Parcel::readInt32);
        }
        default:
            return "OK";
    }
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
