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

// Removes the descriptor's entry only while it still holds `ours`: a function that another
// library entered since belongs to that library, and its entry must outlive our unload.
template <typename Result>
void eraseIfOurs(::android::hardware::ConcurrentMap<std::string, std::function<Result(void*)>>& map,
                 Result (*ours)(void*)) {
    const std::string key(IHwCameraResourceService::descriptor);
    const auto lock = map.lock();
    const auto it = map.findLocked(key);
    if (it == map.endLocked()) return;
    Result (*const* stored)(void*) = it->second.template target<Result (*)(void*)>();
    if (stored != nullptr && *stored == ours) map.eraseLocked(key);
}

}  // namespace

__attribute__((constructor)) static void static_constructor() {
    getBnConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBinder>(void*)>(&makeStub));
    getBsConstructorMap().set(std::string(IHwCameraResourceService::descriptor),
                              std::function<sp<IBase>(void*)>(&makeWrapper));
}

__attribute__((destructor)) static void static_destructor() {
    eraseIfOurs(getBnConstructorMap(), &makeStub);
    eraseIfOurs(getBsConstructorMap(), &makeWrapper);
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
