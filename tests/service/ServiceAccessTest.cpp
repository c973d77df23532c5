// Casting between interface references, lookup by instance name and registration.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <chrono>
#include <string>

#include "ExampleCameraResource.h"
#include "TempRuntimeDir.h"

namespace {

using ::android::FAILED_TRANSACTION;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceNotification;
using ::vendor::velto::hardware::camera::camResource::V1_0::BnHwHwCameraResourceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::BpHwHwCameraResourceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;
using Cast = Return<sp<IHwCameraResourceService>>;

// An in-process object of another interface.
struct OtherInterface : IServiceNotification {
    // The notice is ignored. The notification tests at the end also pass this type as their
    // listener, and they look only at the result of registering.
    Return<void> onRegistration(const hidl_string&, const hidl_string&, bool) override {
        return Void();
    }
};

// Says it is remote and fails its interface chain as a broken transport would.
struct UnreachableRemote : IBase {
    // Claiming to be remote makes the cast depend on what the object says about its chain, not on
    // its C++ type.
    bool isRemote() const override { return true; }
    Return<void> interfaceChain(interfaceChain_cb) override {
        // The callback is never run, so the caller gets a status and no chain. The code and the
        // text both come back out in FailedCompatibilityCheckReportsItsStatusOnlyWhenAskedTo, so
        // change them together.
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "peer went away");
    }
};

// Says it is a remote object of this interface, but has no binder behind it.
struct BinderlessRemote : IBase {
    bool isRemote() const override { return true; }
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        // Naming the wanted interface lets a check by descriptor succeed, which leaves the missing
        // binder as the one reason for the cast to fail.
        cb({hidl_string(IHwCameraResourceService::descriptor), hidl_string(IBase::descriptor)});
        return Void();
    }
};

TEST(CastFromTest, NullCastsToNullWithAnOkStatusThroughBothOverloads) {
    // Null is a valid input and not a failure, so asking for errors must change nothing.
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        // The static type of the argument picks the overload: a typed reference here, an IBase
        // reference further down.
        const Cast fromInterface =
            IHwCameraResourceService::castFrom(sp<IHwCameraResourceService>(), emitError);
        ASSERT_TRUE(fromInterface.isOk());
        EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(fromInterface), nullptr);
        const Cast fromBase = IHwCameraResourceService::castFrom(sp<IBase>(), emitError);
        ASSERT_TRUE(fromBase.isOk());
        EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(fromBase), nullptr);
    }
}

TEST(CastFromTest, InProcessObjectOfThisInterfaceIsTheSameObjectThroughBothOverloads) {
    const sp<IHwCameraResourceService> impl = new camres_example::ExampleCameraResource();
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        const Cast fromInterface = IHwCameraResourceService::castFrom(impl, emitError);
        ASSERT_TRUE(fromInterface.isOk());
        // Comparing the strong pointers compares addresses, so a proxy or wrapper around the
        // object would fail here.
        EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(fromInterface), impl);
        // The explicit upcast drops the static type, so this overload has to find its way back to
        // the derived interface.
        const Cast fromBase = IHwCameraResourceService::castFrom(sp<IBase>(impl), emitError);
        ASSERT_TRUE(fromBase.isOk());
        EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(fromBase), impl);
    }
}

TEST(CastFromTest, InProcessObjectOfAnotherInterfaceCastsToNullWithAnOkStatus) {
    // OtherInterface does not claim to be remote, so this covers a plain type mismatch within the
    // process. That counts as an answer, not an error, with either flag.
    const sp<IBase> other = new OtherInterface();
    for (bool emitError : {false, true}) {
        SCOPED_TRACE(emitError);
        const Cast cast = IHwCameraResourceService::castFrom(other, emitError);
        ASSERT_TRUE(cast.isOk());
        EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(cast), nullptr);
    }
}

TEST(CastFromTest, FailedCompatibilityCheckReportsItsStatusOnlyWhenAskedTo) {
    const sp<IBase> remote = new UnreachableRemote();

    // With the flag off the failure is swallowed: the caller sees an ok status and null, just as
    // for an object of another interface.
    const Cast quiet = IHwCameraResourceService::castFrom(remote, false);
    ASSERT_TRUE(quiet.isOk());
    EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(quiet), nullptr);

    const Cast loud = IHwCameraResourceService::castFrom(remote, true);
    ASSERT_FALSE(loud.isOk());
    EXPECT_EQ(loud.status().exceptionCode(), Status::EX_TRANSACTION_FAILED);
    // UnreachableRemote sets only an exception code and a message; the transport error expected
    // here follows from that code.
    EXPECT_EQ(loud.status().transactionError(), FAILED_TRANSACTION);
    EXPECT_EQ(loud.status().exceptionMessage(), "peer went away");
}

TEST(CastFromTest, RemoteObjectOfThisInterfaceBecomesANewProxy) {
    const sp<IHwCameraResourceService> impl = new camres_example::ExampleCameraResource();
    const sp<IBinder> stub = new BnHwHwCameraResourceService(impl);
    // The proxy sits directly on a stub in this process, which gives a remote object without a
    // second process or a registry.
    const sp<IHwCameraResourceService> given = new BpHwHwCameraResourceService(stub);

    const Cast cast = IHwCameraResourceService::castFrom(sp<IBase>(given), false);
    ASSERT_TRUE(cast.isOk());
    const sp<IHwCameraResourceService> proxy = cast;
    ASSERT_NE(proxy, nullptr);
    // The cast builds its own proxy and does not hand back the one it was given, although both
    // lead to the same implementation.
    EXPECT_NE(proxy, given);
    EXPECT_TRUE(proxy->isRemote());
    // A real call shows that the new proxy is wired up: it goes through the stub to the example
    // object and returns that object's constant.
    const Return<int32_t> format = proxy->getCopybitDefaultOutFormat();
    ASSERT_TRUE(format.isOk()) << format.description();
    EXPECT_EQ(static_cast<int32_t>(format), camres_example::kFormatYcrcb420sp);
}

TEST(CastFromTest, RemoteObjectWithoutABinderCastsToNullRatherThanAnEmptyProxy) {
    // Errors are asked for, yet the status stays ok. An empty proxy would pass a caller's null
    // check and only fail later, at its first call.
    const Cast cast = IHwCameraResourceService::castFrom(sp<IBase>(new BinderlessRemote()), true);
    ASSERT_TRUE(cast.isOk());
    EXPECT_EQ(static_cast<sp<IHwCameraResourceService>>(cast), nullptr);
}

TEST(LookupTest, TryGetServiceAnswersAnAbsentInstanceWithoutWaiting) {
    // A wait would outlast the test's time limit by far.
    const camres_test::TempRuntimeDir rt(/* getServiceTimeoutMs */ 3600 * 1000);
    EXPECT_EQ(IHwCameraResourceService::tryGetService("absent", false), nullptr);
    EXPECT_EQ(IHwCameraResourceService::tryGetService("absent", true), nullptr);
}

TEST(LookupTest, GetServiceWaitsTheConfiguredTimeoutForAnAbsentInstance) {
    constexpr int64_t kTimeoutMs = 300;
    const camres_test::TempRuntimeDir rt(kTimeoutMs);
    // The clock starts after the directory is set up, so that set-up time cannot count towards the
    // 300 ms. Only a lower bound is checked, because a busy machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IHwCameraResourceService::getService("absent", false), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
}

TEST(LookupTest, RegisteredInProcessInstanceIsFoundAsTheObjectItself) {
    const camres_test::TempRuntimeDir rt;
    const sp<IHwCameraResourceService> impl = new camres_example::ExampleCameraResource();
    ASSERT_EQ(impl->registerAsService("cam0"), ::android::OK);

    // Both lookups must give the very pointer that was registered, not a proxy to it.
    EXPECT_EQ(IHwCameraResourceService::tryGetService("cam0", false), impl);
    EXPECT_EQ(IHwCameraResourceService::getService("cam0", false), impl);
}

TEST(RegisterAsServiceTest, ReportsTheRuntimesStatusForBadNames) {
    const camres_test::TempRuntimeDir rt;
    const sp<IHwCameraResourceService> impl = new camres_example::ExampleCameraResource();
    // An instance name becomes a file name below the interface's folder in the runtime directory.
    // There "." would mean that folder, ".." the runtime directory itself, and "a/b" a file one
    // level deeper.
    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(impl->registerAsService(name), ::android::BAD_VALUE);
    }
    // The refused "a/b" must not have left an entry under its first part either.
    EXPECT_EQ(IHwCameraResourceService::tryGetService("a", false), nullptr);
}

TEST(RegisterForNotificationsTest, FalseWithoutAServiceManager) {
    const camres_test::TempRuntimeDir rt;
    // A symlinked runtime directory is refused, so there is no service manager.
    const std::string real = rt.base() + "/real";
    const std::string link = rt.base() + "/link";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    hwhost::Settings s = hwhost::settings();
    s.runtimeDir = link;
    hwhost::setSettings(s);
    // This has to hold before the expectation below means anything; otherwise false could have
    // some other cause.
    ASSERT_EQ(::android::hardware::defaultServiceManager(), nullptr);

    EXPECT_FALSE(IHwCameraResourceService::registerForNotifications("cam0", new OtherInterface()));
}

TEST(RegisterForNotificationsTest, TrueWithAServiceManager) {
    const camres_test::TempRuntimeDir rt;
    // This is the same call as in the case above but with a usable directory, so the two together
    // tie the result to the service manager. No "cam0" is registered here: a listener may come
    // before its service.
    EXPECT_TRUE(IHwCameraResourceService::registerForNotifications("cam0", new OtherInterface()));
}

}  // namespace
