// Implements the camera resource interface in a few lines and prints what its methods and
// the inherited base-interface operations answer, called directly and through a proxy on the
// implementation's own stub (the same transaction path that a remote client takes).
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::DebugInfo;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

// Only the seven methods; every base-interface operation is the interface class's default.
class TinyCameraResource : public IHwCameraResourceService {
  public:
    // The answer compares against the same constant that getCopybitDefaultOutFormat() returns, so
    // the default format is the one format reported as supported.
    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override {
        return outFormat == kNv21;
    }
    Return<int32_t> getCopybitDefaultOutFormat() override { return kNv21; }
    // Success and failure share one signed value: a usage mask is positive and a refusal is
    // negative, so callers test the sign before using the bits.
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        return value == kNv21 ? 0x33 : -22;
    }
    // The callback runs before this method returns. A size is reported even when no client is
    // open, so a caller has to look at the second value, which depends on mOpenClients, before
    // believing the first. With data[0] = 42 the size is 42000.
    Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) override {
        // A stand-in for an encoder: the size it reports is the first plain byte times 1000.
        _hidl_cb(uint64_t{config.data[0]} * 1000, mOpenClients > 0 ? 0 : -19);
        return {};
    }
    // Only the presence of both handles is tested. A zero-initialised parameter, as show() passes,
    // has neither and gets -22.
    Return<int32_t> copybit(const HwCopybitParam& param) override {
        return param.handle1.getNativeHandle() != nullptr &&
                       param.handle2.getNativeHandle() != nullptr
                   ? 0
                   : -22;
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        // A zero in either argument is refused before the count changes, so a failed open needs no
        // matching close.
        if (value1 == 0 || value2 == 0) return -22;
        ++mOpenClients;
        return 0;
    }
    Return<int32_t> jpegCloseClient() override {
        // Testing for zero first keeps the count from going negative; a close without an open
        // answers -2.
        if (mOpenClients == 0) return -2;
        --mOpenClients;
        return 0;
    }

  private:
    static constexpr int32_t kNv21 = 17;
    // Number of opens not yet closed. Both passes in main() use the same object, so what the first
    // leaves here is seen by the second.
    int mOpenClients = 0;
};

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Room for two hex digits and the terminator that snprintf adds.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        // The zero padding keeps two characters per byte: 0x0a becomes "0a", and a 32-byte digest
        // is always 64 characters.
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The call order matters. jpegOpenClient comes before jpegencode so that the encoder answers 0,
// and jpegCloseClient brings the count back to zero, so a second run on the same implementation
// prints the same answers.
void show(const char* title, IHwCameraResourceService& service) {
    std::printf("%s (isRemote %s)\n", title, service.isRemote() ? "true" : "false");
    std::printf("  isCopybitSupportedOutFormat(17) = %s\n",
                bool(service.isCopybitSupportedOutFormat(17)) ? "true" : "false");
    std::printf("  getCopybitDefaultOutFormat()    = %" PRId32 "\n",
                int32_t(service.getCopybitDefaultOutFormat()));
    std::printf("  getCopybitOutUsage(17)          = %" PRId32 "\n",
                int32_t(service.getCopybitOutUsage(17)));
    std::printf("  jpegOpenClient(640, 480)        = %" PRId32 "\n",
                int32_t(service.jpegOpenClient(640, 480)));

    // Value initialisation leaves both handles null and the other bytes zero; only the byte that
    // jpegencode reads is then set.
    HwJpegEncoderConfig config{};
    config.data[0] = 42;
    service
        .jpegencode(config,
                    [](uint64_t size, int32_t result) {
                        std::printf("  jpegencode(...)                 -> (%" PRIu64 ", %" PRId32
                                    ")\n",
                                    size, result);
                    })
        .assertOk();
    // The handles stay null on purpose, to show the refusal code.
    HwCopybitParam param{};
    std::printf("  copybit(no handles)             = %" PRId32 "\n",
                int32_t(service.copybit(param)));
    std::printf("  jpegCloseClient()               = %" PRId32 "\n",
                int32_t(service.jpegCloseClient()));

    // The list is passed by reference to the callback, so it is printed there and not kept for
    // later.
    service
        .interfaceChain([](const hidl_vec<hidl_string>& chain) {
            for (const auto& name : chain)
                std::printf("  interfaceChain                  : %s\n", name.c_str());
        })
        .assertOk();
    service
        .interfaceDescriptor([](const hidl_string& d) {
            std::printf("  interfaceDescriptor             : %s\n", d.c_str());
        })
        .assertOk();
    service
        .getHashChain([](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
            for (const auto& digest : chain)
                std::printf("  getHashChain                    : %s\n",
                            hex(digest.data(), 32).c_str());
        })
        .assertOk();
    service
        .getDebugInfo([](const DebugInfo& info) {
            std::printf("  getDebugInfo                    : pid %" PRId32 ", ptr %" PRIu64
                        ", arch %d\n",
                        info.pid, info.ptr, static_cast<int>(info.arch));
        })
        .assertOk();
    std::printf("  ping()                          : %s\n",
                service.ping().isOk() ? "ok" : "failed");
    std::printf("  notifySyspropsChanged()         : %s\n",
                service.notifySyspropsChanged().isOk() ? "ok" : "failed");
}

}  // namespace

int main() {
    sp<TinyCameraResource> impl = new TinyCameraResource();
    show("direct", *impl);
    std::printf("\n");
    // The proxy holds the stub and the stub holds impl, so calls are packed into a transaction and
    // unpacked again without leaving the process.
    sp<IHwCameraResourceService> proxy =
        new BpHwHwCameraResourceService(sp<IBinder>(new BnHwHwCameraResourceService(impl)));
    show("through a proxy on its stub", *proxy);
    return 0;
}
