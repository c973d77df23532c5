// The peer process of the transport tests: exports one binder under the runtime directory
// given as argv[1], prints "<path> <incarnation> <objectId>" and serves until killed or
// until its stdin closes.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwhost/Endpoint.h>

#include "PeerProtocol.h"

using namespace android;
using namespace android::hardware;
using namespace transport_test;

namespace {

uint32_t countFds() {
    uint32_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

class PeerBinder : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                        TransactCallback callback) override {
        const uint32_t before = mCount.fetch_add(1);
        switch (code) {
            case kEcho: {
                uint32_t n = 0;
                if (status_t st = data.readUint32(&n); st != OK) return st;
                std::vector<uint8_t> bytes(n);
                if (status_t st = data.read(bytes.data(), n); st != OK) return st;
                reply->writeUint32(n);
                return reply->write(bytes.data(), n);
            }
            case kReadFd: {
                const native_handle_t* h = nullptr;
                if (status_t st = data.readNativeHandleNoDup(&h); st != OK) return st;
                if (h->numFds != 1) return BAD_VALUE;
                char buf[256] = {};
                const ssize_t n = pread(h->data[0], buf, sizeof(buf) - 1, 0);
                if (n < 0) return -errno;
                return reply->writeCString(buf);
            }
            case kIdentity:
                reply->writeInt32(IPCThreadState::self()->getCallingPid());
                return reply->writeUint32(IPCThreadState::self()->getCallingUid());
            case kBlock:
                write(STDOUT_FILENO, "B\n", 2);
                for (;;) pause();
            case kFail:
                return PERMISSION_DENIED;
            case kFdCount:
                return reply->writeUint32(countFds());
            case kSendFd: {
                const char* text = nullptr;
                if (status_t st = data.readCString(&text); st != OK || text == nullptr) return BAD_VALUE;
                const int fd = memfd_create("peer", MFD_CLOEXEC);
                if (fd < 0 || write(fd, text, strlen(text)) < 0) return -errno;
                native_handle_t* h = native_handle_create(1, 0);
                h->data[0] = fd;
                reply->writeNativeHandleNoDup(h);
                // The reply is sent from the callback while the handle is still open.
                callback(*reply);
                native_handle_close(h);
                native_handle_delete(h);
                return OK;
            }
            case kCount:
                return reply->writeUint32(before);
            case kEchoBuffer: {
                uint64_t n = 0;
                if (status_t st = data.readUint64(&n); st != OK) return st;
                size_t handle = 0;
                const void* buf = nullptr;
                if (status_t st = data.readBuffer(n, &handle, &buf); st != OK) return st;
                size_t out = 0;
                reply->writeUint64(n);
                reply->writeBuffer(buf, n, &out);
                callback(*reply);  // `buf` lives in `data`: reply while it does
                return OK;
            }
            default:
                return UNKNOWN_TRANSACTION;
        }
    }

private:
    std::atomic<uint32_t> mCount{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    std::thread([] {
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();

    configureRpcThreadpool(4, true);
    sp<BHwBinder> binder = new PeerBinder();
    hwhost::EndpointAddress address;
    uint64_t id = 0;
    if (status_t st = hwhost::exportBinder(binder, argv[1], &address, &id); st != OK) {
        fprintf(stderr, "peer: export failed: %d\n", st);
        return 1;
    }
    printf("%s %" PRIu64 " %" PRIu64 "\n", address.path.c_str(), address.incarnation, id);
    fflush(stdout);
    joinRpcThreadpool();
}
