// The recording reader: a hostile file may claim any length, so each claim is checked against
// the bytes left before it is used, and a record is allocated only once it is known to fit.
#include <hwhost/ParcelWire.h>
#include <hwhost/RecordReader.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace hwhost {
namespace record {

namespace {

// The longest prefix is 17 characters of text, 20 digits and ": ", 39 in all, so the 48-byte
// buffer holds it for the largest offset. A longer wording here needs that sum done again.
std::string at(uint64_t offset, const char* reason) {
    char head[48];
    snprintf(head, sizeof(head), "record at offset %" PRIu64 ": ", offset);
    return head + std::string(reason);
}

// A cursor over one record's body: every take checks what is left.
class Cursor {
  public:
    // Needs n readable bytes at p, which stay owned by the caller. A refused take moves nothing,
    // so mP and mLeft keep describing the same tail of the body.
    Cursor(const uint8_t* p, size_t n) : mP(p), mLeft(n) {}
    template <typename T>
    bool take(T* out) {
        if (mLeft < sizeof(T)) return false;
        // Copied rather than cast, since fields sit at whatever offset the names and messages
        // before them leave, often unaligned for T. The bytes are used in native order, as the
        // writer put them.
        memcpy(out, mP, sizeof(T));
        mP += sizeof(T);
        mLeft -= sizeof(T);
        return true;
    }
    bool bytes(uint64_t n, std::vector<uint8_t>* out) {
        // Compared at full 64-bit width, before the cast below, so a huge claim cannot be cut down
        // to a small one. The assignment, and so the allocation, comes only after the claim has
        // passed.
        if (n > mLeft) return false;
        out->assign(mP, mP + n);
        mP += n;
        mLeft -= static_cast<size_t>(n);
        return true;
    }
    bool skip(size_t n) {
        if (n > mLeft) return false;
        mP += n;
        mLeft -= n;
        return true;
    }
    size_t left() const { return mLeft; }

  private:
    const uint8_t* mP;
    size_t mLeft;
};

}  // namespace

// The size is the caller's word for where the recording ends. If the file turns out shorter,
// readAt hits its end early and next() answers kBad, not kCut.
RecordReader RecordReader::overFile(int fd, uint64_t size, uint64_t maxFdBytes) {
    return RecordReader(fd, nullptr, size, maxFdBytes);
}

RecordReader RecordReader::overBytes(const uint8_t* bytes, size_t size, uint64_t maxFdBytes) {
    return RecordReader(-1, bytes, size, maxFdBytes);
}

// Fills all of out or returns false; on false, out may be partly written.
bool RecordReader::readAt(uint64_t where, void* out, size_t length) {
    // The position is tested first so that the subtraction cannot wrap, and where + length is
    // never formed because it could overflow. With mSize 100, where 90 and length 20, only 10
    // bytes remain and the read is refused.
    if (where > mSize || length > mSize - where) return false;
    if (mBytes != nullptr) {
        memcpy(out, mBytes + where, length);
        return true;
    }
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < length) {
        // Each turn asks for what is still missing, since pread may return less than was asked. An
        // interrupted call is repeated; a result of 0 means the file ended before mSize and counts
        // as failure.
        const ssize_t n = pread(mFd, p + got, length - got, static_cast<off_t>(where + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Success is reported as kEnd, which here means only that the header was accepted; kBad is the one
// failure. Success also places mOffset on the first record, so this comes before next(). After a
// failure mDone makes next() answer kEnd. Fields of info may already be filled when a later check
// fails.
RecordReader::Result RecordReader::readHeader(FileInfo* info, std::string* error) {
    uint8_t h[kFileHeaderBytes];
    if (!readAt(0, h, sizeof(h))) {
        mDone = true;
        *error = "not a recording: shorter than its " + std::to_string(kFileHeaderBytes) +
                 "-byte header";
        return Result::kBad;
    }
    if (memcmp(h, kFileMagic, sizeof(kFileMagic)) != 0) {
        mDone = true;
        *error = "not a recording: bad magic at offset 0";
        return Result::kBad;
    }
    uint16_t headerBytes = 0;
    // Offsets follow the order in which Recorder::open() writes the header: version, header size,
    // pid, opening time. The zeroed eight bytes it puts last are not examined.
    memcpy(&info->version, h + 8, 2);
    memcpy(&headerBytes, h + 10, 2);
    memcpy(&info->pid, h + 12, 4);
    memcpy(&info->openedNs, h + 16, 8);
    if (info->version != kFormatVersion) {
        mDone = true;
        *error = "unknown recording version " + std::to_string(info->version) +
                 " (this reader knows " + std::to_string(kFormatVersion) + ")";
        return Result::kBad;
    }
    if (headerBytes != kFileHeaderBytes) {
        mDone = true;
        *error = "file header of " + std::to_string(headerBytes) + " bytes, version 1 has " +
                 std::to_string(kFileHeaderBytes);
        return Result::kBad;
    }
    mOffset = kFileHeaderBytes;
    return Result::kEnd;
}

// Reads one record at mOffset. kCall fills out, kStopped leaves it alone, and kCut or kBad set
// error and end the reading: later calls return kEnd, so a caller must note the first failure.
// There is no search for a next record after a damaged one, as its length cannot be relied on.
RecordReader::Result RecordReader::next(CallEntry* out, std::string* error) {
    if (mDone) return Result::kEnd;
    if (mOffset == mSize) {
        mDone = true;
        return Result::kEnd;
    }
    const uint64_t start = mOffset;
    const uint64_t left = mSize - start;
    uint8_t h[kRecordHeaderBytes];
    mDone = true;  // until this record is read whole
    if (left < kRecordHeaderBytes) {
        *error = at(start, ("the file ends inside the record's header (" + std::to_string(left) +
                            " of " + std::to_string(kRecordHeaderBytes) + " bytes)")
                               .c_str());
        return Result::kCut;
    }
    if (!readAt(start, h, sizeof(h))) {
        *error = at(start, "cannot be read");
        return Result::kBad;
    }
    uint32_t magic = 0;
    uint16_t kind = 0;
    uint64_t length = 0;
    memcpy(&magic, h, 4);
    memcpy(&kind, h + 4, 2);
    memcpy(&length, h + 8, 8);
    if (magic != kRecordMagic) {
        *error = at(start, "bad record magic");
        return Result::kBad;
    }
    // Keeps the size subtractions below and in parseCall from wrapping, and keeps the checksum
    // from overlapping the header.
    if (length < kRecordHeaderBytes + kRecordTrailerBytes) {
        *error =
            at(start,
               ("record length " + std::to_string(length) + " is shorter than a record").c_str());
        return Result::kBad;
    }
    // A length past the end is what a write cut short leaves; nothing of that size is allocated.
    if (length > left) {
        *error = at(start, ("the file ends inside the record (" + std::to_string(left) + " of " +
                            std::to_string(length) + " bytes)")
                               .c_str());
        return Result::kCut;
    }
    // Matters where size_t is narrower than 64 bits: there the cast below would shorten the length
    // and the buffer would not match it.
    if (length > SIZE_MAX) {
        *error = at(start, "record too large for this reader");
        return Result::kBad;
    }
    // The header is read again along with the body because the checksum covers both. The buffer is
    // a member, so its storage is reused from record to record.
    mRecord.resize(static_cast<size_t>(length));
    if (!readAt(start, mRecord.data(), mRecord.size())) {
        *error = at(start, "cannot be read");
        return Result::kBad;
    }
    uint32_t crc = 0;
    memcpy(&crc, mRecord.data() + length - kRecordTrailerBytes, 4);
    // The sum covers everything but the trailer that holds it. In a 100-byte record with a 4-byte
    // trailer, bytes 0 to 95 are summed and compared with bytes 96 to 99.
    if (crc != crc32(mRecord.data(), mRecord.size() - kRecordTrailerBytes)) {
        *error = at(start, "checksum mismatch: the record is corrupted");
        return Result::kBad;
    }
    Result result;
    if (kind == static_cast<uint16_t>(RecordKind::kCall)) {
        result = parseCall(mRecord, start, out, error);
    } else if (kind == static_cast<uint16_t>(RecordKind::kStopped)) {
        // The body of this record, a time and the size bound that was reached, is covered by the
        // checksum but not parsed.
        result = Result::kStopped;
    } else {
        *error = at(start, ("unknown record kind " + std::to_string(kind)).c_str());
        result = Result::kBad;
    }
    if (result == Result::kBad) return result;
    mOffset = start + length;
    // The writer appends nothing after this record, so it must end exactly at mSize. The error
    // names the offset of the surplus bytes, not that of the stop record.
    if (result == Result::kStopped && mOffset != mSize) {
        *error = at(mOffset, "records follow the \"recording stopped\" record");
        return Result::kBad;
    }
    // A call record lifts the mDone set above so that reading goes on; a stop record leaves it
    // set.
    mDone = result == Result::kStopped;
    return result;
}

// Expects a record whose length and checksum next() has checked. A matching checksum does not make
// the fields plausible, so each is still checked here. The order of reads mirrors
// RecordedCall::finish() and must change together with it. On kBad, out may be half filled.
RecordReader::Result RecordReader::parseCall(const std::vector<uint8_t>& record, uint64_t start,
                                             CallEntry* out, std::string* error) {
    // The trailer is left out of the cursor's range, so no field or length can reach into the
    // checksum.
    Cursor c(record.data() + kRecordHeaderBytes,
             record.size() - kRecordHeaderBytes - kRecordTrailerBytes);
    auto bad = [&](const std::string& why) {
        *error = at(start, why.c_str());
        return Result::kBad;
    };
    *out = CallEntry();
    out->offset = start;
    memcpy(&out->sequence, record.data() + 16, 8);
    uint8_t direction = 0, pad8 = 0;
    uint16_t pad16 = 0;
    uint32_t pad32 = 0;
    // Each take reads as many bytes as its target's type has, so changing the type of one of these
    // CallEntry fields changes the format read. The writer puts 40 bytes here; padding is stepped
    // over without being compared with zero.
    if (!c.take(&direction) || !c.take(&pad8) || !c.take(&pad16) || !c.take(&out->code) ||
        !c.take(&out->flags) || !c.take(&out->status) || !c.take(&out->tid) ||
        !c.take(&out->peerPid) || !c.take(&out->startNs) || !c.take(&out->durationNs)) {
        return bad("the call's fixed fields run past the record");
    }
    if (direction != static_cast<uint8_t>(Direction::kSent) &&
        direction != static_cast<uint8_t>(Direction::kServed)) {
        return bad("unknown direction " + std::to_string(direction));
    }
    out->direction = static_cast<Direction>(direction);
    std::vector<uint8_t> scratch;
    // Descriptor first, then instance, as written. Names carry a byte count and no terminator; the
    // writer clips them to kMaxNameBytes, so its own names pass the limit.
    for (std::string* name : {&out->descriptor, &out->instance}) {
        uint32_t n = 0;
        if (!c.take(&n)) return bad("a name's length runs past the record");
        if (n > kMaxNameBytes)
            return bad("a name of " + std::to_string(n) + " bytes exceeds " +
                       std::to_string(kMaxNameBytes));
        if (!c.bytes(n, &scratch))
            return bad("a name of " + std::to_string(n) + " bytes runs past the record");
        name->assign(scratch.begin(), scratch.end());
    }
    for (std::vector<uint8_t>* message : {&out->request, &out->reply}) {
        uint32_t n = 0;
        if (!c.take(&n)) return bad("a message's length runs past the record");
        if (n > kMaxMessageBytes) {
            return bad("a message of " + std::to_string(n) +
                       " bytes exceeds the transaction limit");
        }
        if (!c.bytes(n, message))
            return bad("a message of " + std::to_string(n) + " bytes runs past the record");
    }
    uint32_t fdCount = 0;
    if (!c.take(&out->replyFds) || !c.take(&fdCount))
        return bad("the descriptor counts run past the record");
    // For the reply just this count is recorded; the entries that follow describe the descriptors
    // sent with the request.
    if (out->replyFds > kMaxFdsPerMessage)
        return bad("the reply claims " + std::to_string(out->replyFds) + " descriptors");
    // Must precede the resize: a four-byte count could otherwise demand over four billion entries
    // from a tiny record.
    if (fdCount > kMaxFdsPerCall)
        return bad(std::to_string(fdCount) + " descriptors exceed " +
                   std::to_string(kMaxFdsPerCall));
    out->fds.resize(fdCount);
    for (uint32_t i = 0; i < fdCount; ++i) {
        RecordedFd& f = out->fds[i];
        uint8_t kind = 0, capture = 0, after = 0;
        const std::string which = "descriptor " + std::to_string(i);
        if (!c.take(&kind) || !c.take(&capture) || !c.take(&after) || !c.take(&pad8) ||
            !c.take(&pad32) || !c.take(&f.sizeBefore) || !c.take(&f.sizeAfter)) {
            return bad(which + " runs past the record");
        }
        // The three range checks rest on kOther, kUnreadable and kNotCaptured being the highest
        // values of their enums. An enumerator added after one of them is refused until its check
        // is moved.
        if (kind > static_cast<uint8_t>(FdKind::kOther))
            return bad(which + ": unknown kind " + std::to_string(kind));
        if (capture > static_cast<uint8_t>(Capture::kUnreadable)) {
            return bad(which + ": unknown capture state " + std::to_string(capture));
        }
        if (after > static_cast<uint8_t>(AfterState::kNotCaptured)) {
            return bad(which + ": unknown after state " + std::to_string(after));
        }
        f.kind = static_cast<FdKind>(kind);
        f.capture = static_cast<Capture>(capture);
        f.after = static_cast<AfterState>(after);
        // Without a capture no contents follow in the record, though the sizes read above are
        // kept. The next bytes then belong to the next descriptor.
        if (f.capture != Capture::kCaptured) continue;
        for (std::vector<uint8_t>* contents : {&f.before, &f.afterBytes}) {
            // The second block exists only for changed contents. For an unchanged file afterBytes
            // stays empty and before stands for both states.
            if (contents == &f.afterBytes && f.after != AfterState::kChanged) break;
            uint64_t n = 0;
            if (!c.take(&n)) return bad(which + ": its contents' length runs past the record");
            // This bound belongs to the reader, not to the recording: an intact file made with a
            // larger capture bound can be refused here.
            if (n > mMaxFdBytes) {
                return bad(which + ": " + std::to_string(n) +
                           " bytes of contents exceed the reader's bound of " +
                           std::to_string(mMaxFdBytes));
            }
            if (!c.bytes(n, contents))
                return bad(which + ": " + std::to_string(n) +
                           " bytes of contents run past the record");
            const uint64_t claimed = contents == &f.before ? f.sizeBefore : f.sizeAfter;
            // The writer stores the number of bytes it really read as the size, even if the file
            // shrank meanwhile. A file of 100 bytes that yielded 60 is recorded as size 60 with 60
            // bytes; a size of 100 with 60 bytes is refused.
            if (n != claimed) {
                return bad(which + ": " + std::to_string(n) + " bytes of contents for a size of " +
                           std::to_string(claimed));
            }
        }
    }
    // The fields must use up the body exactly; a remainder means that writer and reader disagree
    // about the layout.
    if (c.left() != 0) return bad(std::to_string(c.left()) + " bytes after the last field");
    return Result::kCall;
}

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// FdKind grows. A value outside the enum also gives "unknown".
const char* kindName(FdKind kind) {
    switch (kind) {
        case FdKind::kRegular:
            return "regular file";
        case FdKind::kMemfd:
            return "memfd";
        case FdKind::kFifo:
            return "FIFO";
        case FdKind::kSocket:
            return "socket";
        case FdKind::kCharDevice:
            return "character device";
        case FdKind::kBlockDevice:
            return "block device";
        case FdKind::kDirectory:
            return "directory";
        case FdKind::kOther:
            return "other";
        case FdKind::kUnknown:
            break;
    }
    return "unknown";
}

const char* captureName(Capture capture) {
    switch (capture) {
        case Capture::kCaptured:
            return "captured";
        case Capture::kTooLarge:
            return "not captured: over the bound";
        case Capture::kNotAFile:
            return "not captured: not a file";
        case Capture::kUnreadable:
            return "not captured: unreadable";
    }
    // Reached only by a value outside the cases above; parseCall refuses captures beyond
    // kUnreadable.
    return "?";
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, and swapping the two steps gives
// different digests. Empty input returns the starting value. It is not a cryptographic hash, so
// equal digests do not prove equal contents.
uint64_t digest64(const uint8_t* bytes, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

}  // namespace record
}  // namespace hwhost
