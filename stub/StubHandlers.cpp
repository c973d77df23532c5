// The stub's request handlers: each checks the token, reads its arguments from the request,
// calls the implementation and sends the reply through the reply callback.
#include <cutils/trace.h>
#include <hidl/HidlBinderSupport.h>
#include <log/log.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TraceNames.h>

#include <cstdio>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::IBase;

namespace {

constexpr char kLogTag[] = "vendor.velto.hardware.camera.camResource@1.0::HwCameraResourceService";

using trace_names::halTraceEnabled;

// The stub serves nothing but this interface, so its base's implementation needs no check.
inline IHwCameraResourceService* asService(const sp<IBase>& base) {
    return static_cast<IHwCameraResourceService*>(base.get());
}

// Sends the reply; the platform always hands a callable callback, and without one the reply
// parcel as written still goes back once we return OK.
inline void sendReply(IBinder::TransactCallback& replyCb, Parcel& reply) {
    if (replyCb) replyCb(reply);
}

// An implementation's failure as its reply. A DEAD_OBJECT it hands on names the death of some
// other process it called, not this one's: sent as it is, its client would take this live
// service for dead.
Status replyStatusOf(const Status& failure) {
    if (failure.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
        failure.transactionError() == ::android::DEAD_OBJECT) {
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED,
                                         failure.exceptionMessage().c_str());
    }
    return failure;
}

// The rest of every handler but jpegencode, once its arguments are read: the traced call,
// then an OK status and the result, then the reply. A failed result write sends nothing.
template <typename T, typename Call>
status_t callAndReply(BnHwBase* self, Parcel* reply, IBinder::TransactCallback& replyCb,
                      const char* traceName, Call call, status_t (Parcel::*writeResult)(T)) {
    if (halTraceEnabled()) atrace_begin_body(traceName);
    T result{};
    Status failure;
    {
        sp<IBase> base = self->getImpl();
        Return<T> ret = call(*asService(base));
        // Taking the value of a failed Return would end the whole service for one bad call.
        if (ret.isOk()) {
            result = ret;
        } else {
            failure = ret.status();
        }
    }
    status_t err;
    if (failure.isOk()) {
        (void)::android::hardware::writeToParcel(Status::ok(), reply);
        err = (reply->*writeResult)(result);
    } else {
        // The implementation's failure is the reply, as the base stub sends it.
        err = ::android::hardware::writeToParcel(replyStatusOf(failure), reply);
    }
    if (halTraceEnabled()) atrace_end_body();
    if (err != OK) return err;
    sendReply(replyCb, *reply);
    return OK;
}

}  // namespace

status_t BnHwHwCameraResourceService::_hidl_isCopybitSupportedOutFormat(BnHwBase* _hidl_this,
                                                                        const Parcel& _hidl_data,
                                                                        Parcel* _hidl_reply,
                                                                        TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    int32_t outFormat = 0;
    const status_t err = _hidl_data.readInt32(&outFormat);
    if (err != OK) return err;
    return callAndReply<bool>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kIsCopybitSupportedOutFormatServer,
        [&](IHwCameraResourceService& impl) { return impl.isCopybitSupportedOutFormat(outFormat); },
        &Parcel::writeBool);
}

status_t BnHwHwCameraResourceService::_hidl_getCopybitDefaultOutFormat(BnHwBase* _hidl_this,
                                                                       const Parcel& _hidl_data,
                                                                       Parcel* _hidl_reply,
                                                                       TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    return callAndReply<int32_t>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kGetCopybitDefaultOutFormatServer,
        [](IHwCameraResourceService& impl) { return impl.getCopybitDefaultOutFormat(); },
        &Parcel::writeInt32);
}

status_t BnHwHwCameraResourceService::_hidl_getCopybitOutUsage(BnHwBase* _hidl_this,
                                                               const Parcel& _hidl_data,
                                                               Parcel* _hidl_reply,
                                                               TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    uint32_t value = 0;
    const status_t err = _hidl_data.readUint32(&value);
    if (err != OK) return err;
    return callAndReply<int32_t>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kGetCopybitOutUsageServer,
        [&](IHwCameraResourceService& impl) { return impl.getCopybitOutUsage(value); },
        &Parcel::writeInt32);
}

status_t BnHwHwCameraResourceService::_hidl_copybit(BnHwBase* _hidl_this, const Parcel& _hidl_data,
                                                    Parcel* _hidl_reply,
                                                    TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    size_t parentHandle = 0;
    const void* image = nullptr;
    // The parcel vouches that `image` is a whole record of exactly this size.
    status_t err = _hidl_data.readBuffer(sizeof(HwCopybitParam), &parentHandle, &image);
    if (err != OK) return err;
    const auto& param = *static_cast<const HwCopybitParam*>(image);
    err = readEmbeddedFromParcel(param, _hidl_data, parentHandle, 0 /*parentOffset*/);
    if (err != OK) return err;
    return callAndReply<int32_t>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kCopybitServer,
        [&](IHwCameraResourceService& impl) { return impl.copybit(param); }, &Parcel::writeInt32);
}

status_t BnHwHwCameraResourceService::_hidl_jpegOpenClient(BnHwBase* _hidl_this,
                                                           const Parcel& _hidl_data,
                                                           Parcel* _hidl_reply,
                                                           TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    status_t err = _hidl_data.readUint32(&value1);
    if (err != OK) return err;
    err = _hidl_data.readUint32(&value2);
    if (err != OK) return err;
    return callAndReply<int32_t>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kJpegOpenClientServer,
        [&](IHwCameraResourceService& impl) { return impl.jpegOpenClient(value1, value2); },
        &Parcel::writeInt32);
}

status_t BnHwHwCameraResourceService::_hidl_jpegCloseClient(BnHwBase* _hidl_this,
                                                            const Parcel& _hidl_data,
                                                            Parcel* _hidl_reply,
                                                            TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    return callAndReply<int32_t>(
        _hidl_this, _hidl_reply, _hidl_cb, trace_names::kJpegCloseClientServer,
        [](IHwCameraResourceService& impl) { return impl.jpegCloseClient(); }, &Parcel::writeInt32);
}

namespace {

// What jpegencode's result callback works on: locals of the handler. The callback captures one
// pointer to this, so it fits std::function's small buffer and allocates nothing.
struct JpegencodeResultContext {
    bool& called;
    Parcel& reply;
    status_t& status;
    IBinder::TransactCallback& replyCb;
};

}  // namespace

status_t BnHwHwCameraResourceService::_hidl_jpegencode(BnHwBase* _hidl_this,
                                                       const Parcel& _hidl_data,
                                                       Parcel* _hidl_reply,
                                                       TransactCallback _hidl_cb) {
    if (!_hidl_data.enforceInterface(IHwCameraResourceService::descriptor)) return BAD_TYPE;
    size_t parentHandle = 0;
    const void* image = nullptr;
    status_t status = _hidl_data.readBuffer(sizeof(HwJpegEncoderConfig), &parentHandle, &image);
    if (status != OK) return status;
    const auto& config = *static_cast<const HwJpegEncoderConfig*>(image);
    status = readEmbeddedFromParcel(config, _hidl_data, parentHandle, 0 /*parentOffset*/);
    if (status != OK) return status;

    if (halTraceEnabled()) atrace_begin_body(trace_names::kJpegencodeServer);
    bool called = false;
    JpegencodeResultContext context{called, *_hidl_reply, status, _hidl_cb};
    sp<IBase> base = _hidl_this->getImpl();
    // The reply goes out from inside the implementation's call, when it hands over its results;
    // the callback is a temporary, gone when jpegencode returns.
    Return<void> ret = asService(base)->jpegencode(
        config,
        IHwCameraResourceService::jpegencode_cb([ctx = &context](uint64_t encoded, int32_t result) {
            if (ctx->called) {
                __android_log_assert(
                    nullptr, kLogTag,
                    "jpegencode: _hidl_cb called a second time, but must be called once.");
            }
            ctx->called = true;
            (void)::android::hardware::writeToParcel(Status::ok(), &ctx->reply);
            ctx->status = ctx->reply.writeUint64(encoded);
            if (ctx->status == OK) ctx->status = ctx->reply.writeInt32(result);
            if (halTraceEnabled()) atrace_end_body();
            if (ctx->status != OK) return;
            sendReply(ctx->replyCb, ctx->reply);
        }));
    base.clear();
    if (!ret.isOk()) {
        if (called) {
            // The reply went out with the callback; the client cannot be told any more.
            __android_log_print(ANDROID_LOG_WARN, kLogTag, "jpegencode: failure after its reply, dropped: %s",
                                ret.description().c_str());
            return status;
        }
        // Failed before answering: the failure is the reply, as the base stub sends it.
        status = ::android::hardware::writeToParcel(replyStatusOf(ret.status()), _hidl_reply);
        if (halTraceEnabled()) atrace_end_body();
        if (status == OK) sendReply(_hidl_cb, *_hidl_reply);
        return status;
    }
    if (!called) {
        __android_log_assert(nullptr, kLogTag,
                             "jpegencode: _hidl_cb not called, but must be called once.");
    }
    return status;
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
