// The proxy's marshallers: each interface method as one two-way transaction whose request and
// reply parcels, status and result all live on the calling thread's stack.
#include <cutils/trace.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TraceNames.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TransactionCodes.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;

namespace {

using namespace transaction_codes;
using trace_names::halTraceEnabled;

// Sends `data` as a two-way call; the binder reference and the handler are released before
// the reply is looked at.
status_t transactTwoWay(IInterface* self, uint32_t code, const Parcel& data, Parcel* reply,
                        IBinder::TransactCallback handler) {
    sp<IBinder> binder = IInterface::asBinder(self);
    // A proxy made by hand on a null binder has no remote to reach: a failed call, not a crash.
    if (binder == nullptr) return ::android::DEAD_OBJECT;
    const status_t err = binder->transact(code, data, reply, 0 /*flags*/, std::move(handler));
    return err;
}

// Steps common to the six methods with one result: `writeArgs(Parcel&)` appends the arguments
// after the token, `readResult(const Parcel&, T*)` reads the result after the status.
template <typename T, typename WriteArgs, typename ReadResult>
Return<T> callWithResult(IInterface* self, uint32_t code, WriteArgs writeArgs,
                         ReadResult readResult) {
    Parcel data;
    Parcel reply;
    Status status;
    T result{};

    status_t err = data.writeInterfaceToken(IHwCameraResourceService::descriptor);
    if (err == OK) err = writeArgs(data);
    if (err == OK) err = transactTwoWay(self, code, data, &reply, nullptr);
    if (err == OK) err = ::android::hardware::readFromParcel(&status, reply);
    if (err == OK) {
        // A remote exception reaches the caller as sent; the result is not read.
        if (!status.isOk()) return Return<T>(status);
        err = readResult(reply, &result);
        if (err == OK) return Return<T>(result);
    }
    status.setFromStatusT(err);
    return Return<T>(status);
}

// The trace section is ended only if the tag is on at the end, tested anew, after both
// parcels are gone.
template <typename T, typename Body>
Return<T> traced(const char* name, Body body) {
    if (halTraceEnabled()) atrace_begin_body(name);
    Return<T> result = body();
    if (halTraceEnabled()) atrace_end_body();
    return result;
}

status_t noArgs(Parcel& /*data*/) { return OK; }
status_t readInt32Result(const Parcel& reply, int32_t* out) { return reply.readInt32(out); }

}  // namespace

Return<bool> BpHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/, int32_t outFormat) {
    return traced<bool>(trace_names::kIsCopybitSupportedOutFormatClient, [&] {
        return callWithResult<bool>(
            _hidl_this, kIsCopybitSupportedOutFormat,
            [&](Parcel& data) { return data.writeInt32(outFormat); },
            [](const Parcel& reply, bool* out) { return reply.readBool(out); });
    });
}

Return<int32_t> BpHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/) {
    return traced<int32_t>(trace_names::kGetCopybitDefaultOutFormatClient, [&] {
        return callWithResult<int32_t>(_hidl_this, kGetCopybitDefaultOutFormat, noArgs,
                                       readInt32Result);
    });
}

Return<int32_t> BpHwHwCameraResourceService::_hidl_getCopybitOutUsage(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/, uint32_t value) {
    return traced<int32_t>(trace_names::kGetCopybitOutUsageClient, [&] {
        return callWithResult<int32_t>(
            _hidl_this, kGetCopybitOutUsage,
            [&](Parcel& data) { return data.writeUint32(value); }, readInt32Result);
    });
}

Return<int32_t> BpHwHwCameraResourceService::_hidl_copybit(IInterface* _hidl_this,
                                                           HidlInstrumentor* /*instrumentor*/,
                                                           const HwCopybitParam& param) {
    return traced<int32_t>(trace_names::kCopybitClient, [&] {
        return callWithResult<int32_t>(
            _hidl_this, kCopybit,
            [&](Parcel& data) {
                size_t parentHandle = 0;
                const status_t err = data.writeBuffer(&param, sizeof(param), &parentHandle);
                if (err != OK) return err;
                return writeEmbeddedToParcel(param, &data, parentHandle, 0 /*parentOffset*/);
            },
            readInt32Result);
    });
}

Return<int32_t> BpHwHwCameraResourceService::_hidl_jpegOpenClient(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/, uint32_t value1, uint32_t value2) {
    return traced<int32_t>(trace_names::kJpegOpenClientClient, [&] {
        return callWithResult<int32_t>(
            _hidl_this, kJpegOpenClient,
            [&](Parcel& data) {
                const status_t err = data.writeUint32(value1);
                if (err != OK) return err;
                return data.writeUint32(value2);
            },
            readInt32Result);
    });
}

Return<int32_t> BpHwHwCameraResourceService::_hidl_jpegCloseClient(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/) {
    return traced<int32_t>(trace_names::kJpegCloseClientClient, [&] {
        return callWithResult<int32_t>(_hidl_this, kJpegCloseClient, noArgs, readInt32Result);
    });
}

namespace {

// What jpegencode's reply handler works on. The handler captures one pointer to this, so it
// fits std::function's small buffer and the call allocates nothing for it.
struct JpegencodeReplyContext {
    status_t& callError;
    Status& status;
    std::function<void(uint64_t, int32_t)>& callback;
};

Return<void> callJpegencode(IInterface* self, const HwJpegEncoderConfig& config,
                            std::function<void(uint64_t, int32_t)>& callback) {
    Parcel data;
    Parcel reply;
    Status status;

    status_t callError = data.writeInterfaceToken(IHwCameraResourceService::descriptor);
    size_t parentHandle = 0;
    if (callError == OK) callError = data.writeBuffer(&config, sizeof(config), &parentHandle);
    if (callError == OK)
        callError = writeEmbeddedToParcel(config, &data, parentHandle, 0 /*parentOffset*/);
    if (callError == OK) {
        JpegencodeReplyContext context{callError, status, callback};
        const status_t transactError = transactTwoWay(
            self, kJpegencode, data, &reply, [ctx = &context](Parcel& replyParcel) {
                ctx->callError = ::android::hardware::readFromParcel(&ctx->status, replyParcel);
                if (ctx->callError != OK || !ctx->status.isOk()) return;
                uint64_t encoded = 0;
                int32_t result = 0;
                ctx->callError = replyParcel.readUint64(&encoded);
                if (ctx->callError != OK) return;
                ctx->callError = replyParcel.readInt32(&result);
                if (ctx->callError != OK) return;
                // An empty callback would throw out of the transaction; its results are dropped.
                if (ctx->callback) ctx->callback(encoded, result);
            });
        if (transactError != OK) callError = transactError;
    }
    if (callError == OK) {
        // A remote exception as sent, or OK.
        return Return<void>(status);
    }
    status.setFromStatusT(callError);
    return Return<void>(status);
}

}  // namespace

Return<void> BpHwHwCameraResourceService::_hidl_jpegencode(
    IInterface* _hidl_this, HidlInstrumentor* /*instrumentor*/, const HwJpegEncoderConfig& config,
    std::function<void(uint64_t, int32_t)> _hidl_cb) {
    return traced<void>(trace_names::kJpegencodeClient,
                        [&] { return callJpegencode(_hidl_this, config, _hidl_cb); });
}

Return<bool> BpHwHwCameraResourceService::isCopybitSupportedOutFormat(int32_t outFormat) {
    return _hidl_isCopybitSupportedOutFormat(this, this, outFormat);
}

Return<int32_t> BpHwHwCameraResourceService::getCopybitDefaultOutFormat() {
    return _hidl_getCopybitDefaultOutFormat(this, this);
}

Return<int32_t> BpHwHwCameraResourceService::getCopybitOutUsage(uint32_t value) {
    return _hidl_getCopybitOutUsage(this, this, value);
}

Return<void> BpHwHwCameraResourceService::jpegencode(const HwJpegEncoderConfig& config,
                                                     jpegencode_cb _hidl_cb) {
    return _hidl_jpegencode(this, this, config, std::move(_hidl_cb));
}

Return<int32_t> BpHwHwCameraResourceService::copybit(const HwCopybitParam& param) {
    return _hidl_copybit(this, this, param);
}

Return<int32_t> BpHwHwCameraResourceService::jpegOpenClient(uint32_t value1, uint32_t value2) {
    return _hidl_jpegOpenClient(this, this, value1, value2);
}

Return<int32_t> BpHwHwCameraResourceService::jpegCloseClient() {
    return _hidl_jpegCloseClient(this, this);
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
