// The reference implementation's methods: argument checks, per-client encoder state and the
// state dump; the pixel work is in Blit.cpp and JpegEncode.cpp.
#include "ExampleCameraResource.h"

#include <dirent.h>
#include <hwbinder/IPCThreadState.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Blit.h"
#include "FileAccess.h"
#include "JpegEncode.h"

namespace camres_example {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IPCThreadState;
using ::android::hardware::Return;
using ::android::hardware::Void;

struct ExampleCameraResource::JpegClient {
    JpegClient(pid_t p, uint32_t w, uint32_t h) : pid(p), maxWidth(w), maxHeight(h) {}
    const pid_t pid;
    const uint32_t maxWidth;
    const uint32_t maxHeight;
    std::mutex lock;  // one encode at a time on the compressor
    JpegCompressor compressor;
    uint64_t encodes = 0;  // guarded by lock
};

namespace {

int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Writes `text` to a descriptor the caller owns without waiting on it past `budgetMs`: a pipe
// nobody reads must not hold a binder thread. Writes of at most PIPE_BUF after POLLOUT do
// not block on a pipe; sockets get MSG_DONTWAIT.
void writeBounded(int fd, const std::string& text, int budgetMs) {
    // A reader that closed its end must not stop the process with SIGPIPE.
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

    const int64_t deadline = nowMs() + budgetMs;
    const char* p = text.data();
    size_t left = text.size();
    bool sawEpipe = false;
    while (left > 0) {
        const int64_t wait = deadline - nowMs();
        if (wait <= 0) break;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        const size_t chunk = left < PIPE_BUF ? left : PIPE_BUF;
        ssize_t n = send(fd, p, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, p, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == EPIPE) sawEpipe = true;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }

    if (sawEpipe && !wasPending) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

int countOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

ExampleCameraResource::ExampleCameraResource() = default;
ExampleCameraResource::~ExampleCameraResource() = default;

Return<bool> ExampleCameraResource::isCopybitSupportedOutFormat(int32_t outFormat) {
    return isSupportedFormat(outFormat);
}

Return<int32_t> ExampleCameraResource::getCopybitDefaultOutFormat() { return kFormatNv21; }

Return<int32_t> ExampleCameraResource::getCopybitOutUsage(uint32_t value) {
    if (value > INT32_MAX || !isSupportedFormat(static_cast<int32_t>(value)))
        return kUnsupportedFormat;
    return kUsageCpuReadWriteOften;
}

Return<int32_t> ExampleCameraResource::copybit(const HwCopybitParam& param) {
    const Result rc = blit(unpack(param), firstFd(param.handle1), firstFd(param.handle2));
    (rc == kOk ? mBlits : mBlitFailures).fetch_add(1);
    return rc;
}

std::shared_ptr<ExampleCameraResource::JpegClient> ExampleCameraResource::clientOf(pid_t pid) {
    std::lock_guard<std::mutex> guard(mClientsLock);
    const auto it = mClients.find(pid);
    return it == mClients.end() ? nullptr : it->second;
}

Return<void> ExampleCameraResource::jpegencode(const HwJpegEncoderConfig& config,
                                               jpegencode_cb _hidl_cb) {
    const std::shared_ptr<JpegClient> client = clientOf(IPCThreadState::self()->getCallingPid());
    uint64_t written = 0;
    Result rc = kNoClient;
    if (client != nullptr) {
        const JpegRequest request = unpack(config);
        if (request.input.width > client->maxWidth || request.input.height > client->maxHeight) {
            rc = kBadGeometry;
        } else {
            std::lock_guard<std::mutex> guard(client->lock);
            rc = client->compressor.encode(request, firstFd(config.handle1),
                                           firstFd(config.handle2), &written);
            if (rc == kOk) ++client->encodes;
        }
    }
    (rc == kOk ? mEncodes : mEncodeFailures).fetch_add(1);
    _hidl_cb(written, rc);
    return Void();
}

Return<int32_t> ExampleCameraResource::jpegOpenClient(uint32_t value1, uint32_t value2) {
    if (value1 == 0 || value2 == 0 || value1 > kMaxSide || value2 > kMaxSide) return kBadGeometry;
    const pid_t pid = IPCThreadState::self()->getCallingPid();
    std::lock_guard<std::mutex> guard(mClientsLock);
    if (mClients.count(pid) != 0) return kClientBusy;
    if (mClients.size() >= kMaxJpegClients) {
        // A client that died without closing must not hold its slot for ever.
        for (auto it = mClients.begin(); it != mClients.end();) {
            it = processGone(it->first) ? mClients.erase(it) : std::next(it);
        }
        if (mClients.size() >= kMaxJpegClients) return kTooManyClients;
    }
    auto client = std::make_shared<JpegClient>(pid, value1, value2);
    if (!client->compressor.ok()) return kOutOfMemory;
    mClients.emplace(pid, std::move(client));
    return kOk;
}

Return<int32_t> ExampleCameraResource::jpegCloseClient() {
    const pid_t pid = IPCThreadState::self()->getCallingPid();
    std::lock_guard<std::mutex> guard(mClientsLock);
    return mClients.erase(pid) == 1 ? kOk : kNoClient;
}

Return<void> ExampleCameraResource::debug(const hidl_handle& fd,
                                          const hidl_vec<hidl_string>& options) {
    const int out = firstFd(fd);
    if (out < 0) return Void();
    std::string text = "camres example service\n";
    text += "copybit: " + std::to_string(mBlits.load()) + " done, " +
            std::to_string(mBlitFailures.load()) + " refused\n";
    text += "jpegencode: " + std::to_string(mEncodes.load()) + " done, " +
            std::to_string(mEncodeFailures.load()) + " refused\n";
    std::map<pid_t, std::shared_ptr<JpegClient>> clients;
    {
        std::lock_guard<std::mutex> guard(mClientsLock);
        clients = mClients;
    }
    text += std::to_string(clients.size()) + " open jpeg clients (at most " +
            std::to_string(kMaxJpegClients) + ")\n";
    for (const auto& [pid, client] : clients) {
        char line[128];
        std::snprintf(line, sizeof line, "  pid %d: up to %ux%u\n", static_cast<int>(pid),
                      client->maxWidth, client->maxHeight);
        text += line;
    }
    for (const hidl_string& option : options) {
        if (option == "fds") text += "fds " + std::to_string(countOpenFds()) + "\n";
    }
    // The handle is the caller's: write to it, never close it.
    writeBounded(out, text, kDebugWriteBudgetMs);
    return Void();
}

}  // namespace camres_example

// The passthrough entry point, found by the runtime in <package>@<version>-impl.so.
extern "C" __attribute__((visibility("default"))) camres_example::IHwCameraResourceService*
HIDL_FETCH_IHwCameraResourceService(const char* /* instance */) {
    return new camres_example::ExampleCameraResource();
}
