// BnHwBase: serves the base-interface codes of any stub by calling the implementation it keeps.
#define LOG_TAG "android.hidl.base@1.0::BnHwBase"

#include <android/hidl/base/1.0/BaseCodes.h>
#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/HidlBinderSupport.h>
#include <log/log.h>

#include "BaseWire.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::hidl_handle;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::writeToParcel;
using TransactCallback = ::android::hardware::IBinder::TransactCallback;

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl)
    : BnHwBase(_hidl_impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl, const std::string& HidlInstrumentor_package,
                   const std::string& HidlInstrumentor_interface)
    : ::android::hardware::details::HidlInstrumentor(HidlInstrumentor_package,
                                                     HidlInstrumentor_interface),
      _hidl_mImpl(_hidl_impl) {}

BnHwBase::~BnHwBase() = default;

namespace {

// A DEAD_OBJECT that the implementation hands on names the death of some other process it
// called, not this one's: sent as it is, the client would take this live service for dead.
Status replyStatusOf(const Status& failure) {
    if (failure.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
        failure.transactionError() == DEAD_OBJECT) {
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED,
                                         failure.exceptionMessage().c_str());
    }
    return failure;
}

// The reply of one call. Values handed to a result callback live only for that callback, so
// the reply is written and sent from inside it, while the parcel can still refer to them.
struct Reply {
    Parcel* parcel;
    const TransactCallback* send;
    const char* method;
    int callbacks = 0;
    status_t status = OK;

    void sendWritten() {
        if (*send) (*send)(*parcel);
    }
    // Status first, then the results that `writeResults` appends; sent when all is written.
    template <typename WriteResults>
    void answer(WriteResults writeResults) {
        // The implementation's own bug: one call, one answer.
        if (callbacks++ > 0)
            LOG_ALWAYS_FATAL("%s: the result callback was called more than once", method);
        status = writeToParcel(Status::ok(), parcel);
        if (status == OK) status = writeResults();
        if (status == OK) sendWritten();
    }
    // After the implementation returned: a failure it reports without having answered is the reply.
    status_t finish(const ::android::hardware::details::return_status& ret, bool needsCallback) {
        if (!ret.isOk()) {
            if (callbacks > 0) return status;
            status = writeToParcel(replyStatusOf(ret.status()), parcel);
            if (status == OK) sendWritten();
            return status;
        }
        if (needsCallback && callbacks == 0) {
            LOG_ALWAYS_FATAL("%s: the implementation returned without calling its result callback",
                             method);
        }
        if (!needsCallback) answer([] { return OK; });
        return status;
    }
};

}  // namespace

::android::status_t BnHwBase::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                         Parcel* _hidl_reply, uint32_t _hidl_flags,
                                         TransactCallback _hidl_cb) {
    const char* method = nullptr;
    switch (_hidl_code) {
        case kInterfaceChainTransaction:
            method = "interfaceChain";
            break;
        case kDebugTransaction:
            method = "debug";
            break;
        case kInterfaceDescriptorTransaction:
            method = "interfaceDescriptor";
            break;
        case kGetHashChainTransaction:
            method = "getHashChain";
            break;
        case kSetHALInstrumentationTransaction:
            method = "setHALInstrumentation";
            break;
        case kPingTransaction:
            method = "ping";
            break;
        case kGetDebugInfoTransaction:
            method = "getDebugInfo";
            break;
        case kNotifySyspropsChangedTransaction:
            method = "notifySyspropsChanged";
            break;
        default:
            return UNKNOWN_TRANSACTION;
    }
    if (!_hidl_data.enforceInterface(IBase::descriptor)) return BAD_TYPE;
    if (_hidl_mImpl == nullptr) return DEAD_OBJECT;

    Reply reply{_hidl_reply, &_hidl_cb, method};
    switch (_hidl_code) {
        case kInterfaceChainTransaction: {
            Return<void> ret = _hidl_mImpl->interfaceChain([&reply](const wire::StringVec& chain) {
                reply.answer([&] { return wire::writeStringVec(reply.parcel, chain); });
            });
            return reply.finish(ret, true);
        }
        case kDebugTransaction: {
            const native_handle_t* fd = nullptr;
            status_t status = _hidl_data.readNullableNativeHandleNoDup(&fd);
            const wire::StringVec* options = nullptr;
            if (status == OK) status = wire::readStringVec(_hidl_data, &options);
            if (status != OK) return status;
            // Refers to the request's handle; the request parcel owns (and closes) what it
            // received.
            hidl_handle handle(fd);
            return reply.finish(_hidl_mImpl->debug(handle, *options), false);
        }
        case kInterfaceDescriptorTransaction: {
            Return<void> ret = _hidl_mImpl->interfaceDescriptor(
                [&reply](const ::android::hardware::hidl_string& d) {
                    reply.answer([&] { return wire::writeString(reply.parcel, d); });
                });
            return reply.finish(ret, true);
        }
        case kGetHashChainTransaction: {
            Return<void> ret = _hidl_mImpl->getHashChain([&reply](const wire::HashChain& chain) {
                reply.answer([&] { return wire::writeHashChain(reply.parcel, chain); });
            });
            return reply.finish(ret, true);
        }
        case kSetHALInstrumentationTransaction:
            return reply.finish(_hidl_mImpl->setHALInstrumentation(), false);
        case kPingTransaction:
            return reply.finish(_hidl_mImpl->ping(), false);
        case kGetDebugInfoTransaction: {
            // The implementation's own answer. Across processes its address is zeroed: no
            // address leaves the process.
            const bool remote = _hidl_data.isReceived();
            Return<void> ret = _hidl_mImpl->getDebugInfo([&reply, remote](const DebugInfo& info) {
                DebugInfo sent = info;
                if (remote) sent.ptr = 0;
                reply.answer([&] { return wire::writeDebugInfo(reply.parcel, sent); });
            });
            return reply.finish(ret, true);
        }
        case kNotifySyspropsChangedTransaction: {
            // Sent one-way: that caller waits for nothing, so nothing is written. A caller that
            // sent it two-way still gets a status to read.
            Return<void> ret = _hidl_mImpl->notifySyspropsChanged();
            if ((_hidl_flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0) {
                ret.isOk();  // nobody to tell of a failure
                return OK;
            }
            return reply.finish(ret, false);
        }
        default:
            return UNKNOWN_TRANSACTION;
    }
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
