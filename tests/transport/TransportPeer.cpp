// The peer process of the transport tests: exports one binder under the runtime directory
// given as argv[1], under the transport limits the further "key=value" arguments set (and
// "threads=N", its pool's size, 4 by default), prints
// "<path> <incarnation> <objectId>" and serves until killed or until its stdin closes.
// With --client first, it is a misbehaving client instead (see runClient).
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/IPCThreadState.h>
#include <hwhost/Endpoint.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/TransportLimits.h>

#include "RawConnection.h"
#include "Rings.h"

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

// kSendFd's memfds open in this process: a queued reply keeps a duplicate of one.
constexpr char kReplyMemfdName[] = "peer-reply";

int countReplyMemfds() {
    const std::string wanted = std::string("/memfd:") + kReplyMemfdName + " ";
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                strncmp(target, wanted.c_str(), wanted.size()) == 0) {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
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
                const int fd = memfd_create(kReplyMemfdName, MFD_CLOEXEC);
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
            case kSpin: {
                uint32_t us = 0;
                if (status_t st = data.readUint32(&us); st != OK) return st;
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
                while (std::chrono::steady_clock::now() < until) {
                }
                return OK;
            }
            case kForkReplyFds: {
                // The child is what a service's fork without exec makes: it must not keep the
                // descriptors of replies its parent has queued.
                const pid_t child = fork();
                if (child == 0) _exit(countReplyMemfds());
                int status = 0;
                if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return UNKNOWN_ERROR;
                return reply->writeUint32(static_cast<uint32_t>(WEXITSTATUS(status)));
            }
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
            case kFailWith: {
                int32_t status = OK;
                if (status_t st = data.readInt32(&status); st != OK) return st;
                return status;
            }
            default:
                return UNKNOWN_TRANSACTION;
        }
    }

private:
    std::atomic<uint32_t> mCount{0};
};

}  // namespace

bool applyLimit(const std::string& arg) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = arg.substr(0, eq);
    const long long v = std::stoll(arg.substr(eq + 1));
    hwhost::TransportLimits l = hwhost::transportLimits();
    if (key == "deadline_ms") l.messageDeadlineMs = v;
    else if (key == "max_conn") l.maxConnections = static_cast<size_t>(v);
    else if (key == "max_conn_peer") l.maxConnectionsPerPeer = static_cast<size_t>(v);
    else if (key == "fds_conn") l.maxHeldFdsPerConnection = static_cast<size_t>(v);
    else if (key == "fds_process") l.maxHeldFdsPerProcess = static_cast<size_t>(v);
    else if (key == "reply_ms") l.replyDeadlineMs = v;
    else if (key == "reply_bytes") l.maxQueuedReplyBytes = static_cast<size_t>(v);
    else if (key == "nofile") {
        rlimit r{static_cast<rlim_t>(v), static_cast<rlim_t>(v)};
        return setrlimit(RLIMIT_NOFILE, &r) == 0;
    } else return false;
    hwhost::setTransportLimits(l);
    return true;
}

std::vector<uint8_t> echoRequest(size_t n) {
    Parcel p;
    p.writeUint32(static_cast<uint32_t>(n));
    std::vector<uint8_t> bytes(n, 'e');
    p.write(bytes.data(), n);
    std::vector<uint8_t> wire;
    std::vector<int> fds;
    hwhost::ParcelWire::flatten(p, &wire, &fds);
    return wire;
}

// A client that does what a well-behaved one never would, then holds on until killed:
//   greet N    opens N connections and greets each; prints how many were answered
//   partial N  sends the first packet of a split message with N descriptors; prints "ok"
//   bigcall N  asks for an echo of N bytes and never reads the reply; prints "ok"
//   call N     looks the binder up as any client does and makes N echo calls; prints "ok"
//   doorbells N  opens N connections with shared rings, prints "ok", then rings every one of
//              them every 500 us with nothing published (run by scripts/attacks/)
int ringDoorbells(const std::string& path, uint64_t incarnation, size_t count) {
    std::vector<std::unique_ptr<RawConnection>> held;
    std::vector<hwhost::transport::SharedRings> rings(count);
    for (size_t i = 0; i < count; ++i) {
        held.push_back(std::make_unique<RawConnection>(path));
        RawConnection& c = *held.back();
        hwhost::UniqueFd memfd;
        if (!c.hello(incarnation) || hwhost::transport::SharedRings::create(&rings[i], &memfd) != 0) return 3;
        hwhost::WireHeader setup = RawConnection::header(hwhost::MessageKind::kRingSetup);
        setup.fdCount = 1;
        hwhost::WireHeader ack{};
        if (!c.sendMessage(setup, {}, {memfd.get()}) || !c.receive(&ack) || ack.status != OK) return 4;
    }
    printf("ok\n");
    fflush(stdout);
    const hwhost::WireHeader doorbell = RawConnection::header(hwhost::MessageKind::kDoorbell);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        for (auto& c : held) {
            if (!c->sendMessage(doorbell, {})) return 5;
        }
        next.tv_nsec += 500000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

int runClient(char** argv) {
    const std::string path = argv[0];
    const uint64_t incarnation = std::stoull(argv[1]);
    const uint64_t objectId = std::stoull(argv[2]);
    const std::string mode = argv[3];
    const size_t count = std::stoul(argv[4]);
    std::vector<std::unique_ptr<RawConnection>> held;
    auto transaction = [&](size_t length) {
        hwhost::WireHeader h = RawConnection::header(hwhost::MessageKind::kTransaction, static_cast<uint32_t>(length));
        h.code = kEcho;
        h.objectId = objectId;
        return h;
    };
    if (mode == "doorbells") return ringDoorbells(path, incarnation, count);
    if (mode == "call") {
        sp<IBinder> binder = hwhost::connectBinder(hwhost::EndpointAddress{path, incarnation}, objectId);
        status_t st = binder == nullptr ? NAME_NOT_FOUND : OK;
        for (size_t i = 0; i < count && st == OK; ++i) {
            Parcel data, reply;
            data.writeUint32(1);
            data.write("c", 1);
            st = binder->transact(kEcho, data, &reply);
        }
        if (st == OK) {
            printf("ok\n");
        } else {
            printf("failed %d\n", st);
        }
    } else if (mode == "greet") {
        size_t acked = 0;
        for (size_t i = 0; i < count; ++i) {
            held.push_back(std::make_unique<RawConnection>(path));
            held.back()->setWaitMs(3000);
            if (held.back()->hello(incarnation)) ++acked;
        }
        printf("%zu\n", acked);
    } else {
        held.push_back(std::make_unique<RawConnection>(path));
        RawConnection& c = *held.back();
        if (!c.hello(incarnation)) return 3;
        bool sent;
        if (mode == "partial") {
            int pipeFds[2];
            if (pipe2(pipeFds, O_CLOEXEC) != 0) return 4;
            sent = c.sendMessage(transaction(100000), std::vector<uint8_t>(100, 0), std::vector<int>(count, pipeFds[0]));
        } else {
            sent = c.sendSplit(transaction(echoRequest(count).size()), echoRequest(count));
        }
        printf("%s\n", sent ? "ok" : "failed");
    }
    fflush(stdout);
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    std::thread([] {
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();
    if (std::string(argv[1]) == "--client") return argc < 8 ? 2 : runClient(argv + 3);
    size_t threads = 4;
    for (int i = 2; i < argc; ++i) {
        if (strncmp(argv[i], "threads=", 8) == 0) {
            threads = std::stoul(argv[i] + 8);
        } else if (!applyLimit(argv[i])) {
            return 2;
        }
    }

    configureRpcThreadpool(threads, true);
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
