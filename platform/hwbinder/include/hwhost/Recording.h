// Recording of the transactions a process sends and serves (HWBINDER_RECORD), with the
// contents of the descriptors they carry, to <file>.<pid>.rec in the layout of RecordFormat.h.
//
// The transport hooks test enabled() (one relaxed load) and only then build a RecordedCall on
// the calling thread's stack; everything else here runs only while recording.
#pragma once

#include <hwhost/RecordFormat.h>
#include <sys/uio.h>
#include <utils/Errors.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace android {
namespace hardware {
class IBinder;
class Parcel;
}  // namespace hardware
}  // namespace android

namespace hwhost {
namespace record {

// 0 off, 1 on, kUnread until the settings are first read (at the first call, never at load, so
// a program that sets HWBINDER_RECORD in main is honoured). Off costs one relaxed load and test.
constexpr uint8_t kUnread = 2;
extern std::atomic<uint8_t> gEnabled;
bool enabledFirstUse();

inline bool enabled() {
    const uint8_t v = gEnabled.load(std::memory_order_relaxed);
    return v != 0 && (v == 1 || enabledFirstUse());
}

// Re-reads the settings in force: closes the file being written and starts afresh (tests, tools).
void restartFromSettings();

// Remembers under which instance name `binder` is known (a lookup's or a registration's), so
// its calls are recorded with it. Does nothing while not recording.
void noteInstance(android::hardware::IBinder* binder, const std::string& instance);

// One transaction being recorded, from request to result; any thread, on its own stack.
class RecordedCall {
  public:
    RecordedCall(Direction direction, uint32_t code, uint32_t flags,
                 android::hardware::IBinder* binder);
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

    // The request's wire form, as pieces to join or as one message, and its descriptors (read now).
    void setRequest(const iovec* pieces, size_t count, const int* fds, size_t fdCount);
    void setRequest(const uint8_t* bytes, size_t length, const int* fds, size_t fdCount);
    // The interface token at the start of a parcel's data; the parcel's read position is kept.
    void setDescriptorFrom(const android::hardware::Parcel& data);
    void setReply(const uint8_t* bytes, size_t length, size_t fdCount);
    // The calling process of a served call (the kernel's record of the peer).
    void setPeer(uint32_t pid) { mPeerPid = pid; }
    // Reads the descriptors again (once: later calls do nothing); call before the reply lets the
    // peer reuse them.
    void captureAfter();
    // Writes the record.
    void finish(android::status_t status);

    struct Fd {
        int fd = -1;
        FdKind kind = FdKind::kUnknown;
        Capture capture = Capture::kCaptured;
        AfterState after = AfterState::kUnchanged;
        uint64_t sizeBefore = 0;
        uint64_t sizeAfter = 0;
        std::vector<uint8_t> before;
        std::vector<uint8_t> afterBytes;
    };

  private:
    void captureBefore(const int* fds, size_t fdCount);
    // The most bytes the next descriptor's contents may take.
    uint64_t boundFor() const;

    Direction mDirection;
    uint32_t mCode;
    uint32_t mFlags;
    uint32_t mTid;
    uint32_t mPeerPid = 0;
    uint64_t mStartNs;  // realtime, so files of several processes merge
    int64_t mStartSteadyNs;
    std::string mDescriptor;
    std::string mInstance;
    std::vector<uint8_t> mRequest;
    std::vector<uint8_t> mReply;
    uint32_t mReplyFds = 0;
    std::vector<Fd> mFds;
    bool mAfterTaken = false;
    uint64_t mCapturedBytes = 0;
};

// The path a process with `pid` records to: <setting>.<pid>.rec, or <setting>.<pid>-<n>.rec
// for n >= 1 when the plain one is taken.
std::string fileForProcess(const std::string& setting, int pid, unsigned n);

}  // namespace record
}  // namespace hwhost
