// A service whose implementation has changed, to replay a recording against: the reference
// service but rotating the other way (`rotated`), or never answering copybit (`hanging`).
// Serves until killed.
#include <hidl/HidlTransportSupport.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ExampleCameraResource.h"
#include "ExampleRecordLayout.h"

namespace {

using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;

// Serves the example camera service under a chosen instance name with only copybit changed, in a
// mode fixed at construction from the first argument: the rotation is reversed before the base
// class handles the request, or the call blocks for good.
class ChangedResource : public camres_example::ExampleCameraResource {
  public:
    explicit ChangedResource(bool hang) : mHang(hang) {}

    Return<int32_t> copybit(const HwCopybitParam& param) override {
        if (mHang) {
            std::unique_lock<std::mutex> lock(mMutex);
            // The predicate stays false, so even a spurious wakeup returns to waiting and the pool
            // thread remains occupied.
            mNever.wait(lock, [] { return false; });
        }
        HwCopybitParam turned = param;
        camres_example::CopybitRequest r = camres_example::unpack(param);
        // 90 becomes 270, while 0 gives 360, which the modulo brings back to 0.
        r.rotation = static_cast<uint16_t>((360 - r.rotation) % 360);
        camres_example::pack(r, &turned);
        return ExampleCameraResource::copybit(turned);
    }

  private:
    const bool mHang;
    std::mutex mMutex;
    std::condition_variable mNever;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "rotated") != 0 && std::strcmp(argv[1], "hanging") != 0)) {
        std::fprintf(stderr, "usage: %s rotated|hanging <instance>\n", argv[0]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(4, true);
    const ::android::sp<ChangedResource> service =
        new ChangedResource(std::strcmp(argv[1], "hanging") == 0);
    if (service->registerAsService(argv[2]) != ::android::OK) return 1;
    std::printf("serving %s\n", argv[2]);
    // Output to a pipe is buffered in full, so without this flush a parent waiting for the line
    // would not see it while the process serves.
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
