// IHwCameraResourceService: the camera resource service's interface, identity and defaults.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <vendor/velto/hardware/camera/camResource/1.0/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

// The instrumentation identity that the proxy, the stub and the passthrough wrapper share.
inline constexpr char kInstrumentorPackage[] = "vendor.velto.hardware.camera.camResource@1.0";
// The wrapper's constructor hands this and the package name to HidlInstrumentor as two separate
// strings.
inline constexpr char kInstrumentorInterface[] = "IHwCameraResourceService";

// The seven camera methods are pure virtual, so an implementation must supply each of them, while
// the base-interface methods are plain overrides that it may inherit. Callers hold either a proxy,
// the passthrough wrapper or an implementation through this one type, and each method wraps its
// result in Return so that a transport failure can be told from a result value.
struct IHwCameraResourceService : public ::android::hidl::base::V1_0::IBase {
    using Pure = IHwCameraResourceService;

    // "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService"
    static const char* descriptor;

    // The answer for an object in the caller's own process; a proxy to another process has to
    // override it.
    bool isRemote() const override { return false; }
    ~IHwCameraResourceService() override {}

    // Codes 1 to 7, in this order.
    virtual ::android::hardware::Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) = 0;
    virtual ::android::hardware::Return<int32_t> getCopybitDefaultOutFormat() = 0;
    // The argument is unsigned but the result is signed; describeRequest and describeReply read
    // them with matching types.
    virtual ::android::hardware::Return<int32_t> getCopybitOutUsage(uint32_t value) = 0;
    // Called exactly once, synchronously, before jpegencode returns.
    using jpegencode_cb = std::function<void(uint64_t encodedSize, int32_t result)>;
    // Two results do not fit one Return value, so they go through the callback and Return<void>
    // carries only the call's status. In a reply the size comes before the result.
    virtual ::android::hardware::Return<void> jpegencode(const HwJpegEncoderConfig& config,
                                                         jpegencode_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<int32_t> copybit(const HwCopybitParam& param) = 0;
    // Both arguments have the same type, so swapping them compiles without complaint; on the wire
    // value1 comes first.
    virtual ::android::hardware::Return<int32_t> jpegOpenClient(uint32_t value1,
                                                                uint32_t value2) = 0;
    virtual ::android::hardware::Return<int32_t> jpegCloseClient() = 0;

    using interfaceChain_cb = ::android::hidl::base::V1_0::IBase::interfaceChain_cb;
    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override;
    using interfaceDescriptor_cb = ::android::hidl::base::V1_0::IBase::interfaceDescriptor_cb;
    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;
    using getHashChain_cb = ::android::hidl::base::V1_0::IBase::getHashChain_cb;
    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;
    ::android::hardware::Return<void> setHALInstrumentation() override;
    ::android::hardware::Return<bool> linkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient,
        uint64_t cookie) override;
    ::android::hardware::Return<void> ping() override;
    using getDebugInfo_cb = ::android::hidl::base::V1_0::IBase::getDebugInfo_cb;
    ::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override;
    ::android::hardware::Return<void> notifySyspropsChanged() override;
    ::android::hardware::Return<bool> unlinkToDeath(
        const ::android::sp<::android::hardware::hidl_death_recipient>& recipient) override;

    // Overload resolution picks this one when the pointer already has this interface's type.
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
        const ::android::sp<IHwCameraResourceService>& parent, bool emitError = false);
    // For an object known only as IBase. The Return can hold a failure instead of a pointer, so
    // check it before taking the pointer, and check the pointer for null.
    static ::android::hardware::Return<::android::sp<IHwCameraResourceService>> castFrom(
        const ::android::sp<::android::hidl::base::V1_0::IBase>& parent, bool emitError = false);

    // Unlike getService, this does not wait for the service to appear; the result is null when it
    // is not available.
    static ::android::sp<IHwCameraResourceService> tryGetService(
        const std::string& serviceName = "default", bool getStub = false);
    // Needed because a string literal converts to bool more readily than to std::string. Without
    // this overload, tryGetService("x") would pick the bool one and look up "default" with getStub
    // set to true.
    static ::android::sp<IHwCameraResourceService> tryGetService(const char serviceName[],
                                                                 bool getStub = false) {
        // Constructing a std::string from a null pointer is undefined behaviour, so null is
        // replaced first.
        std::string str(serviceName ? serviceName : "");
        // Passing `str` selects the std::string overload; passing `serviceName` would make this
        // function call itself without end.
        return tryGetService(str, getStub);
    }
    // `getStub` has no default here, since a call without arguments would then be ambiguous with
    // the std::string overload.
    static ::android::sp<IHwCameraResourceService> tryGetService(bool getStub) {
        return tryGetService("default", getStub);
    }
    // May block while it waits for the service, so avoid it on threads that must not stall.
    static ::android::sp<IHwCameraResourceService> getService(
        const std::string& serviceName = "default", bool getStub = false);
    // Keeps string literals away from the bool overload, as in tryGetService.
    static ::android::sp<IHwCameraResourceService> getService(const char serviceName[],
                                                              bool getStub = false) {
        std::string str(serviceName ? serviceName : "");
        return getService(str, getStub);
    }
    // getService(true) becomes getService("default", true), which goes through the const char
    // overload to the std::string one.
    static ::android::sp<IHwCameraResourceService> getService(bool getStub) {
        return getService("default", getStub);
    }

    ::android::status_t registerAsService(const std::string& serviceName = "default");
    // Static because it concerns a service name, not an object, whereas registerAsService
    // publishes the object it is called on.
    static bool registerForNotifications(
        const std::string& serviceName,
        const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);
};

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
