// The benchmarks' service process: an implementation that does no work of its own, so a
// call costs only its path through the library and the runtime, and a raw echo server on
// each inherited socket for the ping-pong baseline between the same two processes.
#include <hidl/HidlTransportSupport.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "RawPingPong.h"

namespace {

using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::velto::hardware::camera::camResource::V1_0;

class IdleCameraResource : public IHwCameraResourceService {
  public:
    Return<bool> isCopybitSupportedOutFormat(int32_t) override { return true; }
    Return<int32_t> getCopybitDefaultOutFormat() override { return 17; }
    Return<int32_t> getCopybitOutUsage(uint32_t) override { return 0x33; }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        cb(0, 0);
        return Void();
    }
    Return<int32_t> copybit(const HwCopybitParam&) override { return 0; }
    Return<int32_t> jpegOpenClient(uint32_t, uint32_t) override { return 0; }
    Return<int32_t> jpegCloseClient() override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <instance> <binder threads> <raw sockets from fd 3>\n",
                     argv[0]);
        return 2;
    }
    // A test or benchmark that crashes must not leave its service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    const int threads = std::atoi(argv[2]);
    const int rawSockets = std::atoi(argv[3]);
    if (threads < 1 || threads > 64 || rawSockets < 0 || rawSockets > 64) return 2;

    std::vector<std::thread> echoes;
    for (int i = 0; i < rawSockets; ++i) echoes.emplace_back(camres_bench::serveRawPingPong, 3 + i);

    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), true);
    const ::android::sp<IHwCameraResourceService> service = new IdleCameraResource();
    if (service->registerAsService(argv[1]) != ::android::OK) return 1;
    ::android::hardware::joinRpcThreadpool();
    for (std::thread& t : echoes) t.join();
    return 1;
}
