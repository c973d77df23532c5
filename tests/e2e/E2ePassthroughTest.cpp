// Lookup in a process where no instance is registered: the example implementation of an
// instance the manifest declares passthrough is loaded from the search path. This binary does
// not link it, so the load is the runtime's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <fstream>
#include <vector>

#include "ExampleRecordLayout.h"
#include "MemfdHandle.h"
#include "TempRuntimeDir.h"

namespace {

using ::android::sp;
using ::android::hardware::Return;
using camres_example::FdHandle;
using ::vendor::velto::hardware::camera::camResource::V1_0::BsHwCameraResourceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

bool implLoaded() {
    void* lib = dlopen(CAMRES_IMPL_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (lib != nullptr) dlclose(lib);
    return lib != nullptr;
}

// The implementation's copy, run through `service` in this process.
void expectCopies(const sp<IHwCameraResourceService>& service) {
    camres_example::CopybitRequest request;
    request.source = {camres_example::kFormatI420, 1000, 4, 0, 0};
    request.destination = request.source;
    const std::vector<uint8_t> picture = camres_example::testPattern(6000);
    const FdHandle src = FdHandle::memfd("src", picture);
    const FdHandle dst = FdHandle::memfd("dst", std::vector<uint8_t>(picture.size()));
    HwCopybitParam param{};
    camres_example::pack(request, &param);
    param.handle1 = src.handle();
    param.handle2 = dst.handle();
    const Return<int32_t> copied = service->copybit(param);
    ASSERT_TRUE(copied.isOk()) << copied.description();
    EXPECT_EQ(static_cast<int32_t>(copied), camres_example::kOk);
    EXPECT_EQ(dst.contents(), picture);
}

class PassthroughLookupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manifest declares the instance passthrough: only then does a lookup load it.
        const std::string manifest = mRuntime.base() + "/manifest";
        std::ofstream(manifest) << IHwCameraResourceService::descriptor << "/pt passthrough\n";
        hwhost::Settings s = hwhost::settings();
        s.manifestPath = manifest;
        hwhost::setSettings(s);
    }
    // A short wait: the passthrough answer comes before any wait for a registration.
    camres_test::TempRuntimeDir mRuntime{300, {CAMRES_IMPL_DIR}};
};

TEST_F(PassthroughLookupTest, GetServiceWrapsTheImplementationLoadedFromTheSearchPath) {
    ASSERT_FALSE(implLoaded());
    const sp<IHwCameraResourceService> service = IHwCameraResourceService::getService("pt", false);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(implLoaded());
    EXPECT_FALSE(service->isRemote());
    EXPECT_NE(dynamic_cast<BsHwCameraResourceService*>(service.get()), nullptr);
    expectCopies(service);
}

TEST_F(PassthroughLookupTest, GetStubReturnsTheImplementationItself) {
    const sp<IHwCameraResourceService> service = IHwCameraResourceService::getService("pt", true);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(implLoaded());
    EXPECT_FALSE(service->isRemote());
    EXPECT_EQ(dynamic_cast<BsHwCameraResourceService*>(service.get()), nullptr);
    expectCopies(service);
}

TEST_F(PassthroughLookupTest, TryGetServiceFindsThePassthroughImplementationToo) {
    const sp<IHwCameraResourceService> service =
        IHwCameraResourceService::tryGetService("pt", false);
    ASSERT_NE(service, nullptr);
    EXPECT_NE(dynamic_cast<BsHwCameraResourceService*>(service.get()), nullptr);
}

}  // namespace
