// The benchmarks' service process: an implementation that does no work of its own, so a
// call costs only its path through the library and the runtime; a plain binder that takes a
// buffer object of any size and replies small, for the payload rows; and a raw echo server on
// each inherited socket for the baseline between the same two processes.
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/ProcessState.h>
#include <hwhost/Endpoint.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "MallocCounter.h"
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

// Reads the buffer object (so its checks run) and replies with one word.
class PayloadSink : public ::android::hardware::BHwBinder {
  protected:
    ::android::status_t onTransact(uint32_t, const ::android::hardware::Parcel& data,
                                   ::android::hardware::Parcel* reply, uint32_t,
                                   TransactCallback) override {
        uint32_t size = 0;
        if (::android::status_t st = data.readUint32(&size); st != ::android::OK) return st;
        size_t handle = 0;
        const void* bytes = nullptr;
        if (::android::status_t st = data.readBuffer(size, &handle, &bytes); st != ::android::OK)
            return st;
        return reply->writeInt32(static_cast<int32_t>(size));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: %s <instance> <binder threads> <raw sockets from fd 3> "
                     "<runtime dir>\n(the payload sink's address is written to the descriptor "
                     "after the raw sockets)\n",
                     argv[0]);
        return 2;
    }
    // A test or benchmark that crashes must not leave its service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    // Pinned before any thread starts, so that every thread of the service keeps to the CPU.
    if (const char* cpu = std::getenv("CAMRES_BENCH_CPU"); cpu != nullptr) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(std::atoi(cpu), &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) return 1;
    }
    // The benchmark reads this process's allocations from a word it shares with us.
    if (const char* fd = std::getenv("CAMRES_BENCH_ALLOC_FD"); fd != nullptr) {
        void* word = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED,
                          std::atoi(fd), 0);
        if (word == MAP_FAILED) return 1;
        close(std::atoi(fd));
        camres_bench::countAllocationsInto(static_cast<std::atomic<uint64_t>*>(word));
    }
    const int threads = std::atoi(argv[2]);
    const int rawSockets = std::atoi(argv[3]);
    if (threads < 1 || threads > 64 || rawSockets < 0 || rawSockets > 64) return 2;

    std::vector<std::thread> echoes;
    for (int i = 0; i < rawSockets; ++i) echoes.emplace_back(camres_bench::serveRawPingPong, 3 + i);

    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), true);
    // Started before registering, so that the first client finds every binder thread up
    // (joining would start the same configured pool, only later).
    ::android::hardware::ProcessState::self()->startThreadPool();
    const ::android::sp<IHwCameraResourceService> service = new IdleCameraResource();
    if (service->registerAsService(argv[1]) != ::android::OK) return 1;
    const ::android::sp<::android::hardware::BHwBinder> sink = new PayloadSink();
    ::hwhost::EndpointAddress address;
    uint64_t objectId = 0;
    if (::hwhost::exportBinder(sink, argv[4], &address, &objectId) != ::android::OK) return 1;
    const int addressFd = 3 + rawSockets;
    dprintf(addressFd, "%s %" PRIu64 " %" PRIu64 "\n", address.path.c_str(), address.incarnation,
            objectId);
    close(addressFd);
    ::android::hardware::joinRpcThreadpool();
    for (std::thread& t : echoes) t.join();
    return 1;
}
