// Loading the interface library enters its stub and passthrough constructors under the
// descriptor, stub table first; unloading takes out whatever is entered there and unmaps it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IBinder.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::android::sp;
using ::android::hardware::IBinder;
using ::android::hardware::details::getBnConstructorMap;
using ::android::hardware::details::getBsConstructorMap;
using ::android::hidl::base::V1_0::IBase;

// The key under which both tables are searched. It is spelled out because using the interface's
// own constant would tie this binary to the library it has to load itself.
constexpr const char kDescriptor[] =
    "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService";

// Shared by all markers and never emptied by them, so SetUp and each table row clear it before
// they start to observe.
std::vector<std::string> gDestroyed;

// Appends its table's name to gDestroyed when the last function holding it goes: the
// moment the table destroys the entry's function shows the order of the tables' steps.
struct DestructionMarker {
    explicit DestructionMarker(std::string n) : name(std::move(n)) {}
    ~DestructionMarker() { gDestroyed.push_back(name); }
    std::string name;
};

// Once this returns, the functions in the tables hold the last references to the markers.
// Replacing or erasing an entry therefore destroys its marker at that moment. The functions return
// null because they are there to be dropped, not called.
void fillWithMarkers() {
    auto bn = std::make_shared<DestructionMarker>("bn");
    auto bs = std::make_shared<DestructionMarker>("bs");
    getBnConstructorMap().set(kDescriptor, [bn](void*) -> sp<IBinder> { return nullptr; });
    getBsConstructorMap().set(kDescriptor, [bs](void*) -> sp<IBase> { return nullptr; });
}

void* load() {
    // The library's static constructors run before dlopen returns, so the tables can be inspected
    // at once. RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later.
    void* lib = dlopen(CAMRES_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    return lib;
}

bool isLoaded(const char* path) {
    // RTLD_NOLOAD gives a handle only when the library is already mapped, but that handle counts
    // as a reference. Without the dlclose below, asking would itself keep the library loaded.
    void* lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return false;
    dlclose(lib);
    return true;
}

class LoadTimeRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gDestroyed.clear();
        // If the library were already mapped, dlopen would only raise its count and run no
        // constructors, leaving these tests nothing to see.
        ASSERT_FALSE(isLoaded(CAMRES_LIBRARY_PATH)) << "the test must load the library itself";
    }
};

TEST_F(LoadTimeRegistrationTest, LoadEntersExactlyOneEntryInEachTableUnderTheDescriptor) {
    // Sizes are compared with what was there before, since other libraries in the process may have
    // entries of their own.
    const size_t bnBefore = getBnConstructorMap().size();
    const size_t bsBefore = getBsConstructorMap().size();
    ASSERT_FALSE(getBnConstructorMap().contains(kDescriptor));
    ASSERT_FALSE(getBsConstructorMap().contains(kDescriptor));

    void* lib = load();
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(getBnConstructorMap().size(), bnBefore + 1);
    EXPECT_EQ(getBsConstructorMap().size(), bsBefore + 1);
    EXPECT_TRUE(static_cast<bool>(getBnConstructorMap().get(kDescriptor)));
    EXPECT_TRUE(static_cast<bool>(getBsConstructorMap().get(kDescriptor)));
    // Also unloads the library, which the next test's SetUp insists on.
    EXPECT_EQ(dlclose(lib), 0);
}

// The old entries carry markers, so the order in which they are destroyed is the order in which
// loading overwrites the tables.
TEST_F(LoadTimeRegistrationTest, LoadReplacesExistingEntriesStubTableFirst) {
    fillWithMarkers();
    const size_t bnBefore = getBnConstructorMap().size();
    const size_t bsBefore = getBsConstructorMap().size();

    void* lib = load();
    ASSERT_NE(lib, nullptr);
    // Checked before dlclose, so only the loading steps can have added to the list.
    EXPECT_EQ(gDestroyed, (std::vector<std::string>{"bn", "bs"}));
    // A replaced entry keeps its key, so the sizes do not grow.
    EXPECT_EQ(getBnConstructorMap().size(), bnBefore);
    EXPECT_EQ(getBsConstructorMap().size(), bsBefore);
    EXPECT_EQ(dlclose(lib), 0);
}

// Unloading removes by key alone: whatever is entered under the descriptor then goes, whoever
// entered it, stub table first, and the library is unmapped.
TEST_F(LoadTimeRegistrationTest, UnloadRemovesWhateverIsEnteredStubTableFirstAndUnmapsTheLibrary) {
    struct Row {
        const char* what;
        bool replaceBn;
        bool replaceBs;
        std::vector<std::string> destroyed;  // the replacements, in the order unloading drops them
    };
    const Row rows[] = {
        {"neither replaced", false, false, {}},
        {"stub entry replaced", true, false, {"bn"}},
        {"passthrough entry replaced", false, true, {"bs"}},
        {"both replaced", true, true, {"bn", "bs"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gDestroyed.clear();
        // Each row needs a real load, which depends on the previous row having unmapped the
        // library.
        void* lib = load();
        ASSERT_NE(lib, nullptr);
        // Replacing after the load drops the library's own function and leaves a marker for
        // unloading to find.
        if (row.replaceBn) {
            auto bn = std::make_shared<DestructionMarker>("bn");
            getBnConstructorMap().set(kDescriptor, [bn](void*) -> sp<IBinder> { return nullptr; });
        }
        if (row.replaceBs) {
            auto bs = std::make_shared<DestructionMarker>("bs");
            getBsConstructorMap().set(kDescriptor, [bs](void*) -> sp<IBase> { return nullptr; });
        }
        // The library's functions carry no marker, so replacing them records nothing. A name here
        // would mean a replacement was lost before unloading began.
        ASSERT_TRUE(gDestroyed.empty());

        EXPECT_EQ(dlclose(lib), 0);
        // With neither entry replaced the list stays empty, although the library's own entries
        // have gone.
        EXPECT_EQ(gDestroyed, row.destroyed);
        EXPECT_FALSE(getBnConstructorMap().contains(kDescriptor));
        EXPECT_FALSE(getBsConstructorMap().contains(kDescriptor));
        EXPECT_FALSE(isLoaded(CAMRES_LIBRARY_PATH)) << "dlclose left the interface library mapped";

        // Finds nothing when the checks above passed. After a failed one it keeps a leftover entry
        // from spoiling the next row.
        getBnConstructorMap().erase(kDescriptor);
        getBsConstructorMap().erase(kDescriptor);
    }
}

// With its keys already erased, unloading must change neither table's size and must still unmap
// the library.
TEST_F(LoadTimeRegistrationTest, UnloadWithEntriesAlreadyGoneLeavesOtherEntriesAlone) {
    const std::string other = "vendor.velto.other@1.0::IOther";
    // This function's code is in the test binary, so it stays valid after the library is unmapped.
    getBnConstructorMap().set(other, [](void*) -> sp<IBinder> { return nullptr; });
    void* lib = load();
    ASSERT_NE(lib, nullptr);
    getBnConstructorMap().erase(kDescriptor);
    getBsConstructorMap().erase(kDescriptor);
    const size_t bnBefore = getBnConstructorMap().size();
    const size_t bsBefore = getBsConstructorMap().size();

    EXPECT_EQ(dlclose(lib), 0);
    EXPECT_EQ(getBnConstructorMap().size(), bnBefore);
    EXPECT_EQ(getBsConstructorMap().size(), bsBefore);
    EXPECT_TRUE(getBnConstructorMap().contains(other));
    EXPECT_FALSE(isLoaded(CAMRES_LIBRARY_PATH));
    getBnConstructorMap().erase(other);
}

TEST_F(LoadTimeRegistrationTest, EachConstructorCallBuildsANewObject) {
    // The example implementation pulls the interface library in as its dependency.
    void* impl = dlopen(CAMRES_IMPL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(impl, nullptr) << dlerror();
    // Taken as the runtime takes it, through IBase: this binary knows nothing of the interface.
    using Fetch = IBase* (*)(const char*);
    // Looked up by its plain name, so the symbol must have C linkage. The cast has to match the
    // real signature, which neither compiler nor linker can check here.
    auto fetch = reinterpret_cast<Fetch>(dlsym(impl, "HIDL_FETCH_IHwCameraResourceService"));
    ASSERT_NE(fetch, nullptr) << dlerror();
    {
        // Everything in this block has code in the two libraries. The block ends before dlclose,
        // so destructors and the copied constructor functions are gone while that code is still
        // mapped.
        const sp<IBase> service = fetch("default");
        ASSERT_NE(service, nullptr);
        const auto makeStub = getBnConstructorMap().get(kDescriptor);
        const auto makeWrapper = getBsConstructorMap().get(kDescriptor);
        ASSERT_TRUE(makeStub && makeWrapper);

        // The table functions take an untyped pointer, so the compiler cannot tell whether it
        // refers to the right kind of object.
        void* const object = static_cast<void*>(service.get());
        const sp<IBinder> stub1 = makeStub(object);
        const sp<IBinder> stub2 = makeStub(object);
        ASSERT_NE(stub1, nullptr);
        EXPECT_NE(stub1, stub2);
        // A local binder is the stub itself in this process. A proxy for a remote one would answer
        // null.
        EXPECT_NE(stub1->localBinder(), nullptr);

        const sp<IBase> wrapper1 = makeWrapper(object);
        const sp<IBase> wrapper2 = makeWrapper(object);
        ASSERT_NE(wrapper1, nullptr);
        EXPECT_NE(wrapper1, wrapper2);
        // The wrapper is an object of its own, not the service handed back.
        EXPECT_NE(wrapper1, service);
        std::string name;
        EXPECT_TRUE(wrapper1->interfaceDescriptor([&](const auto& d) { name = d; }).isOk());
        EXPECT_EQ(name, kDescriptor);
    }
    // The implementation was the only thing holding the interface library, so closing it must
    // unmap both.
    EXPECT_EQ(dlclose(impl), 0);
    EXPECT_FALSE(isLoaded(CAMRES_IMPL_LIBRARY_PATH));
    EXPECT_FALSE(isLoaded(CAMRES_LIBRARY_PATH));
}

}  // namespace
