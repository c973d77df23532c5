// camres_client: looks up an instance, calls all seven methods with real memory behind the
// handles and prints each answer; the exit status is 1 if anything failed.
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "MemfdHandle.h"

using ::android::sp;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

int gFailures = 0;

void fail(const char* what, const std::string& why) {
    std::printf("%s FAILED: %s\n", what, why.c_str());
    ++gFailures;
}

// The value of a call, or `fallback` after reporting its transport failure.
template <typename T>
T valueOf(const char* what, const Return<T>& ret, T fallback) {
    if (!ret.isOk()) {
        fail(what, ret.description());
        return fallback;
    }
    return ret;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <instance>\n", argv[0]);
        return 2;
    }
    const sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(argv[1]);
    if (service == nullptr) {
        std::fprintf(stderr, "camres_client: no service %s/%s\n",
                     IHwCameraResourceService::descriptor, argv[1]);
        return 1;
    }
    std::printf("connected to %s/%s (%s)\n", IHwCameraResourceService::descriptor, argv[1],
                service->isRemote() ? "remote" : "in process");

    const int32_t format =
        valueOf("getCopybitDefaultOutFormat", service->getCopybitDefaultOutFormat(), -1);
    std::printf("getCopybitDefaultOutFormat() = %d\n", format);
    const bool supported =
        valueOf("isCopybitSupportedOutFormat", service->isCopybitSupportedOutFormat(format), false);
    std::printf("isCopybitSupportedOutFormat(%d) = %s\n", format, supported ? "true" : "false");
    if (!supported) fail("isCopybitSupportedOutFormat", "the default format is not supported");
    const int32_t usage = valueOf("getCopybitOutUsage",
                                  service->getCopybitOutUsage(static_cast<uint32_t>(format)), -1);
    std::printf("getCopybitOutUsage(%d) = 0x%x\n", format, static_cast<unsigned>(usage));

    // copybit: the service reads the source memfd and writes the destination memfd.
    const std::vector<uint8_t> picture = camres_example::testPattern(640 * 480 * 3 / 2);
    {
        camres_example::FdHandle src = camres_example::FdHandle::memfd("camres-src", picture);
        camres_example::FdHandle dst = camres_example::FdHandle::memfd("camres-dst");
        if (!src.ok() || !dst.ok()) {
            fail("copybit", "cannot make memfds");
        } else {
            HwCopybitParam param{};
            param.handle1 = src.handle();
            param.handle2 = dst.handle();
            const int32_t copied = valueOf("copybit", service->copybit(param), -1);
            std::printf("copybit(%zu bytes) = %d\n", picture.size(), copied);
            if (copied != static_cast<int32_t>(picture.size()) || dst.contents() != picture) {
                fail("copybit", "the destination does not hold the source's bytes");
            }
        }
    }

    const int32_t opened = valueOf("jpegOpenClient", service->jpegOpenClient(640, 480), -1);
    std::printf("jpegOpenClient(640, 480) = %d\n", opened);
    if (opened != 0) fail("jpegOpenClient", "non-zero answer");

    {
        camres_example::FdHandle in = camres_example::FdHandle::memfd("camres-jpeg-in", picture);
        camres_example::FdHandle out = camres_example::FdHandle::memfd("camres-jpeg-out");
        if (!in.ok() || !out.ok()) {
            fail("jpegencode", "cannot make memfds");
        } else {
            HwJpegEncoderConfig config{};
            config.handle1 = in.handle();
            config.handle2 = out.handle();
            uint64_t encodedSize = 0;
            int32_t result = -1;
            int calls = 0;
            const Return<void> ret = service->jpegencode(config, [&](uint64_t size, int32_t res) {
                encodedSize = size;
                result = res;
                ++calls;
            });
            if (!ret.isOk()) {
                fail("jpegencode", ret.description());
            } else {
                std::printf("jpegencode(%zu bytes) -> size %" PRIu64 ", result %d\n",
                            picture.size(), encodedSize, result);
                if (calls != 1 || result != 0 || out.contents().size() != encodedSize) {
                    fail("jpegencode", "the answer does not match the output written");
                }
            }
        }
    }

    const int32_t closed = valueOf("jpegCloseClient", service->jpegCloseClient(), -1);
    std::printf("jpegCloseClient() = %d\n", closed);
    if (closed != 0) fail("jpegCloseClient", "non-zero answer");

    std::printf("%s\n", gFailures == 0 ? "all calls succeeded" : "some calls failed");
    return gFailures == 0 ? 0 : 1;
}
