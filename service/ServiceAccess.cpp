// Casting, lookup by instance name, registration and registration watches of the interface.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The cast and the watch name the interface by its text; lookup uses `descriptor`.
constexpr const char kDescriptor[] =
    "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService";

// A new proxy on the remote object's binder. An object that says it is remote but has no
// binder gets no proxy: one built on nothing would fail at its first call instead.
sp<IHwCameraResourceService> proxyFor(IBase* remote) {
    const sp<::android::hardware::IBinder> binder =
        ::android::hardware::getOrCreateCachedBinder(remote);
    if (binder == nullptr) return nullptr;
    return new BpHwHwCameraResourceService(binder);
}

sp<IHwCameraResourceService> lookup(const std::string& serviceName, bool retry, bool getStub) {
    const std::string descriptorName(IHwCameraResourceService::descriptor);
    const sp<IBase> raw = ::android::hardware::details::getRawServiceInternal(
        descriptorName, serviceName, retry, getStub);
    if (raw == nullptr) return nullptr;
    if (raw->isRemote()) return proxyFor(raw.get());
    // With emitError false the cast's status is always OK, so taking its value never fails.
    return IHwCameraResourceService::castFrom(raw, false);
}

}  // namespace

Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(
    const sp<IHwCameraResourceService>& parent, bool /* emitError */) {
    return parent;
}

Return<sp<IHwCameraResourceService>> IHwCameraResourceService::castFrom(const sp<IBase>& parent,
                                                                        bool emitError) {
    if (parent == nullptr) return sp<IHwCameraResourceService>();
    const Return<bool> isCompatible =
        ::android::hardware::details::canCastInterface(parent.get(), kDescriptor, emitError);
    if (!isCompatible.isOk()) {
        if (emitError) return Status(isCompatible.status());
        return sp<IHwCameraResourceService>();
    }
    if (!static_cast<bool>(isCompatible)) return sp<IHwCameraResourceService>();
    if (parent->isRemote()) return proxyFor(parent.get());
    return sp<IHwCameraResourceService>(static_cast<IHwCameraResourceService*>(parent.get()));
}

sp<IHwCameraResourceService> IHwCameraResourceService::getService(const std::string& serviceName,
                                                                  bool getStub) {
    return lookup(serviceName, true, getStub);
}

sp<IHwCameraResourceService> IHwCameraResourceService::tryGetService(const std::string& serviceName,
                                                                     bool getStub) {
    return lookup(serviceName, false, getStub);
}

::android::status_t IHwCameraResourceService::registerAsService(const std::string& serviceName) {
    const sp<IBase> self(this);
    return ::android::hardware::details::registerAsServiceInternal(self, serviceName);
}

bool IHwCameraResourceService::registerForNotifications(
    const std::string& serviceName,
    const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
    const sp<::android::hidl::manager::V1_0::IServiceManager> sm =
        ::android::hardware::defaultServiceManager();
    if (sm == nullptr) return false;
    const Return<bool> success =
        sm->registerForNotifications(kDescriptor, serviceName, notification);
    return success.isOk() && success;
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
