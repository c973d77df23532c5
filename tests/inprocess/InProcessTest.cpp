// End to end inside one process: a proxy on the local stub's binder reaches the
// implementation and back for every method, directly and through the wire form, with records
// carrying real files.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utils/misc.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <string>
#include <vector>

#include "../stub/RecordingService.h"
#include "WireLoopBinder.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::vendor::velto::hardware::camera::camResource::V1_0::BnHwHwCameraResourceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::BpHwHwCameraResourceService;
using namespace camres_test;

// A memfd holding `content`, as a native handle that owns it.
struct MemFile {
    // One descriptor slot and no integer slots, so data[0] is the descriptor.
    native_handle_t* handle = native_handle_create(1, 0);
    explicit MemFile(const std::string& content) {
        const int fd = memfd_create("camres-test", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // From here the handle owns the descriptor, so nothing else may close it.
        handle->data[0] = fd;
    }
    ~MemFile() {
        // Closing comes first because native_handle_close reads the descriptors out of the
        // handle's memory. native_handle_delete then frees that memory and closes nothing.
        native_handle_close(handle);
        native_handle_delete(handle);
    }
};

// Reads from offset 0 with pread because MemFile's write left the file offset at the end, and
// duplicated descriptors share that offset: a plain read would return nothing. At most 256 bytes
// come back, so test contents must stay shorter.
std::string readWhole(int fd) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof(buf), 0);
    return n < 0 ? "<unreadable>" : std::string(buf, static_cast<size_t>(n));
}

// kDirect gives the proxy the stub itself; kWire puts a WireLoopBinder between them, so parcels
// are flattened and descriptors duplicated on the way.
enum class Route { kDirect, kWire };

// Keeps the implementation beside the proxy so a test can call through one and inspect the calls
// recorded by the other.
struct EndToEnd {
    sp<RecordingService> impl = new RecordingService();
    sp<IHwCameraResourceService> proxy;

    explicit EndToEnd(Route route) {
        // Descriptors are recorded by file content, not number, since a duplicate on the wire
        // route has another number for the same file.
        impl->readFd = readWhole;
        sp<BnHwHwCameraResourceService> stub = new BnHwHwCameraResourceService(impl);
        // Both branches are converted to sp<IBinder> because the conditional operator needs one
        // common type.
        sp<IBinder> binder =
            route == Route::kDirect ? sp<IBinder>(stub) : sp<IBinder>(new WireLoopBinder(stub));
        proxy = new BpHwHwCameraResourceService(binder);
    }
};

class InProcessTest : public ::testing::TestWithParam<Route> {};

TEST_P(InProcessTest, EveryMethodReachesTheImplementationAndBack) {
    EndToEnd e(GetParam());
    MemFile source("source pixels");
    MemFile target("target");

    // The extreme values here and in getCopybitOutUsage show up a lost sign or a narrowed width in
    // the recorded text.
    EXPECT_TRUE(e.proxy->isCopybitSupportedOutFormat(INT32_MIN));
    EXPECT_EQ(e.proxy->getCopybitDefaultOutFormat(), 17);
    EXPECT_EQ(e.proxy->getCopybitOutUsage(UINT32_MAX), 0x33);

    HwJpegEncoderConfig config{};
    // The 24 bytes run from 0x80 to 0x97, all different and with the high bit set, so a moved,
    // dropped or altered byte changes the recorded hex.
    for (size_t i = 0; i < sizeof(config.data); ++i)
        config.data[i] = static_cast<uint8_t>(0x80 | i);
    config.handle1 = source.handle;
    config.handle2 = target.handle;
    // Results are collected in a list so that a callback run twice, or not at all, fails the
    // comparison.
    std::vector<std::pair<uint64_t, int32_t>> results;
    EXPECT_TRUE(
        e.proxy
            ->jpegencode(config,
                         [&](uint64_t size, int32_t result) { results.emplace_back(size, result); })
            .isOk());
    // The size needs more than 32 bits: cut to 32, it would arrive as 3.
    EXPECT_EQ(results, (std::vector<std::pair<uint64_t, int32_t>>{{(uint64_t{1} << 40) + 3, -7}}));

    HwCopybitParam param{};
    // data holds 00 to 17 and data2 holds f0 to ff, so bytes crossing from one array to the other
    // would be visible.
    for (size_t i = 0; i < sizeof(param.data); ++i) param.data[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < sizeof(param.data2); ++i)
        param.data2[i] = static_cast<uint8_t>(0xf0 | i);
    param.handle1 = source.handle;
    param.handle2 = nullptr;
    EXPECT_EQ(e.proxy->copybit(param), 4096);
    EXPECT_EQ(e.proxy->jpegOpenClient(640, 480), 0);
    EXPECT_EQ(e.proxy->jpegCloseClient(), -2);

    // Every plain byte arrives as sent; each handle refers to the same file (or stays null).
    EXPECT_EQ(e.impl->calls(), (std::vector<std::string>{
                                   "isCopybitSupportedOutFormat(-2147483648)",
                                   "getCopybitDefaultOutFormat()",
                                   "getCopybitOutUsage(4294967295)",
                                   "jpegencode(808182838485868788898a8b8c8d8e8f9091929394959697,fd:"
                                   "source pixels,fd:target)",
                                   "copybit(000102030405060708090a0b0c0d0e0f1011121314151617,"
                                   "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff,"
                                   "fd:source pixels,null)",
                                   "jpegOpenClient(640,480)",
                                   "jpegCloseClient()",
                               }));
}

// The sysprop callback is a plain function without captures, so its count has to live at file
// scope.
int gSyspropNotices = 0;
void countSyspropNotice() { ++gSyspropNotices; }

TEST_P(InProcessTest, BaseMethodsReachTheImplementationsDefaults) {
    EndToEnd e(GetParam());
    std::vector<std::string> chain;
    EXPECT_TRUE(e.proxy
                    ->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                        // Copies each string, because the vector is only lent for the length of
                        // the callback.
                        for (const auto& s : c) chain.push_back(s);
                    })
                    .isOk());
    // The order matters: the most derived interface comes first, its base last.
    EXPECT_EQ(chain,
              (std::vector<std::string>{IHwCameraResourceService::descriptor, IBase::descriptor}));

    std::string descriptor;
    EXPECT_TRUE(e.proxy->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
    EXPECT_EQ(descriptor, IHwCameraResourceService::descriptor);

    // The implementation's own answer serves as the reference, so the test needs no hash bytes
    // written into it.
    std::vector<hidl_array<uint8_t, 32>> local;
    std::vector<hidl_array<uint8_t, 32>> remote;
    e.impl->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& c) { local = c; }).assertOk();
    EXPECT_TRUE(
        e.proxy->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& c) { remote = c; })
            .isOk());
    EXPECT_EQ(remote, local);
    // One hash for each interface in the chain; without this check two empty lists would compare
    // equal.
    ASSERT_EQ(remote.size(), 2u);

    DebugInfo info;
    EXPECT_TRUE(e.proxy->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
    EXPECT_EQ(info.pid, -1);
    EXPECT_EQ(info.ptr, 0u);
    EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

    EXPECT_TRUE(e.proxy->ping().isOk());
    // Only ping is recorded, although four other base methods were called before it.
    EXPECT_EQ(e.impl->calls(), std::vector<std::string>{"ping()"});

    // The test runs once per route, possibly in one process, so the second run must not start from
    // the first one's count.
    gSyspropNotices = 0;
    ::android::add_sysprop_change_callback(countSyspropNotice, 0);
    EXPECT_TRUE(e.proxy->notifySyspropsChanged().isOk());
    ::android::remove_sysprop_change_callback(countSyspropNotice);
    // Exactly one notice per call. The callback is already removed, so a later run does not
    // register it twice and count 2.
    EXPECT_EQ(gSyspropNotices, 1);
}

INSTANTIATE_TEST_SUITE_P(Routes, InProcessTest, ::testing::Values(Route::kDirect, Route::kWire),
                         [](const auto& p) {
                             // The suffix names the route in the test's name, where a bare index
                             // would otherwise stand.
                             return p.param == Route::kDirect ? "Direct" : "Wire";
                         });

}  // namespace
