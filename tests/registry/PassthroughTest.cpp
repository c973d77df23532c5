// Passthrough loading: library and symbol names, the search path, absence in every failure and
// its reason, wrapping through the passthrough-constructor table, and the manifest that decides
// when a lookup may load at all.
#include <sys/stat.h>

#include <fstream>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Passthrough.h>

#include "FooInterface.h"
#include <hwhost/Log.h>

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
    // Writes `text` as a new manifest and puts it in force.
    void declare(const std::string& text) {
        const std::string path = base + "/manifest" + std::to_string(++mManifests);
        std::ofstream(path) << text;
        changeSettings([&](hwhost::Settings& s) { s.manifestPath = path; });
    }
    int mManifests = 0;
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

    // Declared passthrough and not registered: the lookup loads the implementation.
    declare(std::string(IFoo::kDescriptor) + "/other passthrough\n" + IFoo::kDescriptor + "/default passthrough\n");
    sp<IFoo> wrapped = asFoo(getRawServiceInternal(IFoo::kDescriptor, "other", false, false));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_TRUE(wrapped->wrapped());
    EXPECT_EQ(wrapped->instance(), "other");

    // Without a wrapper for the interface there is nothing to hand out.
    getBsConstructorMap().erase(IFoo::kDescriptor);
    EXPECT_EQ(getRawServiceInternal(IFoo::kDescriptor, "default", false, false), nullptr);
    EXPECT_NE(getRawServiceInternal(IFoo::kDescriptor, "default", false, true), nullptr);
}

// A library on the search path is no declaration: a caller expecting another process must not
// silently get a copy in its own.
TEST_F(PassthroughTest, UndeclaredInstanceIsLoadedOnlyWithTheFallback) {
    struct Case {
        const char* manifest;  // null: no manifest at all
        bool fallback;
        bool loaded;
    };
    const std::string other = std::string(IFoo::kDescriptor) + "/other passthrough\n";
    const std::string asBinder = std::string(IFoo::kDescriptor) + "/default hwbinder\n";
    for (const Case& c : {Case{nullptr, false, false}, Case{other.c_str(), false, false},
                          Case{nullptr, true, true}, Case{other.c_str(), true, true},
                          Case{asBinder.c_str(), true, false}}) {
        SCOPED_TRACE(std::string(c.manifest ? c.manifest : "(no manifest)") + (c.fallback ? " fallback" : ""));
        changeSettings([&](hwhost::Settings& s) {
            s.manifestPath.clear();
            s.passthroughFallback = c.fallback;
            s.getServiceTimeoutMs = 100;  // the wait of getService for a registration that never comes
        });
        if (c.manifest != nullptr) declare(c.manifest);
        for (bool retry : {false, true}) {
            EXPECT_EQ(getRawServiceInternal(IFoo::kDescriptor, "default", retry, false) != nullptr, c.loaded);
        }
        // Asking for the stub is asking for the copy, whatever the manifest says.
        EXPECT_NE(getRawServiceInternal(IFoo::kDescriptor, "default", false, true), nullptr);
    }
}

TEST_F(PassthroughTest, EveryFailureIsAnAbsentServiceThatSaysWhichFileAndWhy) {
    struct Case {
        const char* descriptor;
        const char* instance;
        const char* reason;  // what the log line says after the file's path
    };
    for (const Case& c :
         {Case{"test.absent@1.0::IFoo", "default", "test.absent@1.0-impl.so: not found"},
          Case{"test.nosym@1.0::IFoo", "default", "test.nosym@1.0-impl.so: has no HIDL_FETCH_IFoo symbol"},
          Case{"test.unresolved@1.0::IFoo", "default", "test.unresolved@1.0-impl.so: not loadable: "},
          Case{IFoo::kDescriptor, "none", "test.passthrough@1.0-impl.so: HIDL_FETCH_IFoo(\"none\") returned null"},
          Case{"test.passthrough@1.0::IBar", "default", "test.passthrough@1.0-impl.so: has no HIDL_FETCH_IBar"}}) {
        SCOPED_TRACE(c.reason);
        declare(std::string(c.descriptor) + "/" + c.instance + " passthrough\n");
        for (bool getStub : {true, false}) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(getRawServiceInternal(c.descriptor, c.instance, false, getStub), nullptr);
            const std::string err = (hwhost::flushLog(), ::testing::internal::GetCapturedStderr());
            EXPECT_THAT(err, ::testing::HasSubstr(std::string(REGISTRY_TEST_IMPL_DIR "/") + c.reason));
        }
    }
    // The loader's own message names what it could not resolve.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getRawServiceInternal("test.unresolved@1.0::IFoo", "default", false, true), nullptr);
    EXPECT_THAT((hwhost::flushLog(), ::testing::internal::GetCapturedStderr()),
                ::testing::HasSubstr("registry_test_symbol_nobody_defines"));

    changeSettings([](hwhost::Settings& s) { s.passthroughPath.clear(); });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getRawServiceInternal(IFoo::kDescriptor, "default", false, true), nullptr);
    EXPECT_THAT((hwhost::flushLog(), ::testing::internal::GetCapturedStderr()),
                ::testing::HasSubstr("HWBINDER_PASSTHROUGH_PATH names no absolute directory"));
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

TEST_F(PassthroughTest, TransportIsTheManifestsForDeclaredInstancesElseTheRegistrys) {
    using Transport = IServiceManager::Transport;
    sp<IServiceManager> sm = android::hardware::defaultServiceManager();
    ASSERT_NE(sm, nullptr);
    enterPingStubConstructor();
    sp<IBase> ping = new PingService();
    ASSERT_EQ(android::hardware::details::registerAsServiceInternal(ping, "registered"), android::OK);
    auto transport = [&](const char* fqName, const char* name) {
        return sm->getTransport(fqName, name).withDefault(Transport::HWBINDER);
    };
    const std::string declared = std::string(IFoo::kDescriptor) + "/default passthrough\n" + kPingDescriptor +
                                 "/declared hwbinder\n" + kPingDescriptor + "/registered passthrough\n";
    for (bool withManifest : {false, true}) {
        SCOPED_TRACE(withManifest ? "with a manifest" : "without a manifest");
        if (withManifest) declare(declared);
        // A library on the search path is no reason to answer passthrough.
        EXPECT_EQ(transport(IFoo::kDescriptor, "other"), Transport::EMPTY);
        EXPECT_EQ(transport("test.absent@1.0::IFoo", "default"), Transport::EMPTY);
        EXPECT_EQ(transport(kPingDescriptor, "declared"), withManifest ? Transport::HWBINDER : Transport::EMPTY);
        EXPECT_EQ(transport(IFoo::kDescriptor, "default"), withManifest ? Transport::PASSTHROUGH : Transport::EMPTY);
        EXPECT_EQ(transport(kPingDescriptor, "registered"),
                  withManifest ? Transport::PASSTHROUGH : Transport::HWBINDER);
    }
    // A manifest with one bad line declares nothing at all.
    declare(declared + "test.x@1.0::IFoo/default binder\n");
    EXPECT_EQ(transport(IFoo::kDescriptor, "default"), Transport::EMPTY);
    EXPECT_EQ(transport(kPingDescriptor, "registered"), Transport::HWBINDER);
}

}  // namespace
}  // namespace registry_test
