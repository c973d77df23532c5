// The recording writer: one file per process, each record built whole on the calling thread
// and appended with one write, so a reader finds whole records or a cut last one.
#include <fcntl.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <hwhost/Recording.h>
#include <log/log.h>
#include <hwhost/Settings.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "recordings are written in native order");

namespace hwhost {
namespace record {

std::atomic<uint8_t> gEnabled{kUnread};

namespace {

// Names taken by earlier runs of the same pid are skipped, up to this many.
constexpr unsigned kMaxNameAttempts = 1000;

uint64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename T>
void put(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof(T));
    memcpy(out.data() + at, &value, sizeof(T));
}

void putBytes(std::vector<uint8_t>& out, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
}

void putString(std::vector<uint8_t>& out, const std::string& s) {
    const size_t n = s.size() < kMaxNameBytes ? s.size() : kMaxNameBytes;
    put<uint32_t>(out, static_cast<uint32_t>(n));
    putBytes(out, s.data(), n);
}

bool writeAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Only what fstat calls a regular file is ever read: a FIFO or a device could block the
// call or change state by being read.
FdKind kindOf(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        char link[64];
        char path[32];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(path, link, sizeof(link) - 1);
        return (n >= 7 && memcmp(link, "/memfd:", 7) == 0) ? FdKind::kMemfd : FdKind::kRegular;
    }
    if (S_ISFIFO(st.st_mode)) return FdKind::kFifo;
    if (S_ISSOCK(st.st_mode)) return FdKind::kSocket;
    if (S_ISCHR(st.st_mode)) return FdKind::kCharDevice;
    if (S_ISBLK(st.st_mode)) return FdKind::kBlockDevice;
    if (S_ISDIR(st.st_mode)) return FdKind::kDirectory;
    return FdKind::kOther;
}

// Reads the whole file with pread, so the descriptor's offset (shared with its other
// holders) stays where it was.
Capture readContents(int fd, uint64_t size, uint64_t maxBytes, std::vector<uint8_t>* out,
                     uint64_t* sizeOut) {
    *sizeOut = size;
    out->clear();
    if (size > maxBytes) return Capture::kTooLarge;
    out->resize(size);
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, out->data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out->clear();
            return Capture::kUnreadable;
        }
        if (n == 0) break;  // shrunk under us: what is there is the contents
        got += static_cast<uint64_t>(n);
    }
    out->resize(got);
    *sizeOut = got;
    return Capture::kCaptured;
}

class Recorder {
  public:
    explicit Recorder(const Settings& s)
        : mSetting(s.recordFile),
          mMaxBytes(s.recordMaxBytes),
          mMaxFdBytes(s.recordMaxFdBytes),
          mPid(getpid()) {}

    uint64_t maxFdBytes() const { return mMaxFdBytes; }
    // Bytes the file can still take. A call whose descriptors hold more could not be written
    // anyway, so they are not read: a peer's files cannot make us hold more than this per call.
    uint64_t room() const {
        const uint64_t written = mWrittenShared.load(std::memory_order_relaxed);
        return written < mMaxBytes ? mMaxBytes - written : 0;
    }

    void append(std::vector<uint8_t>& record) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopped || !open()) return;
        const uint64_t stoppedBytes = kRecordHeaderBytes + 16 + kRecordTrailerBytes;
        // Room is kept for the last record, so the file never passes its bound.
        if (mWritten + record.size() + stoppedBytes > mMaxBytes) {
            stop();
            return;
        }
        seal(record);
        if (!writeAll(mFd, record.data(), record.size())) {
            __android_log_print(ANDROID_LOG_WARN, "hwbinder", "recording to %s stopped: write failed: %s", mPath.c_str(),
                    strerror(errno));
            mStopped = true;
            return;
        }
        mWritten += record.size();
        mWrittenShared.store(mWritten, std::memory_order_relaxed);
    }

    void dropInChild() {
        const int fd = mFdForFork.exchange(-1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
    }

    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        dropInChild();
        mFd = -1;
        mStopped = true;
    }

  private:
    // Fills in the length, the sequence number and the CRC of a record built by the caller.
    void seal(std::vector<uint8_t>& record) {
        const uint64_t length = record.size();
        memcpy(record.data() + 8, &length, sizeof(length));
        const uint64_t sequence = mSequence++;
        memcpy(record.data() + 16, &sequence, sizeof(sequence));
        const uint32_t crc = crc32(record.data(), record.size() - kRecordTrailerBytes);
        memcpy(record.data() + record.size() - kRecordTrailerBytes, &crc, sizeof(crc));
    }

    void stop() {
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "recording to %s stopped: it reached HWBINDER_RECORD_MAX_BYTES (%" PRIu64
                ")",
                mPath.c_str(), mMaxBytes);
        mStopped = true;
        std::vector<uint8_t> r;
        put<uint32_t>(r, kRecordMagic);
        put<uint16_t>(r, static_cast<uint16_t>(RecordKind::kStopped));
        put<uint16_t>(r, 0);
        put<uint64_t>(r, 0);
        put<uint64_t>(r, 0);
        put<uint64_t>(r, realtimeNs());
        put<uint64_t>(r, mMaxBytes);
        put<uint32_t>(r, 0);
        seal(r);
        if (mWritten + r.size() <= mMaxBytes && writeAll(mFd, r.data(), r.size()))
            mWritten += r.size();
    }

    // Opened at the first record. Never through a link an attacker planted, never over a file
    // that exists: O_EXCL refuses both, and a taken name moves on to the next one.
    bool open() {
        if (mFd >= 0) return true;
        if (mOpenFailed) return false;
        mOpenFailed = true;  // unless a name below works: one message, then no more tries
        for (unsigned n = 0; n < kMaxNameAttempts; ++n) {
            const std::string path = fileForProcess(mSetting, mPid, n);
            const int fd =
                ::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) {
                __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot record to %s: %s", path.c_str(),
                        strerror(errno));
                return false;
            }
            std::vector<uint8_t> h;
            putBytes(h, kFileMagic, sizeof(kFileMagic));
            put<uint16_t>(h, kFormatVersion);
            put<uint16_t>(h, static_cast<uint16_t>(kFileHeaderBytes));
            put<uint32_t>(h, static_cast<uint32_t>(mPid));
            put<uint64_t>(h, realtimeNs());
            put<uint64_t>(h, 0);
            if (h.size() > mMaxBytes || !writeAll(fd, h.data(), h.size())) {
                __android_log_print(ANDROID_LOG_WARN, "hwbinder", "cannot record to %s: its header does not fit or cannot be written",
                    path.c_str());
                ::close(fd);
                return false;
            }
            mPath = path;
            mWritten = h.size();
            mWrittenShared.store(mWritten, std::memory_order_relaxed);
            mFd = fd;
            mFdForFork.store(fd, std::memory_order_relaxed);
            mOpenFailed = false;
            return true;
        }
        __android_log_print(ANDROID_LOG_WARN, "hwbinder", "not recording: %u names of %s.%d.rec are taken",
                kMaxNameAttempts, mSetting.c_str(), mPid);
        return false;
    }

    std::mutex mMutex;  // one record at a time, so the bound and the sequence hold
    const std::string mSetting;
    const uint64_t mMaxBytes;
    const uint64_t mMaxFdBytes;
    const pid_t mPid;
    std::string mPath;
    int mFd = -1;
    std::atomic<int> mFdForFork{-1};  // for dropInChild, which cannot take the lock
    bool mOpenFailed = false;
    bool mStopped = false;
    uint64_t mWritten = 0;
    std::atomic<uint64_t> mWrittenShared{0};  // mWritten, for room() without the lock
    uint64_t mSequence = 0;
};

// Constant-initialised, so usable from any static constructor; a recorder is never freed while
// a thread may be writing through it (a replaced one is left behind, closed).
std::atomic<Recorder*> gRecorder{nullptr};
std::mutex gFirstMutex;
std::atomic<std::mutex*> gRecorderMutex{&gFirstMutex};

Recorder* recorder() {
    if (Recorder* r = gRecorder.load(std::memory_order_acquire)) return r;
    std::lock_guard<std::mutex> lock(*gRecorderMutex.load(std::memory_order_acquire));
    Recorder* r = gRecorder.load(std::memory_order_relaxed);
    if (r == nullptr) {
        r = new Recorder(settings());
        gRecorder.store(r, std::memory_order_release);
    }
    return r;
}

// A forked child writes its own file, opened at its first record; the parent's recorder and
// its lock (perhaps held by a thread that is gone here) are left behind.
void resetInChild() {
    if (Recorder* inherited = gRecorder.exchange(nullptr, std::memory_order_acq_rel))
        inherited->dropInChild();
    gRecorderMutex.store(new std::mutex(), std::memory_order_release);
}

// The fork handler goes in with the first reading of the settings, not at load.
void registerForkHandlerOnce() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, resetInChild);
        return true;
    }();
    (void)registered;
}

const int kInstanceKey = 0;  // its address names the attached instance name

// Instance names live as long as the process: a binder registered again under another name
// displaces its attached name while a recording thread may be copying it, so none is freed.
const std::string* internName(const std::string& name) {
    static std::mutex* mutex = new std::mutex();
    static std::set<std::string>* names = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    return &*names->insert(name).first;
}

}  // namespace

uint32_t crc32(const uint8_t* bytes, size_t length, uint32_t crc) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::string fileForProcess(const std::string& setting, int pid, unsigned n) {
    std::string path = setting + "." + std::to_string(pid);
    if (n > 0) path += "-" + std::to_string(n);
    return path + ".rec";
}

bool enabledFirstUse() {
    registerForkHandlerOnce();
    uint8_t expected = kUnread;
    const uint8_t on = settings().recordFile.empty() ? 0 : 1;
    gEnabled.compare_exchange_strong(expected, on, std::memory_order_relaxed);
    return gEnabled.load(std::memory_order_relaxed) == 1;
}

void restartFromSettings() {
    registerForkHandlerOnce();
    const Settings s = settings();
    std::lock_guard<std::mutex> lock(*gRecorderMutex.load(std::memory_order_acquire));
    if (Recorder* old = gRecorder.exchange(nullptr, std::memory_order_acq_rel)) {
        old->close();
        // Kept, not freed: a thread that loaded it before the exchange may still be using it.
        static auto* retired = new std::vector<Recorder*>();
        retired->push_back(old);
    }
    gEnabled.store(s.recordFile.empty() ? 0 : 1, std::memory_order_relaxed);
}

void noteInstance(android::hardware::IBinder* binder, const std::string& instance) {
    if (!enabled() || binder == nullptr) return;
    binder->attachObject(&kInstanceKey, const_cast<std::string*>(internName(instance)), nullptr,
                         nullptr);
}

RecordedCall::RecordedCall(Direction direction, uint32_t code, uint32_t flags,
                           android::hardware::IBinder* binder)
    : mDirection(direction),
      mCode(code),
      mFlags(flags),
      mTid(static_cast<uint32_t>(syscall(SYS_gettid))),
      mStartNs(realtimeNs()),
      mStartSteadyNs(steadyNs()) {
    if (binder != nullptr) {
        if (const auto* name = static_cast<const std::string*>(binder->findObject(&kInstanceKey)))
            mInstance = *name;
    }
}

void RecordedCall::setRequest(const iovec* pieces, size_t count, const int* fds, size_t fdCount) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
    mRequest.reserve(total);
    for (size_t i = 0; i < count; ++i) putBytes(mRequest, pieces[i].iov_base, pieces[i].iov_len);
    captureBefore(fds, fdCount);
}

void RecordedCall::setRequest(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount) {
    mRequest.assign(bytes, bytes + length);
    captureBefore(fds, fdCount);
}

void RecordedCall::setDescriptorFrom(const android::hardware::Parcel& data) {
    const size_t at = data.dataPosition();
    data.setDataPosition(0);
    const char* token = nullptr;
    if (data.readCString(&token) == android::OK && token != nullptr) mDescriptor = token;
    data.setDataPosition(at);
}

uint64_t RecordedCall::boundFor() const {
    Recorder* r = recorder();
    const uint64_t room = r->room();
    const uint64_t left = room > mCapturedBytes ? room - mCapturedBytes : 0;
    return left < r->maxFdBytes() ? left : r->maxFdBytes();
}

void RecordedCall::captureBefore(const int* fds, size_t fdCount) {
    mFds.resize(fdCount < kMaxFdsPerCall ? fdCount : kMaxFdsPerCall);
    for (size_t i = 0; i < mFds.size(); ++i) {
        Fd& f = mFds[i];
        f.fd = fds[i];
        struct stat st {};
        if (fstat(f.fd, &st) != 0) {
            f.kind = FdKind::kUnknown;
            f.capture = Capture::kUnreadable;
            continue;
        }
        f.kind = kindOf(f.fd, st);
        f.sizeBefore = static_cast<uint64_t>(st.st_size);
        if (!S_ISREG(st.st_mode)) {
            f.capture = Capture::kNotAFile;
            continue;
        }
        f.capture = readContents(f.fd, f.sizeBefore, boundFor(), &f.before, &f.sizeBefore);
        mCapturedBytes += f.before.size();
    }
}

void RecordedCall::setReply(const uint8_t* bytes, size_t length, size_t fdCount) {
    mReply.assign(bytes, bytes + length);
    mReplyFds = static_cast<uint32_t>(fdCount);
}

void RecordedCall::captureAfter() {
    if (mAfterTaken) return;
    mAfterTaken = true;
    for (Fd& f : mFds) {
        if (f.capture != Capture::kCaptured) continue;
        struct stat st {};
        if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            f.after = AfterState::kNotCaptured;
            continue;
        }
        if (readContents(f.fd, static_cast<uint64_t>(st.st_size), boundFor(), &f.afterBytes,
                         &f.sizeAfter) != Capture::kCaptured) {
            f.after = AfterState::kNotCaptured;
            continue;
        }
        if (f.afterBytes == f.before) {
            f.after = AfterState::kUnchanged;
            f.afterBytes.clear();
            f.afterBytes.shrink_to_fit();
        } else {
            f.after = AfterState::kChanged;
            mCapturedBytes += f.afterBytes.size();
        }
    }
}

void RecordedCall::finish(android::status_t status) {
    captureAfter();
    const int64_t duration = steadyNs() - mStartSteadyNs;
    std::vector<uint8_t> r;
    size_t need = kRecordHeaderBytes + 64 + mDescriptor.size() + mInstance.size() +
                  mRequest.size() + mReply.size() + kRecordTrailerBytes;
    for (const Fd& f : mFds) need += 40 + f.before.size() + f.afterBytes.size();
    r.reserve(need);
    put<uint32_t>(r, kRecordMagic);
    put<uint16_t>(r, static_cast<uint16_t>(RecordKind::kCall));
    put<uint16_t>(r, 0);
    put<uint64_t>(r, 0);  // length, sequence: sealed by the recorder
    put<uint64_t>(r, 0);
    put<uint8_t>(r, static_cast<uint8_t>(mDirection));
    put<uint8_t>(r, 0);
    put<uint16_t>(r, 0);
    put<uint32_t>(r, mCode);
    put<uint32_t>(r, mFlags);
    put<int32_t>(r, status);
    put<uint32_t>(r, mTid);
    put<uint32_t>(r, mPeerPid);
    put<uint64_t>(r, mStartNs);
    put<uint64_t>(r, static_cast<uint64_t>(duration > 0 ? duration : 0));
    putString(r, mDescriptor);
    putString(r, mInstance);
    put<uint32_t>(r, static_cast<uint32_t>(mRequest.size()));
    putBytes(r, mRequest.data(), mRequest.size());
    put<uint32_t>(r, static_cast<uint32_t>(mReply.size()));
    putBytes(r, mReply.data(), mReply.size());
    put<uint32_t>(r, mReplyFds);
    put<uint32_t>(r, static_cast<uint32_t>(mFds.size()));
    for (const Fd& f : mFds) {
        put<uint8_t>(r, static_cast<uint8_t>(f.kind));
        put<uint8_t>(r, static_cast<uint8_t>(f.capture));
        put<uint8_t>(r, static_cast<uint8_t>(f.after));
        put<uint8_t>(r, 0);
        put<uint32_t>(r, 0);
        put<uint64_t>(r, f.sizeBefore);
        put<uint64_t>(r, f.after == AfterState::kChanged ? f.sizeAfter : f.sizeBefore);
        if (f.capture == Capture::kCaptured) {
            put<uint64_t>(r, f.before.size());
            putBytes(r, f.before.data(), f.before.size());
        }
        if (f.capture == Capture::kCaptured && f.after == AfterState::kChanged) {
            put<uint64_t>(r, f.afterBytes.size());
            putBytes(r, f.afterBytes.data(), f.afterBytes.size());
        }
    }
    put<uint32_t>(r, 0);  // CRC
    recorder()->append(r);
}

}  // namespace record
}  // namespace hwhost
