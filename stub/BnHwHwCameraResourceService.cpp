// The stub object: construction and destruction (with its gBnMap entry), transaction
// dispatch by code with the one status conversion, and the stub's own ping and debug info.
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TransactionCodes.h>

#include <cstdint>

#include "HandlerStatus.h"

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::sp;
using ::android::status_t;
using ::android::UNEXPECTED_NULL;
using ::android::wp;
using ::android::hardware::BHwBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;

BnHwHwCameraResourceService::BnHwHwCameraResourceService(
    const sp<IHwCameraResourceService>& _hidl_impl)
    : BnHwBase(sp<IBase>(_hidl_impl), kInstrumentorPackage, kInstrumentorInterface),
      implementation(_hidl_impl) {
    const auto prio = ::android::hardware::details::getMinSchedulerPolicy(sp<IBase>(_hidl_impl));
    mSchedPolicy = prio.sched_policy;
    mSchedPriority = prio.sched_priority;
    setRequestingSid(::android::hardware::details::getRequestingSid(sp<IBase>(_hidl_impl)));
}

BnHwHwCameraResourceService::~BnHwHwCameraResourceService() {
    // One step under the map's lock: a stub that the runtime has meanwhile entered for the
    // same implementation keeps its entry.
    ::android::hardware::gBnMap.eraseIfEqual(implementation.get(), wp<BHwBinder>(this));
}

status_t BnHwHwCameraResourceService::onTransact(uint32_t _hidl_code, const Parcel& _hidl_data,
                                                 Parcel* _hidl_reply, uint32_t _hidl_flags,
                                                 TransactCallback _hidl_cb) {
    status_t err;
    // The flags are not looked at for the interface's own codes: a one-way request is served
    // like any other.
    switch (_hidl_code) {
        case transaction_codes::kIsCopybitSupportedOutFormat:
            err = _hidl_isCopybitSupportedOutFormat(this, _hidl_data, _hidl_reply,
                                                    std::move(_hidl_cb));
            break;
        case transaction_codes::kGetCopybitDefaultOutFormat:
            err = _hidl_getCopybitDefaultOutFormat(this, _hidl_data, _hidl_reply,
                                                   std::move(_hidl_cb));
            break;
        case transaction_codes::kGetCopybitOutUsage:
            err = _hidl_getCopybitOutUsage(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
            break;
        case transaction_codes::kJpegencode:
            err = _hidl_jpegencode(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
            break;
        case transaction_codes::kCopybit:
            err = _hidl_copybit(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
            break;
        case transaction_codes::kJpegOpenClient:
            err = _hidl_jpegOpenClient(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
            break;
        case transaction_codes::kJpegCloseClient:
            err = _hidl_jpegCloseClient(this, _hidl_data, _hidl_reply, std::move(_hidl_cb));
            break;
        default:
            return BnHwBase::onTransact(_hidl_code, _hidl_data, _hidl_reply, _hidl_flags,
                                        std::move(_hidl_cb));
    }
    return stub_detail::finishHandlerStatus(err, _hidl_reply);
}

namespace stub_detail {

status_t finishHandlerStatus(status_t handlerStatus, Parcel* reply) {
    if (handlerStatus != UNEXPECTED_NULL) return handlerStatus;
    // Returned without a reply sent: the platform sends the parcel as written, and the client
    // sees the null-pointer exception.
    return ::android::hardware::writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER),
                                              reply);
}

}  // namespace stub_detail

Return<void> BnHwHwCameraResourceService::ping() { return Void(); }

Return<void> BnHwHwCameraResourceService::getDebugInfo(
    std::function<void(const DebugInfo&)> _hidl_cb) {
    DebugInfo info;
    info.pid = ::android::hardware::getPidIfSharable();
    info.ptr = ::android::hardware::debuggable()
                   ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this))
                   : 0;
    info.arch = DebugInfo::Architecture::IS_64BIT;
    _hidl_cb(info);
    return Void();
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
