// The service process of the end-to-end tests: the example implementation under a given
// instance, with a given number of binder threads, one call that blocks, calls that fail
// on request and an open that answers no result code.
#include <fcntl.h>
#include <hidl/HidlTransportSupport.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ExampleCameraResource.h"
#include "TestServiceProtocol.h"

namespace {

using ::android::hardware::Return;
using ::android::hardware::Status;

Status requestedFailure() {
    return Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, camres_test::kFailureMessage);
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Moves from, resets and assigns the fields of the record it was handed, as an
// implementation may: what the request parcel owns must stay open until the parcel goes.
int32_t mutateHandedRecord(const camres_example::HwCopybitParam& param) {
    const native_handle_t* first = param.handle1.getNativeHandle();
    const native_handle_t* second = param.handle2.getNativeHandle();
    if (first == nullptr || second == nullptr || first->numFds < 1 || second->numFds < 1)
        return -EINVAL;
    const int fd1 = first->data[0];
    const int fd2 = second->data[0];
    auto& mine = const_cast<camres_example::HwCopybitParam&>(param);
    { ::android::hardware::hidl_handle taken(std::move(mine.handle1)); }
    mine.handle2 = ::android::hardware::hidl_handle();
    mine.handle1 = static_cast<const native_handle_t*>(nullptr);
    return isOpen(fd1) && isOpen(fd2) ? 0 : -EBADF;
}

class BlockingCameraResource : public camres_example::ExampleCameraResource {
  public:
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        if (value == camres_test::kFailingUsage) return requestedFailure();
        if (value == camres_test::kForwardDeadUsage) return mDownstream->getCopybitOutUsage(value);
        if (value == camres_test::kDeadStatusUsage)
            return Status::fromStatusT(::android::DEAD_OBJECT);
        return ExampleCameraResource::getCopybitOutUsage(value);
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        if (value1 == camres_test::kPositiveOpenWidth) return camres_test::kPositiveOpenAnswer;
        if (value1 == camres_test::kForwardDeadUsage)
            return mDownstream->jpegOpenClient(value1, value2);
        return ExampleCameraResource::jpegOpenClient(value1, value2);
    }
    Return<void> jpegencode(const camres_example::HwJpegEncoderConfig& config,
                            jpegencode_cb _hidl_cb) override {
        if (config.data[0] == camres_test::kFailAfterReplyMarker) {
            _hidl_cb(0, -EIO);
            return requestedFailure();
        }
        if (config.data[0] == camres_test::kFailWithoutReplyMarker) return requestedFailure();
        if (config.data[0] == camres_test::kForwardDeadMarker)
            return mDownstream->jpegencode(config, _hidl_cb);
        return ExampleCameraResource::jpegencode(config, std::move(_hidl_cb));
    }
    Return<void> debug(
        const ::android::hardware::hidl_handle& fd,
        const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options) override {
        for (const auto& option : options) {
            if (option == camres_test::kForwardDeadOption) return mDownstream->debug(fd, {});
        }
        return ExampleCameraResource::debug(fd, options);
    }
    // An answer of its own, which a remote caller must see as given, less the address.
    Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb) override {
        ::android::hidl::base::V1_0::DebugInfo info;
        info.pid = camres_test::kDebugInfoPid;
        info.ptr = camres_test::kDebugInfoPtr;
        info.arch = ::android::hidl::base::V1_0::DebugInfo::Architecture::IS_32BIT;
        _hidl_cb(info);
        return ::android::hardware::Void();
    }
    // With the block marker, handle2 is a pipe to announce the call on and handle1 a pipe
    // that is never written: the call stays in the service until the process is killed.
    Return<int32_t> copybit(const camres_example::HwCopybitParam& param) override {
        if (param.data[0] == camres_test::kMutateMarker) return mutateHandedRecord(param);
        if (param.data[0] != camres_test::kBlockMarker)
            return ExampleCameraResource::copybit(param);
        const native_handle_t* wait = param.handle1.getNativeHandle();
        const native_handle_t* announce = param.handle2.getNativeHandle();
        if (wait == nullptr || announce == nullptr || wait->numFds < 1 || announce->numFds < 1)
            return -EINVAL;
        const char byte = 'B';
        if (write(announce->data[0], &byte, 1) != 1) return -errno;
        char sink = 0;
        while (read(wait->data[0], &sink, 1) < 0 && errno == EINTR) {
        }
        return -ECANCELED;
    }

  private:
    // A service this one depends on, gone: every call on it fails with DEAD_OBJECT.
    const ::android::sp<camres_example::IHwCameraResourceService> mDownstream =
        new ::vendor::velto::hardware::camera::camResource::V1_0::BpHwHwCameraResourceService(
            nullptr);
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <instance> <binder threads>\n", argv[0]);
        return 2;
    }
    // A test or benchmark that crashes must not leave its service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    const int threads = std::atoi(argv[2]);
    if (threads < 1 || threads > 64) {
        std::fprintf(stderr, "bad thread count %s\n", argv[2]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(static_cast<size_t>(threads), true);
    const ::android::sp<camres_example::IHwCameraResourceService> service =
        new BlockingCameraResource();
    const ::android::status_t status = service->registerAsService(argv[1]);
    if (status != ::android::OK) {
        std::fprintf(stderr, "cannot register %s: %s\n", argv[1],
                     ::android::statusToString(status).c_str());
        return 1;
    }
    ::android::hardware::joinRpcThreadpool();
    return 1;
}
