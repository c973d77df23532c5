// The recording file's layout, shared by the runtime that writes it and the tools that read it.
// docs/record-format.md is the description for people; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwhost {
namespace record {

// File header, once at offset 0.
constexpr char kFileMagic[8] = {'H', 'W', 'B', 'R', 'E', 'C', 'O', 'R'};
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kFileHeaderBytes = 32;

// Every record: header, body, then a CRC-32 of header and body.
constexpr uint32_t kRecordMagic = 0x31434552;  // "REC1"
constexpr size_t kRecordHeaderBytes = 24;
constexpr size_t kRecordTrailerBytes = 4;

enum class RecordKind : uint16_t {
    kCall = 1,
    kStopped = 2,  // the file reached its bound; nothing follows
};

enum class Direction : uint8_t { kSent = 1, kServed = 2 };

// What fstat said the descriptor is. Only regular files and memory files are ever read.
enum class FdKind : uint8_t {
    kUnknown = 0,  // fstat failed
    kRegular = 1,
    kMemfd = 2,
    kFifo = 3,
    kSocket = 4,
    kCharDevice = 5,
    kBlockDevice = 6,
    kDirectory = 7,
    kOther = 8,
};

enum class Capture : uint8_t {
    kCaptured = 0,
    kTooLarge = 1,    // over the per-descriptor bound
    kNotAFile = 2,    // FIFO, socket, device, ...: never read
    kUnreadable = 3,  // pread failed (a write-only descriptor, an I/O error)
};

// After the call, for a descriptor captured before it.
enum class AfterState : uint8_t {
    kUnchanged = 0,
    kChanged = 1,      // the after-contents follow
    kNotCaptured = 2,  // too large or unreadable by then
};

// Bounds of one record's fields; a reader refuses anything beyond them before allocating.
constexpr size_t kMaxNameBytes = 1024;  // descriptor, instance
constexpr size_t kMaxFdsPerCall = 253;

// The table-driven CRC-32 (IEEE, reflected, as zlib computes it).
uint32_t crc32(const uint8_t* bytes, size_t length, uint32_t crc = 0);

}  // namespace record
}  // namespace hwhost
