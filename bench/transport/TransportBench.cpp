// A cross-process transaction against a raw socket ping-pong of the same bytes (and
// descriptors) between the same two processes, in the same run; and throughput with several
// client threads. Also the stream framing the transport did not choose, for the record.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Binder.h>
#include <hwbinder/ProcessState.h>
#include <hwhost/Endpoint.h>

using namespace android;
using namespace android::hardware;

namespace {

// Compares a binder transaction between two processes with plain socket ping-pongs that carry the
// same payload. startServer forks a child that echoes on each raw socket in a thread of its own
// and exports an EchoBinder, whose address comes back through a pipe. The parent keeps that
// address and its socket ends in the object server() returns, and the benchmarks take them from
// there, so startServer has to run before any benchmark. At the end main kills the child and reaps
// it.
constexpr uint32_t kEcho = 1;
constexpr uint32_t kTakeFds = 2;
constexpr int kMaxThreads = 4;
// Sizes the echo buffer, so a message with its header must fit: the largest, 61440 + 48 = 61488
// bytes, does.
constexpr size_t kMaxBytes = 64 * 1024;

// Expects a count, that many bytes and, for kTakeFds, a handle after them. The reply repeats the
// count and the bytes but not the handle.
class EchoBinder : public BHwBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t, TransactCallback) override {
        uint32_t n = 0;
        if (status_t st = data.readUint32(&n); st != OK) return st;
        const void* bytes = data.data() + data.dataPosition();
        if (code == kTakeFds) {
            // Parcel pads what it writes to 4 bytes, so the handle starts at the next multiple of
            // 4: a count of 5 skips 8. `bytes` was taken before this move and still points at the
            // payload.
            data.setDataPosition(data.dataPosition() + ((n + 3) & ~3u));
            const native_handle_t* h = nullptr;
            if (status_t st = data.readNativeHandleNoDup(&h); st != OK) return st;
        }
        reply->writeUint32(n);
        return reply->write(bytes, n);
    }
};

// Echoes every packet back; received descriptors are closed, as the transport's server does.
void rawEcho(int fd, bool stream) {
    std::vector<uint8_t> buf(kMaxBytes + 8);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    for (;;) {
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        // recvmsg overwrites this with the length received, so the header is filled in anew for
        // each message.
        msg.msg_controllen = sizeof(control);
        ssize_t n;
        if (stream) {
            // Framed stream: an 8-byte length (taken with any descriptors), then the body.
            iov.iov_len = 8;
            // MSG_WAITALL is needed because a stream may deliver fewer bytes than asked for. A
            // short read ends the whole server process, not just this thread.
            if (recvmsg(fd, &msg, MSG_WAITALL) != 8) _exit(0);
            uint64_t len;
            memcpy(&len, buf.data(), 8);
            if (recv(fd, buf.data() + 8, len, MSG_WAITALL) != static_cast<ssize_t>(len)) _exit(0);
            // The body was read in behind its prefix, so the buffer holds the full frame and one
            // send returns it.
            n = static_cast<ssize_t>(len + 8);
        } else {
            n = recvmsg(fd, &msg, 0);
            if (n <= 0) _exit(0);
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // What is left after the header is an array of ints; 8 bytes mean two descriptors.
            // Without the close below, each message would leave its descriptors open in the server
            // until it ran out.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int one;
                memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                close(one);
            }
        }
        if (send(fd, buf.data(), n, MSG_NOSIGNAL) != n) _exit(0);
    }
}

struct Server {
    // The parent's socket ends, one for each client thread.
    int raw[kMaxThreads] = {};
    int stream = -1;
    hwhost::EndpointAddress address;
    uint64_t objectId = 0;
    pid_t pid = -1;
};

Server& server() {
    static Server s;
    return s;
}

int gFds[2];

// Forks the server process before any thread exists here.
void startServer() {
    Server& s = server();
    int rawPairs[kMaxThreads][2], streamPair[2], addr[2];
    // The pairs must exist before the fork, which is how both processes come to hold them.
    for (auto& p : rawPairs) socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streamPair);
    pipe2(addr, O_CLOEXEC);
    char dir[] = "/tmp/hwbench-XXXXXX";
    mkdtemp(dir);
    s.pid = fork();
    if (s.pid == 0) {
        // Has the kernel kill the child if the parent dies before it reaches its own kill.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (auto& p : rawPairs) std::thread(rawEcho, p[1], false).detach();
        std::thread(rawEcho, streamPair[1], true).detach();
        // One thread more than the largest number of client threads; `true` says that this thread
        // will join the pool.
        configureRpcThreadpool(kMaxThreads + 1, true);
        sp<BHwBinder> binder = new EchoBinder();
        hwhost::EndpointAddress a;
        uint64_t id = 0;
        if (hwhost::exportBinder(binder, dir, &a, &id) != OK) _exit(1);
        ProcessState::self()->startThreadPool();
        // Written only after the export and the start of the pool, so the line also tells the
        // parent that the binder can be called.
        dprintf(addr[1], "%s %" PRIu64 " %" PRIu64 "\n", a.path.c_str(), a.incarnation, id);
        // This thread stays in the pool, which keeps the child from running on into the parent's
        // code below.
        joinRpcThreadpool();
    }
    for (int i = 0; i < kMaxThreads; ++i) s.raw[i] = rawPairs[i][0];
    s.stream = streamPair[0];
    char line[256] = {};
    // Reads byte by byte up to the newline, because the pipe's write end stays open and no end of
    // file marks the end of the line. Stopping at 255 bytes leaves the final zero in place.
    for (size_t i = 0; i < sizeof(line) - 1 && read(addr[0], &line[i], 1) == 1 && line[i] != '\n'; ++i) {
    }
    char path[200] = {};
    // The field order must match the dprintf in the child; 199 leaves room for the terminating
    // zero in `path`.
    sscanf(line, "%199s %" SCNu64 " %" SCNu64, path, &s.address.incarnation, &s.objectId);
    s.address.path = path;
    // Created after the fork, so the server does not inherit them and gets its descriptors only
    // from messages.
    gFds[0] = memfd_create("bench-a", MFD_CLOEXEC);
    gFds[1] = memfd_create("bench-b", MFD_CLOEXEC);
}

void BM_RawSeqpacketPingPong(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool withFds = state.range(1) != 0;
    // Each thread has its own socket, so no thread can pick up another's reply.
    const int fd = server().raw[state.thread_index()];
    std::vector<uint8_t> out(n + 48, 0x5a), in(n + 48);  // + the transport's header, for the same bytes
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)];
    for (auto _ : state) {
        iovec iov{out.data(), out.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (withFds) {
            // Sending gives the receiver new descriptors and leaves these open, so the same two
            // serve every iteration.
            int dups[2] = {gFds[0], gFds[1]};
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(dups));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c == nullptr) abort();
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(dups));
            memcpy(CMSG_DATA(c), dups, sizeof(dups));
        }
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 || recv(fd, in.data(), in.size(), 0) <= 0) {
            state.SkipWithError("raw ping-pong failed");
            break;
        }
    }
    // Counts the payload once, without the 48 header bytes or the echo, as the other benchmarks
    // do, so the rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_RawStreamPingPong(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const int fd = server().stream;
    std::vector<uint8_t> out(n + 48 + 8, 0x5a), in(n + 48 + 8);
    // The prefix does not count itself: for n = 64 it holds 112, and 120 bytes travel each way.
    const uint64_t len = n + 48;
    memcpy(out.data(), &len, 8);
    for (auto _ : state) {
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0 ||
            recv(fd, in.data(), 8, MSG_WAITALL) != 8 ||
            recv(fd, in.data() + 8, len, MSG_WAITALL) != static_cast<ssize_t>(len)) {
            state.SkipWithError("stream ping-pong failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_TransportRoundTrip(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool withFds = state.range(1) != 0;
    // Connected once, by the first run, and shared by all threads and later runs.
    static sp<IBinder> binder = hwhost::connectBinder(server().address, server().objectId);
    if (binder == nullptr) {
        state.SkipWithError("no binder");
        return;
    }
    std::vector<uint8_t> bytes(n, 0x5a);
    // The handle only borrows gFds: native_handle_delete frees its memory without closing them, so
    // later runs can still send them.
    native_handle_t* h = native_handle_create(2, 0);
    h->data[0] = gFds[0];
    h->data[1] = gFds[1];
    for (auto _ : state) {
        Parcel data, reply;
        data.writeUint32(static_cast<uint32_t>(n));
        data.write(bytes.data(), n);
        if (withFds) data.writeNativeHandleNoDup(h);
        // The code must match the parcel, as the server looks for a handle only under kTakeFds.
        if (binder->transact(withFds ? kTakeFds : kEcho, data, &reply) != OK) {
            state.SkipWithError("transact failed");
            break;
        }
        benchmark::DoNotOptimize(reply.dataSize());
    }
    native_handle_delete(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {64, 4096, 65536 - 4096}) b->Args({n, 0});
    b->Args({64, 1});
    b->Args({4096, 1});
}

// Much of each round trip is spent in the other process, which this one's CPU time would miss, so
// wall time decides.
BENCHMARK(BM_RawSeqpacketPingPong)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_TransportRoundTrip)->Apply(sizes)->UseRealTime();
BENCHMARK(BM_RawStreamPingPong)->Arg(64)->Arg(4096)->Arg(65536 - 4096)->UseRealTime();
// Runs with 1, 2 and 4 threads. The upper bound may not exceed kMaxThreads, since the thread index
// selects an entry of `raw`.
BENCHMARK(BM_RawSeqpacketPingPong)->Args({64, 0})->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_TransportRoundTrip)->Args({64, 0})->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    startServer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(server().pid, SIGKILL);
    waitpid(server().pid, nullptr, 0);
}
