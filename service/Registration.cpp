// Enters the stub and passthrough constructors into the runtime's tables while this library
// is loaded, and takes them out when it is unloaded.
#include <hidl/HidlBinderSupport.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <functional>
#include <string>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::IBase;

namespace {

// The functions capture nothing, so an entry keeps no object alive; their code lives in this
// library, which is why the entries must be gone before it is unmapped. The runtime hands
// them the object's IBase address, which is also its interface address: IBase is the
// interface's primary base.
sp<IBinder> makeStub(void* iIntf) {
    const sp<IHwCameraResourceService> impl(static_cast<IHwCameraResourceService*>(iIntf));
    return new BnHwHwCameraResourceService(impl);
}

sp<IBase> makeWrapper(void* iIntf) {
    const sp<IHwCameraResourceService> impl(static_cast<IHwCameraResourceService*>(iIntf));
    return new BsHwCameraResourceService(impl);
}

}  // namespace

__attribute__((constructor)) static void static_constructor() {
    getBnConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBinder>(void*)>(&makeStub));
    getBsConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBase>(void*)>(&makeWrapper));
}

// Removes by key alone, whoever entered the function there: once this library is gone the
// runtime must not look for our classes under the descriptor. The key is made before each
// table's lock is taken, and the tables are locked one after the other.
__attribute__((destructor)) static void static_destructor() {
    {
        const std::string key(IHwCameraResourceService::descriptor);
        getBnConstructorMap().erase(key);
    }
    {
        const std::string key(IHwCameraResourceService::descriptor);
        getBsConstructorMap().erase(key);
    }
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
