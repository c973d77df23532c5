// The shared rings on their own: order and contents across two processes, wrap-around,
// sleeping and waking, and a peer that lies about its index or its entries.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Rings.h"

namespace {

using hwhost::UniqueFd;
using hwhost::transport::futexWait;
using hwhost::transport::kRingCapacity;
using hwhost::transport::kRingEntryHeaderBytes;
using hwhost::transport::RingControl;
using hwhost::transport::RingEntryKind;
using hwhost::transport::RingReader;
using hwhost::transport::RingWriter;
using hwhost::transport::SharedRings;

// Entry `n` of a stream: its length and bytes follow from n, so the reader can check both.
std::vector<uint8_t> entryBytes(uint32_t n) {
    // For n = 1 the length is 7919 % 3001 = 1917 bytes, and for n = 0 it is zero, so lengths run
    // from empty to 3000 and rarely repeat between neighbours. Both processes compute the same
    // bytes from n alone, so nothing but the entry itself has to cross.
    std::vector<uint8_t> bytes((n * 7919u) % 3001u);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(n + i * 31);
    return bytes;
}
// Entries 3, 10, 17 and so on are markers that carry no bytes, so the stream mixes empty entries
// with messages.
bool isMarker(uint32_t n) { return n % 7 == 3; }

// Producer: writes, waiting for room on the space futex, and wakes a sleeping consumer.
void produce(RingWriter& w, RingEntryKind kind, const std::vector<uint8_t>& bytes) {
    for (;;) {
        const RingWriter::Status s = w.write(kind, bytes.data(), bytes.size(), nullptr, 0);
        if (s == RingWriter::Status::kOk) break;
        // _exit here gives a forked producer a status of its own, 3, apart from forkPeer's 2 for a
        // failed attach and 1 for a body that returned false.
        if (s == RingWriter::Status::kBroken) _exit(3);
        // The order matters: take the space word, announce the wait, then look for room again. If
        // the consumer frees space after the word was taken, either hasRoom sees it or the word no
        // longer equals seen and the futex wait returns at once. Taking the word last could sleep
        // through the only wake-up.
        const uint32_t seen = w.spaceWord();
        w.setWaitingForSpace(true);
        // Only kFull leads to a wait. Any other answer goes back to write, which either succeeds
        // or reports the broken ring.
        if (w.hasRoom(bytes.size(), 0) == RingWriter::Status::kFull) futexWait(w.spaceWordAddress(), seen, -1);
        w.setWaitingForSpace(false);
    }
    // Reached only once the entry is published, so a consumer woken here finds it. The flag spares
    // a wake call while the consumer is busy reading.
    if (w.consumerSleeping()) w.wakeConsumer();
}

// Consumer: sleeps on the wake futex whenever the ring is empty. A wait that runs out its
// whole bound with nothing published is a lost wake-up.
bool consume(RingReader& r, RingEntryKind* kind, std::vector<uint8_t>* out, bool* lostWakeup) {
    // Ten seconds in nanoseconds, far longer than a live producer should need, so running it out
    // is taken as a failure rather than as slowness.
    constexpr int64_t kBoundNs = 10'000'000'000;
    for (;;) {
        const RingReader::Status s = r.read(kind, out);
        if (s == RingReader::Status::kEntry) {
            // Done after each entry, because a producer that found the ring full may be asleep on
            // the space word until it hears of the new room.
            r.releaseSpace();
            return true;
        }
        // lostWakeup stays untouched here, which is how the callers' failure messages tell a
        // broken ring from a wait that ran out.
        if (s == RingReader::Status::kBroken) return false;
        // Mirror of the producer's wait: the wake word is taken before prepareSleep, so an entry
        // published in between either makes prepareSleep refuse or changes the word and ends the
        // futex wait at once.
        const uint32_t seen = r.wakeWord();
        if (!r.prepareSleep()) continue;
        const auto start = std::chrono::steady_clock::now();
        futexWait(r.wakeWordAddress(), seen, kBoundNs);
        r.endSleep();
        // Time alone is not proof: data that arrived as the bound ran out is read on the next
        // turn, and an early return with an empty ring just sleeps again. Only an empty ring after
        // the full bound counts as lost.
        if (!r.hasData() && std::chrono::steady_clock::now() - start >= std::chrono::nanoseconds(kBoundNs)) {
            *lostWakeup = true;
            return false;
        }
    }
}

// Each test gets fresh rings in a sealed memfd. The parent uses mRings directly, while a forked
// child attaches to the inherited descriptor, so the two sides share the memory but keep their own
// reader and writer objects.
class RingPairTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SharedRings::create(&mRings, &mMemfd), 0); }

    // Forks a child that maps the memory on its own (as a peer would) and runs `body`; the
    // child's exit status is 0 when `body` returns true.
    template <typename Body>
    pid_t forkPeer(Body body) {
        const pid_t pid = fork();
        if (pid == 0) {
            SharedRings mine;
            if (SharedRings::attach(mMemfd.get(), &mine) != 0) _exit(2);
            // _exit rather than exit or return, so the child never goes on into the parent's
            // remaining tests, nor flushes its copy of the parent's buffered output.
            _exit(body(mine) ? 0 : 1);
        }
        return pid;
    }
    // Blocks until the child ends. A child killed by a signal gives -1, as does a failed waitpid,
    // since the initial -1 does not read as a normal exit.
    static int exitStatus(pid_t pid) {
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    SharedRings mRings;
    UniqueFd mMemfd;
};

TEST_F(RingPairTest, StreamFromAnotherProcessArrivesWholeAndInOrderThroughWrapsAndSleeps) {
    constexpr uint32_t kEntries = 60000;  // about 90 MB: the ring wraps over a thousand times
    const pid_t child = forkPeer([](SharedRings& m) {
        RingWriter w(m.requestControl(), m.requestData());
        for (uint32_t n = 0; n < kEntries; ++n) {
            if (isMarker(n)) {
                produce(w, RingEntryKind::kOnSocket, {});
            } else {
                produce(w, RingEntryKind::kMessage, entryBytes(n));
            }
        }
        return true;
    });
    RingReader r(mRings.requestControl(), mRings.requestData());
    std::vector<uint8_t> got;
    bool lost = false;
    for (uint32_t n = 0; n < kEntries; ++n) {
        RingEntryKind kind{};
        ASSERT_TRUE(consume(r, &kind, &got, &lost)) << "entry " << n << (lost ? ": lost wake-up, or the peer died" : ": broken");
        if (isMarker(n)) {
            ASSERT_EQ(kind, RingEntryKind::kOnSocket) << n;
            ASSERT_TRUE(got.empty());
        } else {
            ASSERT_EQ(kind, RingEntryKind::kMessage) << n;
            ASSERT_EQ(got, entryBytes(n)) << n;
        }
    }
    // The child may finish while its last entries are still unread; they stay in the shared
    // memory. Its status then shows whether attaching or writing failed on its side.
    EXPECT_EQ(exitStatus(child), 0);
}

// Only one request is outstanding at a time, so each side keeps running out of entries and must
// wait for the other. That exercises the race between going to sleep and being woken in both
// rings, which a steady stream would seldom hit.
TEST_F(RingPairTest, PingPongWhereBothSidesSleepEveryTimeLosesNoWakeUp) {
    constexpr uint32_t kRounds = 20000;
    const pid_t child = forkPeer([](SharedRings& m) {
        RingReader requests(m.requestControl(), m.requestData());
        RingWriter replies(m.replyControl(), m.replyData());
        std::vector<uint8_t> got;
        bool lost = false;
        for (uint32_t n = 0; n < kRounds; ++n) {
            RingEntryKind kind{};
            if (!consume(requests, &kind, &got, &lost)) return false;
            // Echoes through the second ring, so the child is consumer of one and producer of the
            // other.
            produce(replies, kind, got);
        }
        return true;
    });
    RingWriter requests(mRings.requestControl(), mRings.requestData());
    RingReader replies(mRings.replyControl(), mRings.replyData());
    std::vector<uint8_t> got;
    bool lost = false;
    for (uint32_t n = 0; n < kRounds; ++n) {
        produce(requests, RingEntryKind::kMessage, entryBytes(n));
        RingEntryKind kind{};
        ASSERT_TRUE(consume(replies, &kind, &got, &lost)) << "round " << n << (lost ? ": lost wake-up, or the peer died" : ": broken");
        ASSERT_EQ(got, entryBytes(n)) << n;
    }
    EXPECT_EQ(exitStatus(child), 0);
}

TEST_F(RingPairTest, EntryStraddlingTheEndIsCopiedInTwoPieces) {
    RingWriter w(mRings.requestControl(), mRings.requestData());
    RingReader r(mRings.requestControl(), mRings.requestData());
    std::vector<uint8_t> got;
    RingEntryKind kind{};
    // Bring both indices to 24 bytes before the end, so the next header fits and its bytes wrap.
    const std::vector<uint8_t> filler(kRingCapacity - kRingEntryHeaderBytes - 24, 0xAA);
    ASSERT_EQ(w.write(RingEntryKind::kMessage, filler.data(), filler.size(), nullptr, 0), RingWriter::Status::kOk);
    ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
    // 137 bytes in two parts. After the 8-byte header 16 bytes are left before the end, so the cut
    // falls inside head: its first 16 bytes go at the end of the ring, its other 21 and all of
    // tail at the start.
    std::vector<uint8_t> head(37), tail(100);
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(200 - i);
    ASSERT_EQ(w.write(RingEntryKind::kMessage, head.data(), head.size(), tail.data(), tail.size()),
              RingWriter::Status::kOk);
    ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
    std::vector<uint8_t> expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);
    // The length 137 is odd, so the reader must also have stepped over any padding to find the
    // ring empty.
    EXPECT_EQ(r.read(&kind, &got), RingReader::Status::kEmpty);
}

TEST_F(RingPairTest, FullRingRefusesWithoutWritingAndTakesTheEntryOnceRoomIsMade) {
    RingWriter w(mRings.requestControl(), mRings.requestData());
    RingReader r(mRings.requestControl(), mRings.requestData());
    // Header included, each entry takes exactly half the ring, so two of them fill it to the last
    // byte.
    const std::vector<uint8_t> half(kRingCapacity / 2 - kRingEntryHeaderBytes, 1);
    ASSERT_EQ(w.write(RingEntryKind::kMessage, half.data(), half.size(), nullptr, 0), RingWriter::Status::kOk);
    ASSERT_EQ(w.write(RingEntryKind::kMessage, half.data(), half.size(), nullptr, 0), RingWriter::Status::kOk);
    // Even an entry without bytes needs room for its header.
    EXPECT_EQ(w.write(RingEntryKind::kOnSocket, nullptr, 0, nullptr, 0), RingWriter::Status::kFull);
    const std::vector<uint8_t> tooBig(RingWriter::kMaxEntryBytes + 1);
    EXPECT_EQ(w.write(RingEntryKind::kMessage, tooBig.data(), tooBig.size(), nullptr, 0), RingWriter::Status::kFull);
    std::vector<uint8_t> got;
    RingEntryKind kind{};
    ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
    // One read gives back half the ring, so the marker refused above now fits.
    EXPECT_EQ(w.write(RingEntryKind::kOnSocket, nullptr, 0, nullptr, 0), RingWriter::Status::kOk);
    ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
    // The second half comes out intact and the marker right after it, so the refused writes left
    // nothing behind.
    EXPECT_EQ(got, half);
    ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
    EXPECT_EQ(kind, RingEntryKind::kOnSocket);
}

// What a lying producer can put in the shared memory; each must be refused, and the reader
// must touch nothing outside the mapping (asan watches the last case's neighbours).
TEST_F(RingPairTest, ReaderRefusesEveryImpossibleTailAndEntry) {
    struct Case {
        const char* what;
        uint64_t tail;  // relative to a reader that has consumed `consumed` bytes
        uint32_t length;
        uint32_t kind;
    };
    constexpr uint64_t consumed = kRingCapacity - 16;  // entries start near the end, so lengths wrap
    // Lengths exclude the 8-byte header. With 16 bytes published only 8 can follow it, so length 9
    // is one too many; 8 + 4 = 12 adds up but is not aligned. A tail of -8 wraps to a huge
    // unsigned distance. The last two rows have consistent sizes, so only the kind can give them
    // away.
    const Case cases[] = {
        {"tail beyond a full ring", kRingCapacity + 8, 0, 2},
        {"tail behind the head", static_cast<uint64_t>(-8), 0, 2},
        {"part of an entry header", 4, 0, 2},
        {"unaligned tail", 12, 4, 1},
        {"length beyond the published bytes", 16, 9, 1},
        {"length beyond any entry", kRingCapacity, 0xFFFFFFF0u, 1},
        {"length beyond the ring", kRingCapacity, kRingCapacity, 1},
        {"unknown kind", 8, 0, 9},
        {"marker with bytes", 16, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedRings rings;
        UniqueFd fd;
        ASSERT_EQ(SharedRings::create(&rings, &fd), 0);
        RingControl* control = rings.requestControl();
        RingWriter w(control, rings.requestData());
        RingReader r(control, rings.requestData());
        // An honest start: the reader's private head reaches `consumed`.
        const std::vector<uint8_t> filler(consumed - kRingEntryHeaderBytes);
        ASSERT_EQ(w.write(RingEntryKind::kMessage, filler.data(), filler.size(), nullptr, 0), RingWriter::Status::kOk);
        std::vector<uint8_t> got;
        RingEntryKind kind{};
        ASSERT_EQ(r.read(&kind, &got), RingReader::Status::kEntry);
        // Then the lie.
        const uint32_t header[2] = {c.length, c.kind};
        // The mask turns the running byte count into an offset. At 16 bytes before the end the
        // header still fits in one piece.
        memcpy(rings.requestData() + (consumed & (kRingCapacity - 1)), header, sizeof(header));
        // Indices count bytes and are not reduced to the ring's size, so a tail past kRingCapacity
        // is normal; what matters is its distance from the reader's head.
        control->tail = consumed + c.tail;
        EXPECT_EQ(r.read(&kind, &got), RingReader::Status::kBroken);
    }
}

TEST_F(RingPairTest, WriterRefusesAnImpossibleHead) {
    // The second head is the subtler one: the writer's tail minus it wraps to under 200 bytes,
    // which looks like an ordinary fill level, so checking that distance alone would accept it.
    const uint64_t heads[] = {1000 /* ahead of all we wrote */, static_cast<uint64_t>(-64)};
    for (uint64_t head : heads) {
        SCOPED_TRACE(head);
        SharedRings rings;
        UniqueFd fd;
        ASSERT_EQ(SharedRings::create(&rings, &fd), 0);
        RingWriter w(rings.requestControl(), rings.requestData());
        const std::vector<uint8_t> bytes(100);
        ASSERT_EQ(w.write(RingEntryKind::kMessage, bytes.data(), bytes.size(), nullptr, 0), RingWriter::Status::kOk);
        // The test plays the consumer here, since head is the index the reading side advances.
        rings.requestControl()->head = head;
        EXPECT_EQ(w.write(RingEntryKind::kMessage, bytes.data(), bytes.size(), nullptr, 0), RingWriter::Status::kBroken);
    }
}

TEST(SharedRingsAttachTest, RefusesMemoryThatCouldChangeSizeOrIsNotTheExpectedSize) {
    struct Case {
        const char* what;
        unsigned seals;
        size_t size;
        int expected;
    };
    const size_t right = SharedRings::mappingBytes();
    // Without the shrink seal a peer could truncate the file and make a later access to the
    // mapping fault. F_SEAL_SEAL stops the set of seals from being changed afterwards. The two
    // size rows carry all three seals, so only the size can cause their EINVAL.
    const Case cases[] = {
        {"unsealed", 0, right, EPERM},
        {"may shrink", F_SEAL_GROW | F_SEAL_SEAL, right, EPERM},
        {"may grow", F_SEAL_SHRINK | F_SEAL_SEAL, right, EPERM},
        {"seals may be removed later", F_SEAL_SHRINK | F_SEAL_GROW, right, EPERM},
        {"too small", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, right - 4096, EINVAL},
        {"too large", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, right + 4096, EINVAL},
        {"as made", F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL, right, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without MFD_ALLOW_SEALING the kernel would refuse F_ADD_SEALS below.
        UniqueFd fd(memfd_create("attach-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        ASSERT_GE(fd.get(), 0);
        // The size must be set before sealing, as the grow seal would make this call fail.
        ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(c.size)), 0);
        if (c.seals != 0) {
            ASSERT_EQ(fcntl(fd.get(), F_ADD_SEALS, c.seals), 0);
        }
        SharedRings rings;
        EXPECT_EQ(SharedRings::attach(fd.get(), &rings), c.expected);
        EXPECT_EQ(rings.ok(), c.expected == 0);
    }
    // A descriptor that is no memfd at all must be refused too; which error comes back is left
    // open.
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    SharedRings rings;
    EXPECT_NE(SharedRings::attach(readEnd.get(), &rings), 0);
}

}  // namespace
