// The shared rings of the low-latency mode: entry framing, index checks, the sleep and wake
// protocol, and the sealed memfd that holds them.
#include "Rings.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace hwhost {
namespace transport {

namespace {

// Moves framed entries one way from a RingWriter to a RingReader through memory that two processes
// map; one mapping holds a request ring and a reply ring. Each side keeps its own position in
// private (mTail, mHead) and checks the peer's published index before relying on it. Neither
// write() nor read() wakes the other side: the caller follows a write with consumerSleeping() and
// wakeConsumer(), and a read with releaseSpace().
static_assert((kRingCapacity & (kRingCapacity - 1)) == 0, "positions are taken by masking");
static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr), "indices are shared with another process");

// The controls share the first page; each ring's data follows, page-aligned.
constexpr size_t kControlPage = 4096;
constexpr size_t kRequestControlOffset = 0;
constexpr size_t kReplyControlOffset = sizeof(RingControl);
constexpr size_t kRequestDataOffset = kControlPage;
constexpr size_t kReplyDataOffset = kControlPage + kRingCapacity;
constexpr size_t kMappingBytes = kControlPage + 2 * size_t{kRingCapacity};
static_assert(2 * sizeof(RingControl) <= kControlPage, "both controls fit the first page");

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
constexpr uint64_t align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

uint64_t loadAcquire(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Copies `length` bytes at ring position `index` (wrapping) into `out`.
void copyOut(const uint8_t* data, uint64_t index, void* out, size_t length) {
    // An empty vector or piece may have a null pointer, which memcpy must not get even for zero
    // bytes.
    if (length == 0) return;
    const size_t at = static_cast<size_t>(index & (kRingCapacity - 1));
    // With 4 bytes left before the ring's end, a 10-byte copy takes 4 there and 6 from the start.
    // Without a wrap the second memcpy copies nothing.
    const size_t first = std::min(length, kRingCapacity - at);
    memcpy(out, data + at, first);
    memcpy(static_cast<uint8_t*>(out) + first, data, length - first);
}

void copyIn(uint8_t* data, uint64_t index, const void* in, size_t length) {
    if (length == 0) return;
    const size_t at = static_cast<size_t>(index & (kRingCapacity - 1));
    const size_t first = std::min(length, kRingCapacity - at);
    memcpy(data + at, in, first);
    memcpy(data, static_cast<const uint8_t*>(in) + first, length - first);
}

}  // namespace

RingWriter::RingWriter(RingControl* control, uint8_t* data) : mControl(control), mData(data) {}

RingWriter::Status RingWriter::hasRoom(size_t length, size_t reserve) const {
    // Acquire pairs with the reader's store of head, so space counted as free has already been
    // copied out.
    const uint64_t head = loadAcquire(&mControl->head);
    // The consumer can release only what we published: anything else is a lie.
    const uint64_t used = mTail - head;
    if (head > mTail || used > kRingCapacity) return Status::kBroken;
    // A 5-byte payload behind the 8-byte header needs 13 bytes, rounded to 16. The reserve comes
    // on top, for a caller that wants further space left after the entry.
    const uint64_t need = align8(kRingEntryHeaderBytes + length) + reserve;
    return need <= kRingCapacity - used ? Status::kOk : Status::kFull;
}

RingWriter::Status RingWriter::write(RingEntryKind kind, const void* first, size_t firstLength,
                                     const void* second, size_t secondLength) {
    const iovec pieces[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    return write(kind, pieces, 2);
}

RingWriter::Status RingWriter::write(RingEntryKind kind, const iovec* pieces, size_t count) {
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        // Comparing with what remains keeps the sum from overflowing. This kFull means the entry
        // exceeds the limit, so no release of space will change it.
        if (pieces[i].iov_len > kMaxEntryBytes - length) return Status::kFull;
        length += pieces[i].iov_len;
    }
    // Checked before the first byte is copied: a refused write leaves the ring and mTail as they
    // were.
    if (Status s = hasRoom(length, 0); s != Status::kOk) return s;
    const uint32_t header[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(kind)};
    copyIn(mData, mTail, header, sizeof(header));
    uint64_t at = mTail + sizeof(header);
    for (size_t i = 0; i < count; ++i) {
        copyIn(mData, at, pieces[i].iov_base, pieces[i].iov_len);
        at += pieces[i].iov_len;
    }
    // The padding is skipped, not written. Advancing by the rounded size keeps tail a multiple of
    // 8, which read() insists on.
    mTail += align8(kRingEntryHeaderBytes + length);
    // seq_cst pairs with the consumer's store of `sleeping` then load of `tail`: one of
    // the two sides always sees the other, so a wake-up is never lost.
    __atomic_store_n(&mControl->tail, mTail, __ATOMIC_SEQ_CST);
    return Status::kOk;
}

bool RingWriter::consumerSleeping() const {
    return __atomic_load_n(&mControl->sleeping, __ATOMIC_SEQ_CST) != 0;
}

void RingWriter::wakeConsumer() {
    // The count changes before the wake, so a consumer that sampled the word but has not yet slept
    // finds it different and does not block.
    __atomic_fetch_add(&mControl->wake, 1, __ATOMIC_SEQ_CST);
    futexWake(&mControl->wake);
}

// While this is unset releaseSpace() skips its wake, so a producer must set it before it sleeps on
// the space word.
void RingWriter::setWaitingForSpace(bool waiting) {
    __atomic_store_n(&mControl->spaceWaiting, waiting ? 1u : 0u, __ATOMIC_SEQ_CST);
}

// Sample this before the last check for room and pass it to futexWait(): a release in between then
// changes the word and the wait returns.
uint32_t RingWriter::spaceWord() const { return __atomic_load_n(&mControl->spaceWake, __ATOMIC_ACQUIRE); }

uint32_t* RingWriter::spaceWordAddress() const { return &mControl->spaceWake; }

RingReader::RingReader(RingControl* control, uint8_t* data) : mControl(control), mData(data) {}

// A nonsensical tail counts as data too; read() is what reports it as kBroken.
bool RingReader::hasData() const { return loadAcquire(&mControl->tail) != mHead; }

RingReader::Status RingReader::read(RingEntryKind* kind, std::vector<uint8_t>* out) {
    const uint64_t tail = loadAcquire(&mControl->tail);
    if (tail == mHead) return Status::kEmpty;
    const uint64_t available = tail - mHead;
    // The producer publishes whole, 8-aligned entries, never more than the ring holds.
    if (tail < mHead || available > kRingCapacity || available < kRingEntryHeaderBytes ||
        (available & 7) != 0) {
        return Status::kBroken;
    }
    uint32_t header[2];
    copyOut(mData, mHead, header, sizeof(header));
    // Widened before adding: a length of 4294967295 gives 4294967304 here, where 32 bits would
    // wrap to a small size and pass the bounds check.
    const uint64_t entryBytes = align8(uint64_t{kRingEntryHeaderBytes} + header[0]);
    if (header[0] > RingWriter::kMaxEntryBytes || entryBytes > available) return Status::kBroken;
    switch (static_cast<RingEntryKind>(header[1])) {
        case RingEntryKind::kMessage:
            break;
        case RingEntryKind::kOnSocket:
            // This kind is a bare marker, so a payload means a broken ring.
            if (header[0] != 0) return Status::kBroken;
            break;
        default:
            return Status::kBroken;
    }
    // Copied out once: the producer may rewrite the bytes under us, so every check that
    // follows is made on our copy.
    out->resize(header[0]);
    copyOut(mData, mHead + kRingEntryHeaderBytes, out->data(), header[0]);
    *kind = static_cast<RingEntryKind>(header[1]);
    // Moves only once the entry is accepted; after kBroken the position stays on the bad entry.
    mHead += entryBytes;
    // Hands the space back to the producer, so it must follow the last copyOut.
    __atomic_store_n(&mControl->head, mHead, __ATOMIC_SEQ_CST);
    return Status::kEntry;
}

void RingReader::releaseSpace() {
    if (__atomic_load_n(&mControl->spaceWaiting, __ATOMIC_SEQ_CST) == 0) return;
    __atomic_fetch_add(&mControl->spaceWake, 1, __ATOMIC_SEQ_CST);
    futexWake(&mControl->spaceWake);
}

// Sample wakeWord() before calling this, or a wake between the check and the sample is missed. On
// true the flag stays set, and the caller must call endSleep() after waiting.
bool RingReader::prepareSleep() {
    __atomic_store_n(&mControl->sleeping, 1u, __ATOMIC_SEQ_CST);
    // Looks again after raising the flag: an entry published just before it may have brought no
    // wake.
    if (__atomic_load_n(&mControl->tail, __ATOMIC_SEQ_CST) != mHead) {
        endSleep();
        return false;
    }
    return true;
}

void RingReader::endSleep() { __atomic_store_n(&mControl->sleeping, 0u, __ATOMIC_SEQ_CST); }

uint32_t RingReader::wakeWord() const { return __atomic_load_n(&mControl->wake, __ATOMIC_ACQUIRE); }

uint32_t* RingReader::wakeWordAddress() const { return &mControl->wake; }

SharedRings::~SharedRings() { unmap(); }

// The source is left null, so the mapping is unmapped only once.
SharedRings::SharedRings(SharedRings&& other) noexcept : mBase(std::exchange(other.mBase, nullptr)) {}

SharedRings& SharedRings::operator=(SharedRings&& other) noexcept {
    if (this != &other) {
        unmap();
        mBase = std::exchange(other.mBase, nullptr);
    }
    return *this;
}

void SharedRings::unmap() {
    if (mBase != nullptr) munmap(mBase, kMappingBytes);
    mBase = nullptr;
}

size_t SharedRings::mappingBytes() { return kMappingBytes; }

// Returns 0 or an errno; on failure neither output is touched.
int SharedRings::create(SharedRings* out, UniqueFd* memfd) {
    UniqueFd fd(memfd_create("hwbinder-rings", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) return errno;
    if (ftruncate(fd.get(), static_cast<off_t>(kMappingBytes)) != 0) return errno;
    // Sealed after sizing, since the grow seal would refuse the ftruncate. A file shrunk under the
    // mapping would raise SIGBUS on access; the last seal freezes the set.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return errno;
    void* p = mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return errno;
    out->unmap();
    out->mBase = static_cast<uint8_t*>(p);
    *memfd = std::move(fd);
    return 0;
}

// The descriptor stays the caller's; the mapping outlives its closing.
int SharedRings::attach(int memfd, SharedRings* out) {
    const int seals = fcntl(memfd, F_GET_SEALS);
    if (seals < 0) return errno;  // not a memfd at all
    // Checked before the size is read, so that the size cannot change afterwards.
    if ((seals & F_SEAL_SHRINK) == 0 || (seals & F_SEAL_GROW) == 0 || (seals & F_SEAL_SEAL) == 0) {
        return EPERM;
    }
    struct stat st {};
    if (fstat(memfd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kMappingBytes) return EINVAL;
    void* p = mmap(nullptr, kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return errno;
    // The old mapping goes only once the new one exists.
    out->unmap();
    out->mBase = static_cast<uint8_t*>(p);
    return 0;
}

// Needs a live mapping; the pointer is invalid once that is unmapped.
RingControl* SharedRings::requestControl() const {
    return reinterpret_cast<RingControl*>(mBase + kRequestControlOffset);
}
uint8_t* SharedRings::requestData() const { return mBase + kRequestDataOffset; }
RingControl* SharedRings::replyControl() const {
    return reinterpret_cast<RingControl*>(mBase + kReplyControlOffset);
}
uint8_t* SharedRings::replyData() const { return mBase + kReplyDataOffset; }

// A negative timeout waits without bound; 1500000000 becomes 1 s and 500000000 ns. The result is
// dropped, as a wake, a changed word, a timeout and a signal all return alike: the caller must
// check its condition again.
void futexWait(uint32_t* word, uint32_t expected, int64_t timeoutNs) {
    timespec ts{};
    timespec* bound = nullptr;
    if (timeoutNs >= 0) {
        ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        bound = &ts;
    }
    // Not the private futex variant, because waiter and waker are in different processes.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, bound, nullptr, 0);
}

void futexWake(uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

}  // namespace transport
}  // namespace hwhost
