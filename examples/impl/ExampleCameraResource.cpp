// The reference implementation's methods: argument checks, per-client encoder state and the
// state dump; the pixel work is in Blit.cpp and JpegEncode.cpp.
#include "ExampleCameraResource.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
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
using ::android::hidl::base::V1_0::DebugInfo;

struct ExampleCameraResource::JpegClient {
    JpegClient(uint32_t w, uint32_t h, int64_t now) : maxWidth(w), maxHeight(h), lastUsedMs(now) {}
    const uint32_t maxWidth;
    const uint32_t maxHeight;
    std::mutex lock;  // one encode at a time on the compressor
    JpegCompressor compressor;
    uint64_t encodes = 0;             // guarded by lock
    std::atomic<int64_t> lastUsedMs;  // the open, or the end of the latest encode
    std::atomic<int> encoding{0};     // encodes in progress: such a client is never idle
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

// Reads /proc/<pid>/stat: its state (field 3) and start time (field 22). The command name
// (field 2) may hold spaces and parentheses, so the fields are counted from the last ')'.
ExampleCameraResource::ProcessLife readProcessLife(pid_t pid) {
    using Life = ExampleCameraResource::ProcessLife;
    Life life;
    if (pid <= 0) return life;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) life.state = Life::kGone;
        return life;
    }
    // The line is a short command name and about fifty numbers: a few hundred bytes.
    char buf[2048];
    size_t used = 0;
    while (used < sizeof buf - 1) {
        const ssize_t n = read(fd, buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ESRCH) life.state = Life::kGone;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    if (life.state == Life::kGone) return life;
    buf[used] = '\0';
    const char* nameEnd = std::strrchr(buf, ')');
    if (nameEnd == nullptr || nameEnd[1] != ' ') return life;
    const char state = nameEnd[2];
    if (state == 'Z' || state == 'X' || state == 'x') {
        life.state = Life::kGone;
        return life;
    }
    // Fields 3 .. 21 are 19 blank-separated words before the start time.
    const char* p = nameEnd + 2;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return life;
        ++p;
    }
    if (*p < '0' || *p > '9') return life;
    char* end = nullptr;
    errno = 0;
    const unsigned long long start = std::strtoull(p, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return life;
    life.state = Life::kAlive;
    life.startTime = start;
    return life;
}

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

ExampleCameraResource::ProcessLife ExampleCameraResource::lifeOf(pid_t pid) const {
    return readProcessLife(pid);
}

int64_t ExampleCameraResource::clockMs() const { return nowMs(); }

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

ExampleCameraResource::ClientKey ExampleCameraResource::callerKey() const {
    ClientKey key;
    key.pid = IPCThreadState::self()->getCallingPid();
    const ProcessLife life = lifeOf(key.pid);
    if (life.state == ProcessLife::kAlive) key.startTime = life.startTime;
    return key;
}

bool ExampleCameraResource::holderGone(const ClientKey& key) const {
    const ProcessLife life = lifeOf(key.pid);
    switch (life.state) {
        case ProcessLife::kGone:
            return true;
        case ProcessLife::kAlive:
            return life.startTime != key.startTime;  // the pid now names a later process
        case ProcessLife::kUnknown:
            break;
    }
    // /proc cannot tell (hidden from us, say): only a pid naming no process is known gone.
    // The idle bound still frees such a slot.
    return processGone(key.pid);
}

std::shared_ptr<ExampleCameraResource::JpegClient> ExampleCameraResource::clientOf(
    const ClientKey& key) {
    std::lock_guard<std::mutex> guard(mClientsLock);
    const auto it = mClients.find(key);
    return it == mClients.end() ? nullptr : it->second;
}

void ExampleCameraResource::makeRoomLocked() {
    // A client that died without closing must not hold its slot, nor a pid that now names
    // another process.
    for (auto it = mClients.begin(); it != mClients.end();) {
        it = holderGone(it->first) ? mClients.erase(it) : std::next(it);
    }
    if (mClients.size() < kMaxJpegClients) return;
    const int64_t now = clockMs();
    auto idlest = mClients.end();
    int64_t idlestSince = 0;
    for (auto it = mClients.begin(); it != mClients.end(); ++it) {
        if (it->second->encoding.load() != 0) continue;
        const int64_t since = it->second->lastUsedMs.load();
        if (now - since < kJpegClientIdleReclaimMs) continue;
        if (idlest == mClients.end() || since < idlestSince) {
            idlest = it;
            idlestSince = since;
        }
    }
    if (idlest != mClients.end()) mClients.erase(idlest);
}

Return<void> ExampleCameraResource::jpegencode(const HwJpegEncoderConfig& config,
                                               jpegencode_cb _hidl_cb) {
    const std::shared_ptr<JpegClient> client = clientOf(callerKey());
    uint64_t written = 0;
    Result rc = kNoClient;
    if (client != nullptr) {
        const JpegRequest request = unpack(config);
        if (request.input.width > client->maxWidth || request.input.height > client->maxHeight) {
            rc = kBadGeometry;
        } else {
            client->encoding.fetch_add(1);
            {
                std::lock_guard<std::mutex> guard(client->lock);
                rc = client->compressor.encode(request, firstFd(config.handle1),
                                               firstFd(config.handle2), &written);
                if (rc == kOk) ++client->encodes;
            }
            client->lastUsedMs.store(clockMs());
            client->encoding.fetch_sub(1);
        }
    }
    (rc == kOk ? mEncodes : mEncodeFailures).fetch_add(1);
    _hidl_cb(written, rc);
    return Void();
}

Return<int32_t> ExampleCameraResource::jpegOpenClient(uint32_t value1, uint32_t value2) {
    if (value1 == 0 || value2 == 0 || value1 > kMaxSide || value2 > kMaxSide) return kBadGeometry;
    const ClientKey key = callerKey();
    std::lock_guard<std::mutex> guard(mClientsLock);
    if (mClients.count(key) != 0) return kClientBusy;
    makeRoomLocked();
    if (mClients.size() >= kMaxJpegClients) return kTooManyClients;
    auto client = std::make_shared<JpegClient>(value1, value2, clockMs());
    if (!client->compressor.ok()) return kOutOfMemory;
    mClients.emplace(key, std::move(client));
    return kOk;
}

Return<int32_t> ExampleCameraResource::jpegCloseClient() {
    const ClientKey key = callerKey();
    std::lock_guard<std::mutex> guard(mClientsLock);
    return mClients.erase(key) == 1 ? kOk : kNoClient;
}

Return<void> ExampleCameraResource::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return IHwCameraResourceService::getDebugInfo([&](const DebugInfo& base) {
        DebugInfo info = base;
        info.pid = getpid();
        _hidl_cb(info);
    });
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
    std::map<ClientKey, std::shared_ptr<JpegClient>> clients;
    {
        std::lock_guard<std::mutex> guard(mClientsLock);
        clients = mClients;
    }
    text += std::to_string(clients.size()) + " open jpeg clients (at most " +
            std::to_string(kMaxJpegClients) + ")\n";
    const int64_t now = clockMs();
    for (const auto& [key, client] : clients) {
        char line[160];
        std::snprintf(line, sizeof line, "  pid %d: up to %ux%u, idle %lld ms\n",
                      static_cast<int>(key.pid), client->maxWidth, client->maxHeight,
                      static_cast<long long>(now - client->lastUsedMs.load()));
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
