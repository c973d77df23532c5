// The proxy object: construction, the base-interface methods (put to the remote through the
// platform's BpHwBase) and the client's death links.
#include <android/hidl/base/1.0/BpHwBase.h>
#include <hwbinder/ProcessState.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::wp;
using ::android::hardware::hidl_binder_death_recipient;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::BpHwBase;

BpHwHwCameraResourceService::BpHwHwCameraResourceService(const sp<IBinder>& _hidl_impl)
    : BpInterface<IHwCameraResourceService>(_hidl_impl),
      HidlInstrumentor(kInstrumentorPackage, kInstrumentorInterface) {}

Return<void> BpHwHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceChain(this, this, std::move(_hidl_cb));
}

Return<void> BpHwHwCameraResourceService::debug(const hidl_handle& fd,
                                                const hidl_vec<hidl_string>& options) {
    return BpHwBase::_hidl_debug(this, this, fd, options);
}

Return<void> BpHwHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return BpHwBase::_hidl_interfaceDescriptor(this, this, std::move(_hidl_cb));
}

Return<void> BpHwHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    return BpHwBase::_hidl_getHashChain(this, this, std::move(_hidl_cb));
}

Return<void> BpHwHwCameraResourceService::setHALInstrumentation() {
    return BpHwBase::_hidl_setHALInstrumentation(this, this);
}

Return<void> BpHwHwCameraResourceService::ping() { return BpHwBase::_hidl_ping(this, this); }

Return<void> BpHwHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return BpHwBase::_hidl_getDebugInfo(this, this, std::move(_hidl_cb));
}

Return<void> BpHwHwCameraResourceService::notifySyspropsChanged() {
    return BpHwBase::_hidl_notifySyspropsChanged(this, this);
}

Return<bool> BpHwHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient,
                                                      uint64_t cookie) {
    IBinder* const binder = remote();
    // A proxy without a binder has nothing that could die; it reports the link as refused.
    if (binder == nullptr) return false;
    // Death notices arrive on binder threads, so they must be running before the link exists.
    ::android::hardware::ProcessState::self()->startThreadPool();
    // The wrapper holds the recipient and this proxy weakly; the cookie stays with it and the
    // platform's link is made without one.
    sp<hidl_binder_death_recipient> wrapper =
        new hidl_binder_death_recipient(recipient, cookie, this);

    std::lock_guard<std::mutex> lock(deathRecipientsMutex);
    deathRecipients.push_back(wrapper);
    const status_t err = binder->linkToDeath(wrapper, nullptr /*cookie*/, 0 /*flags*/);
    // A refused link does not exist: its entry would be the first that unlinkToDeath undoes,
    // in place of a real one. Under the lock it is still the last entry.
    if (err != OK) deathRecipients.pop_back();
    return err == OK;
}

Return<bool> BpHwHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    // Identity is the object's weak-reference record, so a recipient that is already gone still
    // matches its own entries; a null recipient matches only links made with null.
    const auto* wanted = recipient != nullptr ? recipient->getWeakRefs() : nullptr;
    IBinder* const binder = remote();
    if (binder == nullptr) return false;

    std::lock_guard<std::mutex> lock(deathRecipientsMutex);
    for (auto it = deathRecipients.rbegin(); it != deathRecipients.rend(); ++it) {
        if ((*it)->getRecipient().get_refs() != wanted) continue;
        const status_t err =
            binder->unlinkToDeath(wp<IBinder::DeathRecipient>(*it), nullptr /*cookie*/, 0 /*flags*/,
                                  nullptr /*outRecipient*/);
        deathRecipients.erase(std::next(it).base());
        return err == OK;
    }
    return false;
}

void BpHwHwCameraResourceService::onLastStrongRef(const void* id) {
    {
        std::lock_guard<std::mutex> lock(deathRecipientsMutex);
        // The remote is not told: the links die with the proxy's binder reference.
        deathRecipients.clear();
    }
    ::android::hardware::BpHwRefBase::onLastStrongRef(id);
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
