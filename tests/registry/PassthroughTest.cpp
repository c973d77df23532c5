// Passthrough loading: library and symbol names, the search path, absence in every failure,
// and wrapping through the passthrough-constructor table.
#include <sys/stat.h>

#include <fstream>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Passthrough.h>

#include "FooInterface.h"
#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using android::hardware::details::getBsConstructorMap;
using android::hardware::details::getRawServiceInternal;
using android::hidl::manager::V1_0::IServiceManager;

class FooWrapper : public IFoo {
public:
    explicit FooWrapper(sp<IFoo> impl) : mImpl(std::move(impl)) {}
    std::string instance() const override { return mImpl->instance(); }
    bool wrapped() const override { return true; }

private:
    sp<IFoo> mImpl;
};

class PassthroughTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        changeSettings([](hwhost::Settings& s) { s.passthroughPath = {REGISTRY_TEST_IMPL_DIR}; });
        getBsConstructorMap().set(IFoo::kDescriptor, [](void* impl) -> sp<IBase> {
            return new FooWrapper(sp<IFoo>(static_cast<IFoo*>(impl)));
        });
    }
    void TearDown() override {
        getBsConstructorMap().erase(IFoo::kDescriptor);
        RegistryTest::TearDown();
    }
    static sp<IFoo> asFoo(const sp<IBase>& base) { return sp<IFoo>(dynamic_cast<IFoo*>(base.get())); }
};

TEST(PassthroughNames, ComeFromPackageVersionAndInterface) {
    std::string library, symbol;
    ASSERT_TRUE(hwhost::passthroughNames("vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService",
                                         &library, &symbol));
    EXPECT_EQ(library, "vendor.velto.hardware.camera.camResource@1.0-impl.so");
    EXPECT_EQ(symbol, "HIDL_FETCH_IHwCameraResourceService");
    for (const char* bad : {"IFoo", "pkg::IFoo", "@1.0::IFoo", "pkg@::IFoo", "pkg@1.0::", "pkg@1.0::I-Foo",
                            "pkg@1.0::1Foo", "pkg@1.0::IFoo()", "pkg@1.0:IFoo"}) {
        EXPECT_FALSE(hwhost::passthroughNames(bad, &library, &symbol)) << bad;
    }
}

TEST_F(PassthroughTest, FoundImplementationIsWrappedUnlessTheStubIsAsked) {
    sp<IFoo> raw = asFoo(getRawServiceInternal(IFoo::kDescriptor, "default", false, true));
    ASSERT_NE(raw, nullptr);
    EXPECT_FALSE(raw->wrapped());
    EXPECT_EQ(raw->instance(), "default");

    // No registration exists, so a lookup falls through to the passthrough implementation.
    sp<IFoo> wrapped = asFoo(getRawServiceInternal(IFoo::kDescriptor, "other", false, false));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_TRUE(wrapped->wrapped());
    EXPECT_EQ(wrapped->instance(), "other");

    // Without a wrapper for the interface there is nothing to hand out.
    getBsConstructorMap().erase(IFoo::kDescriptor);
    EXPECT_EQ(getRawServiceInternal(IFoo::kDescriptor, "default", false, false), nullptr);
    EXPECT_NE(getRawServiceInternal(IFoo::kDescriptor, "default", false, true), nullptr);
}

TEST_F(PassthroughTest, EveryFailureIsAnAbsentService) {
    struct Case {
        const char* descriptor;
        const char* instance;
        const char* what;
    };
    for (const Case& c : {Case{"test.absent@1.0::IFoo", "default", "no library"},
                          Case{"test.nosym@1.0::IFoo", "default", "no fetch symbol"},
                          Case{IFoo::kDescriptor, "none", "fetch answers null"},
                          Case{"test.passthrough@1.0::IBar", "default", "other interface of the package"}}) {
        SCOPED_TRACE(c.what);
        for (bool getStub : {true, false}) {
            EXPECT_EQ(getRawServiceInternal(c.descriptor, c.instance, false, getStub), nullptr);
        }
    }
}

TEST_F(PassthroughTest, SearchPathSkipsUnusableEntriesInOrder) {
    // A file of the right name that is no library must not stop the search.
    const std::string junkDir = base + "/junk";
    ASSERT_EQ(mkdir(junkDir.c_str(), 0700), 0);
    std::ofstream(junkDir + "/test.passthrough@1.0-impl.so") << "not an ELF file";
    changeSettings([&](hwhost::Settings& s) {
        s.passthroughPath = {"", "relative/impl", base + "/missing", junkDir, REGISTRY_TEST_IMPL_DIR};
    });
    EXPECT_NE(getRawServiceInternal(IFoo::kDescriptor, "default", false, true), nullptr);

    // Only absolute entries count: the right directory named relatively is not searched.
    ASSERT_EQ(chdir(REGISTRY_TEST_IMPL_DIR "/.."), 0);
    changeSettings([](hwhost::Settings& s) { s.passthroughPath = {"impl"}; });
    EXPECT_EQ(getRawServiceInternal("test.passthrough@1.0::IFoo", "default", false, true), nullptr);
}

TEST_F(PassthroughTest, TransportTellsPassthroughFromAbsent) {
    sp<IServiceManager> sm = android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(sm->getTransport(IFoo::kDescriptor, "default").withDefault(IServiceManager::Transport::EMPTY),
              IServiceManager::Transport::PASSTHROUGH);
    EXPECT_EQ(sm->getTransport("test.absent@1.0::IFoo", "default").withDefault(IServiceManager::Transport::HWBINDER),
              IServiceManager::Transport::EMPTY);
}

}  // namespace
}  // namespace registry_test
