// Reads a recording (RecordFormat.h) as untrusted input: every length is checked against the
// bytes that are there and against the reader's bounds before anything is allocated, and a
// refusal names the record's offset and the reason.
#pragma once

#include <hwhost/RecordFormat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hwhost {
namespace record {

// Most bytes of one descriptor's contents a reader accepts (the writer's largest bound).
constexpr uint64_t kMaxReaderFdBytes = uint64_t{1} << 30;

struct RecordedFd {
    FdKind kind = FdKind::kUnknown;
    Capture capture = Capture::kCaptured;
    AfterState after = AfterState::kUnchanged;
    uint64_t sizeBefore = 0;
    uint64_t sizeAfter = 0;
    std::vector<uint8_t> before;      // when captured
    std::vector<uint8_t> afterBytes;  // when changed; unchanged means the same as before
};

struct CallEntry {
    uint64_t offset = 0;  // of the record in its file
    uint64_t sequence = 0;
    Direction direction = Direction::kSent;
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t status = 0;
    uint32_t tid = 0;
    uint32_t peerPid = 0;  // the calling process of a served call; 0 for a sent one
    uint64_t startNs = 0;  // realtime
    uint64_t durationNs = 0;
    std::string descriptor;
    std::string instance;
    std::vector<uint8_t> request;  // the wire form of the request parcel
    std::vector<uint8_t> reply;    // the wire form of the reply, empty without one
    uint32_t replyFds = 0;
    std::vector<RecordedFd> fds;

    // The contents after the call of a captured descriptor.
    const std::vector<uint8_t>& after(size_t i) const {
        return fds[i].after == AfterState::kChanged ? fds[i].afterBytes : fds[i].before;
    }
};

struct FileInfo {
    uint16_t version = 0;
    uint32_t pid = 0;
    uint64_t openedNs = 0;
};

class RecordReader {
  public:
    // Over a file (read with pread, one record at a time) or over bytes in memory (the fuzzer).
    static RecordReader overFile(int fd, uint64_t size, uint64_t maxFdBytes = kMaxReaderFdBytes);
    static RecordReader overBytes(const uint8_t* bytes, size_t size,
                                  uint64_t maxFdBytes = kMaxReaderFdBytes);

    enum class Result {
        kCall,     // *out holds the next call
        kStopped,  // the writer's "recording stopped" record; *out is untouched
        kEnd,      // no more records
        kCut,      // the file ends inside a record (a writer killed mid-write): *error says where
        kBad,      // not a recording, another version, or a record that breaks the format
    };

    // Reads the file header. kBad (with *error) for anything but a version this reader knows.
    Result readHeader(FileInfo* info, std::string* error);
    // The next record. After kCut or kBad nothing more is read.
    Result next(CallEntry* out, std::string* error);
    uint64_t offset() const { return mOffset; }

  private:
    RecordReader(int fd, const uint8_t* bytes, uint64_t size, uint64_t maxFdBytes)
        : mFd(fd), mBytes(bytes), mSize(size), mMaxFdBytes(maxFdBytes) {}
    bool readAt(uint64_t at, void* out, size_t length);
    Result parseCall(const std::vector<uint8_t>& record, uint64_t at, CallEntry* out,
                     std::string* error);

    int mFd;
    const uint8_t* mBytes;
    uint64_t mSize;
    uint64_t mMaxFdBytes;
    uint64_t mOffset = 0;
    bool mDone = false;
    std::vector<uint8_t> mRecord;
};

// "memfd", "regular file", "FIFO", ... for a dump.
const char* kindName(FdKind kind);
const char* captureName(Capture capture);
// FNV-1a, 64 bits: a short name for contents, to compare by eye.
uint64_t digest64(const uint8_t* bytes, size_t length);

}  // namespace record
}  // namespace hwhost
