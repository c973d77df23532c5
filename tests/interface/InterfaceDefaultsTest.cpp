// The base-interface answers that every implementation inherits from the interface class,
// and the interface's identity and trace names.
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utils/misc.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TraceNames.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Implements only the seven methods, so every base-interface operation is the default.
struct MinimalService : IHwCameraResourceService {
    Return<bool> isCopybitSupportedOutFormat(int32_t) override { return false; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 0; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0; }
    // The callback is never run here. The tests in this file call only base-interface operations
    // on this class, so none of them waits for it.
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb) override { return {}; }
    Return<int32_t> copybit(const HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

// Passed to linkToDeath as a valid recipient. The default accepts it without setting up a link, so
// a death notice reaching it is itself a test failure.
struct NeverTold : hidl_death_recipient {
    void serviceDied(uint64_t, const wp<IBase>&) override {
        ADD_FAILURE() << "no link exists to be told through";
    }
};

// Gives two lower-case digits per byte, zero-padded, so the bytes 0x0a 0xff become "0aff". With n
// of 0 it gives an empty string.
std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the NUL that snprintf adds.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// "ok" or the status; and how often the callback ran, when there is one.
template <typename R>
std::string outcome(const R& ret, int calls = -1) {
    // isOk() also marks the Return as checked, which libhidl demands before a failed Return may be
    // destroyed.
    std::string s = ret.isOk() ? "ok" : ret.description();
    // The default of -1 leaves the count out. A count of 0 is still printed, so a callback that
    // never ran shows as " calls=0" and fails the comparison.
    if (calls >= 0) s += " calls=" + std::to_string(calls);
    return s;
}

// Kept outside the test because the sysprop callback is a plain function pointer that takes no
// argument through which a counter could be passed.
int gSyspropNotices = 0;
void countSyspropNotice() { ++gSyspropNotices; }

// Each row turns one operation's results, status and callback count into a single string, so one
// comparison checks them all and a failure shows the whole answer.
TEST(InterfaceDefaultsTest, EveryBaseOperationAnswersItsDefault) {
    sp<MinimalService> service = new MinimalService();
    sp<hidl_death_recipient> recipient = new NeverTold();
    const std::string kBase = "android.hidl.base@1.0::IBase";
    // The expected hash chain as text: this interface's digest, supplied as a macro, then a comma
    // and the digest of IBase. The order is the same as in interfaceChain, the derived interface
    // first.
    const std::string kDigests =
        std::string(CAMRES_METHODS_SHA256) + "," + hex(IBase::hashDigest().data(), 32);

    struct Row {
        const char* operation;
        std::function<std::string()> answer;
        std::string expected;
    };
    // Building the table calls nothing. The lambdas run in the loop below and capture by
    // reference, so service and recipient must outlive the rows.
    const std::vector<Row> rows = {
        {"isRemote", [&] { return std::string(service->isRemote() ? "true" : "false"); }, "false"},
        {"interfaceChain",
         [&] {
             std::string got;
             int calls = 0;
             auto ret = service->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
                 ++calls;
                 // A comma follows each name, the last one included, which is why the expected
                 // text has ",ok" with no space.
                 for (const auto& name : chain) got += std::string(name) + ",";
             });
             return got + outcome(ret, calls);
         },
         std::string(IHwCameraResourceService::descriptor) + "," + kBase + ",ok calls=1"},
        {"interfaceDescriptor",
         [&] {
             std::string got;
             int calls = 0;
             auto ret = service->interfaceDescriptor([&](const hidl_string& d) {
                 ++calls;
                 // Copied into a std::string, because the argument need only be valid while the
                 // callback runs.
                 got = d;
             });
             return got + " " + outcome(ret, calls);
         },
         "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService ok calls=1"},
        {"getHashChain",
         [&] {
             std::string got;
             int calls = 0;
             auto ret = service->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                 ++calls;
                 for (size_t i = 0; i < chain.size(); ++i)
                     got += (i ? "," : "") + hex(chain[i].data(), 32);
             });
             return got + " " + outcome(ret, calls);
         },
         kDigests + " ok calls=1"},
        {"getDebugInfo",
         [&] {
             std::string got;
             int calls = 0;
             auto ret = service->getDebugInfo([&](const DebugInfo& info) {
                 ++calls;
                 // arch is an enum, so it is cast to a number before it can be printed.
                 got = "pid=" + std::to_string(info.pid) + " ptr=" + std::to_string(info.ptr) +
                       " arch=" + std::to_string(static_cast<int>(info.arch));
             });
             return got + " " + outcome(ret, calls);
         },
         "pid=-1 ptr=0 arch=1 ok calls=1"},
        {"setHALInstrumentation", [&] { return outcome(service->setHALInstrumentation()); }, "ok"},
        {"ping", [&] { return outcome(service->ping()); }, "ok"},
        {"linkToDeath",
         [&] {
             // Joins three answers. Both cookies, 0 and the largest 64-bit value, are accepted
             // with a real recipient and the null recipient is refused, giving "110".
             return std::to_string(bool(service->linkToDeath(recipient, 0))) +
                    std::to_string(bool(service->linkToDeath(recipient, ~0ull))) +
                    std::to_string(bool(service->linkToDeath(nullptr, 5)));
         },
         "110"},
        {"unlinkToDeath",
         [&] {
             // The real recipient gives 1 and null gives 0, hence "10".
             return std::to_string(bool(service->unlinkToDeath(recipient))) +
                    std::to_string(bool(service->unlinkToDeath(nullptr)));
         },
         "10"},
        {"notifySyspropsChanged",
         [&] {
             // Reset here so that the count covers only the notice sent by this row.
             gSyspropNotices = 0;
             ::android::add_sysprop_change_callback(countSyspropNotice, 0);
             // Must stand between adding and removing the callback. The count is read straight
             // afterwards, so the notice has to be delivered before the call returns. Removal
             // keeps the callback from staying registered for later tests in this process.
             auto ret = service->notifySyspropsChanged();
             ::android::remove_sysprop_change_callback(countSyspropNotice);
             return outcome(ret, gSyspropNotices);
         },
         "ok calls=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        EXPECT_EQ(row.answer(), row.expected);
    }
}

// Hands debug the write end of a pipe, then uses the read end to see whether anything was written
// and fcntl to see whether the descriptor is still open.
TEST(InterfaceDefaultsTest, DebugWritesNothingAndLeavesTheHandleOpen) {
    int fds[2];
    // Without O_NONBLOCK the read below would wait forever on the empty pipe, which is the
    // expected case.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    native_handle_t* nh = native_handle_create(1, 0);
    ASSERT_NE(nh, nullptr);
    // From here the native handle is responsible for the write end: native_handle_close closes it
    // below, and only the read end is closed by hand.
    nh->data[0] = fds[1];
    sp<MinimalService> service = new MinimalService();

    // A hidl_handle built from a raw pointer does not own it, so destroying this temporary closes
    // nothing and the check below judges debug alone.
    EXPECT_TRUE(service->debug(hidl_handle(nh), {"fds", "all"}).isOk());

    // F_GETFD fails on a closed descriptor and changes nothing on an open one.
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "debug closed the handle's descriptor";
    char byte;
    // This relies on the write end still being open. With every writer gone, read would return 0
    // for end of file instead of -1 with EAGAIN.
    EXPECT_EQ(read(fds[0], &byte, 1), -1) << "debug wrote to the handle";
    EXPECT_EQ(errno, EAGAIN);
    // Closing comes first because it reads the descriptors out of the structure.
    // native_handle_delete frees only the memory.
    native_handle_close(nh);
    native_handle_delete(nh);
    close(fds[0]);
}

TEST(InterfaceDefaultsTest, DescriptorIsThePackageAndInterfaceName) {
    EXPECT_STREQ(IHwCameraResourceService::descriptor,
                 "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService");
    // The package with its version takes 44 characters, "::" takes 2 and the interface name 24,
    // which makes 70.
    EXPECT_EQ(std::string(IHwCameraResourceService::descriptor).size(), 70u);
    // The instrumentation constants hold the same name in two parts, so a rename has to change
    // them and the descriptor together.
    EXPECT_EQ(std::string(IHwCameraResourceService::descriptor),
              std::string(kInstrumentorPackage) + "::" + kInstrumentorInterface);
}

// Catches a digest that was never filled in or was inherited from the base. The exact value is
// compared in the getHashChain row above.
TEST(InterfaceDefaultsTest, HashChainDigestOfThisInterfaceIsNeitherZeroNorTheBaseDigest) {
    sp<MinimalService> service = new MinimalService();
    hidl_array<uint8_t, 32> own;
    // Entry 0 is the most derived interface. It is copied out because the chain need not outlive
    // the callback, and assertOk ends the process if the call failed.
    service->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) { own = chain[0]; })
        .assertOk();
    const hidl_array<uint8_t, 32> zeros;
    EXPECT_NE(own, zeros);
    EXPECT_NE(own, IBase::hashDigest());
}

// Each row pairs a constant with the two parts that vary in its name, so a constant holding
// another method's or side's text fails on its own row.
TEST(TraceNamesTest, EachNameIsPrefixMethodAndSide) {
    namespace t = trace_names;
    struct Row {
        const char* constant;
        const char* method;
        const char* side;
    };
    const Row rows[] = {
        {t::kIsCopybitSupportedOutFormatClient, "isCopybitSupportedOutFormat", "client"},
        {t::kIsCopybitSupportedOutFormatServer, "isCopybitSupportedOutFormat", "server"},
        {t::kIsCopybitSupportedOutFormatPassthrough, "isCopybitSupportedOutFormat", "passthrough"},
        {t::kGetCopybitDefaultOutFormatClient, "getCopybitDefaultOutFormat", "client"},
        {t::kGetCopybitDefaultOutFormatServer, "getCopybitDefaultOutFormat", "server"},
        {t::kGetCopybitDefaultOutFormatPassthrough, "getCopybitDefaultOutFormat", "passthrough"},
        {t::kGetCopybitOutUsageClient, "getCopybitOutUsage", "client"},
        {t::kGetCopybitOutUsageServer, "getCopybitOutUsage", "server"},
        {t::kGetCopybitOutUsagePassthrough, "getCopybitOutUsage", "passthrough"},
        {t::kJpegencodeClient, "jpegencode", "client"},
        {t::kJpegencodeServer, "jpegencode", "server"},
        {t::kJpegencodePassthrough, "jpegencode", "passthrough"},
        {t::kCopybitClient, "copybit", "client"},
        {t::kCopybitServer, "copybit", "server"},
        {t::kCopybitPassthrough, "copybit", "passthrough"},
        {t::kJpegOpenClientClient, "jpegOpenClient", "client"},
        {t::kJpegOpenClientServer, "jpegOpenClient", "server"},
        {t::kJpegOpenClientPassthrough, "jpegOpenClient", "passthrough"},
        {t::kJpegCloseClientClient, "jpegCloseClient", "client"},
        {t::kJpegCloseClientServer, "jpegCloseClient", "server"},
        {t::kJpegCloseClientPassthrough, "jpegCloseClient", "passthrough"},
        {t::kInterfaceChainPassthrough, "interfaceChain", "passthrough"},
        {t::kDebugPassthrough, "debug", "passthrough"},
        {t::kInterfaceDescriptorPassthrough, "interfaceDescriptor", "passthrough"},
        {t::kGetHashChainPassthrough, "getHashChain", "passthrough"},
        {t::kLinkToDeathPassthrough, "linkToDeath", "passthrough"},
        {t::kPingPassthrough, "ping", "passthrough"},
        {t::kGetDebugInfoPassthrough, "getDebugInfo", "passthrough"},
        {t::kNotifySyspropsChangedPassthrough, "notifySyspropsChanged", "passthrough"},
        {t::kUnlinkToDeathPassthrough, "unlinkToDeath", "passthrough"},
    };
    // Seven methods with three sides each make 21, and nine base operations that have only a
    // passthrough name make 30. A new constant needs both a row and a new total.
    EXPECT_EQ(std::size(rows), 30u);
    for (const Row& row : rows) {
        // For ping this builds "HIDL::IHwCameraResourceService::ping::passthrough".
        EXPECT_EQ(std::string(row.constant),
                  std::string("HIDL::IHwCameraResourceService::") + row.method + "::" + row.side);
    }
}

}  // namespace
