// Single-producer, single-consumer byte rings in memory shared by two processes, for the
// low-latency mode. The peer's half of every index is untrusted: a ring that breaks its rules
// is reported broken, and nothing is ever read or written outside the mapping.
#pragma once

#include <cstddef>
#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include <hwhost/UniqueFd.h>

namespace hwhost {
namespace transport {

// Data bytes of each ring; a power of two, so an index maps to a position by masking.
constexpr uint32_t kRingCapacity = 64 * 1024;
// Every entry starts with {uint32 length, uint32 kind} and is padded to 8 bytes.
constexpr uint32_t kRingEntryHeaderBytes = 8;

enum class RingEntryKind : uint32_t {
    kMessage = 1,   // a WireHeader and its payload, as the socket carries them
    kOnSocket = 2,  // no bytes: the next message in order travels the socket
};

// One direction's indices and wake-up words. The producer writes tail, the consumer head and
// sleeping; each side also keeps its own copy of what it writes and never reads it back.
struct RingControl {
    alignas(64) uint64_t tail;  // total bytes the producer has published
    alignas(64) uint64_t head;  // total bytes the consumer has released
    alignas(64) uint32_t sleeping;  // the consumer is going to sleep: the producer must wake it
    uint32_t wake;                  // futex word the consumer sleeps on, bumped to wake it
    uint32_t spaceWaiting;          // the producer waits for room: the consumer must wake it
    uint32_t spaceWake;             // futex word the producer sleeps on
};

// Appends entries; one thread at a time.
class RingWriter {
public:
    enum class Status { kOk, kFull, kBroken };

    RingWriter() = default;
    RingWriter(RingControl* control, uint8_t* data);

    // Publishes one entry made of `first` then `second` (either may be empty). kFull when it
    // does not fit now (nothing written), kBroken when the consumer's head is impossible.
    Status write(RingEntryKind kind, const void* first, size_t firstLength, const void* second,
                 size_t secondLength);
    // The same with the bytes in `count` pieces, joined in order.
    Status write(RingEntryKind kind, const iovec* pieces, size_t count);
    // True when an entry of `length` bytes would fit with `reserve` bytes to spare.
    Status hasRoom(size_t length, size_t reserve) const;
    // After a write: true when the consumer may be asleep and must be woken.
    bool consumerSleeping() const;
    // Wakes a consumer sleeping on the futex word.
    void wakeConsumer();

    // The producer's side of waiting for room: set, re-check, sleep, clear.
    void setWaitingForSpace(bool waiting);
    uint32_t spaceWord() const;
    uint32_t* spaceWordAddress() const;

    // Largest entry payload a ring can ever take.
    static constexpr size_t kMaxEntryBytes = kRingCapacity - kRingEntryHeaderBytes;

private:
    RingControl* mControl = nullptr;
    uint8_t* mData = nullptr;
    uint64_t mTail = 0;  // ours; the shared copy is only published, never read
};

// Takes entries out; one thread at a time.
class RingReader {
public:
    enum class Status { kEntry, kEmpty, kBroken };

    RingReader() = default;
    RingReader(RingControl* control, uint8_t* data);

    // Copies the next entry out into `out` (its bytes only) before anything looks at it, and
    // releases its space. kBroken when the producer's tail or the entry is impossible.
    Status read(RingEntryKind* kind, std::vector<uint8_t>* out);
    // True when the producer has published bytes not read yet (validity checked on read).
    bool hasData() const;
    // Wakes a producer waiting for room, if it said so; called after reads.
    void releaseSpace();

    // The consumer's side of sleeping without losing a wake-up: announce, then re-check.
    // False (and announcement withdrawn) when data came meanwhile.
    bool prepareSleep();
    void endSleep();
    uint32_t wakeWord() const;
    uint32_t* wakeWordAddress() const;

private:
    RingControl* mControl = nullptr;
    uint8_t* mData = nullptr;
    uint64_t mHead = 0;  // ours
};

// The shared memory of one connection: a request ring (client to server) and a reply ring.
class SharedRings {
public:
    SharedRings() = default;
    ~SharedRings();
    SharedRings(SharedRings&& other) noexcept;
    SharedRings& operator=(SharedRings&& other) noexcept;
    SharedRings(const SharedRings&) = delete;
    SharedRings& operator=(const SharedRings&) = delete;

    // Creates the memory (zeroed, sealed against resizing) and its descriptor to send.
    // 0 or an errno.
    static int create(SharedRings* out, UniqueFd* memfd);
    // Maps a peer's memory after checking that it cannot change size under us (a shrunk
    // mapping would fault on access) and is exactly the size we expect. 0 or an errno.
    static int attach(int memfd, SharedRings* out);

    static size_t mappingBytes();

    bool ok() const { return mBase != nullptr; }
    RingControl* requestControl() const;
    uint8_t* requestData() const;
    RingControl* replyControl() const;
    uint8_t* replyData() const;

private:
    void unmap();
    uint8_t* mBase = nullptr;
};

// Futex calls on a word in shared memory (never the private form: the peer maps it too).
// Waits while *word == expected, at most `timeoutNs` (negative: no bound). Returns at once
// when the word differs or on any wake.
void futexWait(uint32_t* word, uint32_t expected, int64_t timeoutNs);
void futexWake(uint32_t* word);

// A pause for spin loops.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace transport
}  // namespace hwhost
