// BsHwCameraResourceService: makes an implementation loaded into the caller's own process usable
// like a service. Every call is traced and forwarded on the caller's thread; notifySyspropsChanged
// runs later on the wrapper's own worker thread, behind a bounded queue.
//
// Threads: any number of threads may call at once; the wrapper holds no lock and serialises
// nothing. Lifetime: a queued one-way task holds its own reference to the implementation, so the
// implementation outlives the wrapper until every accepted task has run.
#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hidl/TaskRunner.h>
#include <utils/StrongPointer.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdint>
#include <functional>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

struct BsHwCameraResourceService : public IHwCameraResourceService,
                                   public ::android::hardware::details::HidlInstrumentor {
    // `impl` must not be null. The caller keeps its own reference.
    explicit BsHwCameraResourceService(const ::android::sp<IHwCameraResourceService> impl);
    ~BsHwCameraResourceService() override;

    // The most one-way tasks that may wait at once; a further one is refused.
    static constexpr size_t kOnewayQueueLimit = 3000;

    // Offers `fun` to the worker: an OK status once queued, EX_TRANSACTION_FAILED when the
    // queue is full. Any thread.
    ::android::hardware::Return<void> addOnewayTask(std::function<void(void)> fun);

    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    // Answered here: reconfigures the wrapper's own instrumentor; the implementation is not told.
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
        uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    // One-way: returns once queued; the implementation is called later on the worker thread and
    // whatever it returns is dropped.
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override;
    ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() override;
    ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) override;
    ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config,
                                                 jpegencode_cb _hidl_cb) override;
    ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) override;
    ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override;
    ::android::hardware::Return<int32_t> jpegCloseClient() override;

  private:
    // Declared in this order so that the runner goes before the reference it serves.
    const ::android::sp<IHwCameraResourceService> implementation;
    ::android::hardware::details::TaskRunner onewayRunner;
};

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
