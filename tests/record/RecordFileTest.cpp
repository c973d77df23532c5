// The recording file in one process: its name, mode and bound, what is read of the descriptors
// a call carries, and the reader's refusals of cut, foreign and hostile files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwhost/RecordReader.h>
#include <hwhost/Log.h>
#include <hwhost/Recording.h>
#include <hwhost/Settings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProcFiles.h"
#include "TempRuntimeDir.h"

namespace {

using hwhost::record::AfterState;
using hwhost::record::CallEntry;
using hwhost::record::Capture;
using hwhost::record::Direction;
using hwhost::record::FdKind;
using hwhost::record::RecordedCall;
using hwhost::record::RecordReader;

// Makes calls by hand in the test process, lets the recorder write them, and reads the file back
// through the reader. Each test starts recording under a scratch prefix by changing the
// process-wide settings, and teardown switches recording off so that a later test does not write
// to this one's file. Tests of damaged files take a good recording into memory and cut or alter
// its bytes there, since the reader works on a byte range as well as on whole files.
class RecordFileTest : public ::testing::Test {
  protected:
    void SetUp() override { mPrefix = mScratch.base() + "/run"; }
    void TearDown() override { record(""); }

    // Starts recording to `prefix` (empty: stops) with the given bounds.
    void record(const std::string& prefix, uint64_t maxBytes = uint64_t{1} << 30,
                uint64_t maxFdBytes = uint64_t{64} << 20) {
        // Starts from the current settings so that fields other than these three keep their
        // values. They must be stored before the restart, which takes its configuration from them.
        hwhost::Settings s = hwhost::settings();
        s.recordFile = prefix;
        s.recordMaxBytes = maxBytes;
        s.recordMaxFdBytes = maxFdBytes;
        hwhost::setSettings(s);
        hwhost::record::restartFromSettings();
    }

    // `n` is the place in the sequence of names tried: 0 is the first choice, and the tests below
    // expect 1 and then 2 when earlier names are taken.
    std::string ownFile(unsigned n = 0) const {
        return hwhost::record::fileForProcess(mPrefix, getpid(), n);
    }

    // One sent call carrying `fds`, its request some bytes; `during` runs as the peer would.
    static void call(const std::vector<int>& fds, const std::function<void()>& during = {}) {
        RecordedCall c(Direction::kSent, 5, 0, nullptr);
        const uint8_t request[40] = {1, 2, 3};
        // The descriptors are handed over here, ahead of `during`, so the contents from before the
        // peer's changes can still be read. The reply and finish come after it, which lets the
        // later state be compared.
        c.setRequest(request, sizeof(request), fds.data(), fds.size());
        if (during) during();
        const uint8_t reply[8] = {9};
        c.setReply(reply, sizeof(reply), 0);
        c.finish(0);
    }

    struct Read {
        std::vector<CallEntry> calls;
        RecordReader::Result last;
        std::string error;
        bool stopped = false;
    };
    static Read readAll(const std::string& path) {
        const std::string bytes = camres_test::readFile(path);
        return readBytes(bytes);
    }
    // Collects calls until the reader reports its end, a cut or a bad record, and leaves that
    // result in `last`. A stopped record is only noted and reading goes on, so a test can also
    // check that the file ends properly behind it.
    static Read readBytes(const std::string& bytes,
                          uint64_t maxFdBytes = hwhost::record::kMaxReaderFdBytes) {
        Read r;
        RecordReader reader = RecordReader::overBytes(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), maxFdBytes);
        hwhost::record::FileInfo info;
        r.last = reader.readHeader(&info, &r.error);
        if (r.last == RecordReader::Result::kBad) return r;
        while (true) {
            CallEntry c;
            r.last = reader.next(&c, &r.error);
            if (r.last == RecordReader::Result::kCall) {
                r.calls.push_back(std::move(c));
            } else if (r.last == RecordReader::Result::kStopped) {
                r.stopped = true;
            } else {
                return r;
            }
        }
    }

    // The write leaves the offset at the end, so a capture that used plain read() would get
    // nothing. The caller closes the descriptor.
    static int memfdWith(const std::string& text) {
        const int fd = memfd_create("record-test", MFD_CLOEXEC);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    }

    camres_test::TempRuntimeDir mScratch;
    std::string mPrefix;
};

TEST_F(RecordFileTest, FileIsOwnerOnlyAndATakenNameIsNeverReplaced) {
    {
        // Takes the recorder's first choice of name, so the recording has to move on to number 1
        // and leave this content alone.
        const int fd = open(ownFile().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "earlier run", 11), 11);
        close(fd);
    }
    record(mPrefix);
    call({});
    EXPECT_EQ(camres_test::readFile(ownFile()), "earlier run");
    struct stat st {};
    ASSERT_EQ(stat(ownFile(1).c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so any of them would fail the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(ownFile(1)).calls.size(), 1u);
}

TEST_F(RecordFileTest, APlantedLinkIsNeverWrittenThrough) {
    const std::string victim = mScratch.base() + "/victim";
    {
        const int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(symlink(victim.c_str(), ownFile().c_str()), 0);
    // A dangling link is planted as well, where a file would be created through it.
    ASSERT_EQ(symlink((mScratch.base() + "/created-through-link").c_str(), ownFile(1).c_str()), 0);
    // Numbers 0 and 1 are both links now, so the recording is expected under number 2.
    record(mPrefix);
    call({});
    EXPECT_EQ(camres_test::readFile(victim), "");
    EXPECT_NE(access((mScratch.base() + "/created-through-link").c_str(), F_OK), 0);
    EXPECT_EQ(readAll(ownFile(2)).calls.size(), 1u);
}

TEST_F(RecordFileTest, TheBoundEndsTheFileWithOneStoppedRecordAndOneWarning) {
    constexpr uint64_t kBound = 4096;
    record(mPrefix, kBound);
    testing::internal::CaptureStderr();
    // By the offsets used in the bad-file test, such a record takes at least 24 + 116 + 4 = 144
    // bytes, so 100 of them need over 14000 and must hit the bound of 4096.
    for (int i = 0; i < 100; ++i) call({});
    hwhost::flushLog();  // the warning is written by the log's writer thread
    const std::string err = testing::internal::GetCapturedStderr();
    struct stat st {};
    ASSERT_EQ(stat(ownFile().c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), kBound);
    const Read r = readAll(ownFile());
    // The file must end cleanly after the stopped record, not in a record cut off by the bound.
    EXPECT_EQ(r.last, RecordReader::Result::kEnd) << r.error;
    EXPECT_TRUE(r.stopped);
    EXPECT_GT(r.calls.size(), 0u);
    EXPECT_LT(r.calls.size(), 100u);
    size_t warnings = 0;
    for (size_t at = err.find("recording to"); at != std::string::npos;
         at = err.find("recording to", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << err;
    EXPECT_NE(err.find("HWBINDER_RECORD_MAX_BYTES"), std::string::npos) << err;
}

TEST_F(RecordFileTest, DescriptorsAreReadWithoutMovingTheirOffsetAndOnlyWhenTheyAreFiles) {
    record(mPrefix, uint64_t{1} << 30, /*maxFdBytes=*/16);
    const std::string path = mScratch.base() + "/plain";
    const int plain = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_EQ(write(plain, "0123456789", 10), 10);
    // An offset of 3 tests two things: the capture must still begin at byte 0, and the offset must
    // be 3 again afterwards.
    ASSERT_EQ(lseek(plain, 3, SEEK_SET), 3);
    const int changed = memfdWith("before");
    // One byte over the limit of 16 set above.
    const int large = memfdWith(std::string(17, 'x'));
    int pipeFds[2];
    // Non-blocking, so if the recorder had drained the pipe, the read further down would fail
    // instead of hanging the test.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(pipeFds[1], "in the pipe", 11), 11);

    call({plain, changed, large, pipeFds[0]}, [&] {
        // Seven bytes over the six of "before", so both the size and the contents change. An
        // ASSERT in a lambda leaves only the lambda.
        ASSERT_EQ(pwrite(changed, "after!!", 7, 0), 7);  // what the peer does with it
    });

    EXPECT_EQ(lseek(plain, 0, SEEK_CUR), 3);  // the caller's offset is where it was
    char left[16] = {};
    EXPECT_EQ(read(pipeFds[0], left, sizeof(left)), 11);  // a FIFO is never read
    const Read r = readAll(ownFile());
    ASSERT_EQ(r.calls.size(), 1u) << r.error;
    const auto& fds = r.calls[0].fds;
    ASSERT_EQ(fds.size(), 4u);
    EXPECT_EQ(fds[0].kind, FdKind::kRegular);
    EXPECT_EQ(std::string(fds[0].before.begin(), fds[0].before.end()), "0123456789");
    EXPECT_EQ(fds[0].after, AfterState::kUnchanged);
    EXPECT_EQ(fds[1].kind, FdKind::kMemfd);
    EXPECT_EQ(std::string(fds[1].before.begin(), fds[1].before.end()), "before");
    EXPECT_EQ(fds[1].after, AfterState::kChanged);
    EXPECT_EQ(std::string(fds[1].afterBytes.begin(), fds[1].afterBytes.end()), "after!!");
    EXPECT_EQ(fds[2].capture, Capture::kTooLarge);
    // The size is recorded even though the contents are not.
    EXPECT_EQ(fds[2].sizeBefore, 17u);
    EXPECT_EQ(fds[3].kind, FdKind::kFifo);
    EXPECT_EQ(fds[3].capture, Capture::kNotAFile);
    for (int fd : {plain, changed, large, pipeFds[0], pipeFds[1]}) close(fd);
}

// A peer's files could be as large as it likes: contents that could never fit the file are not
// read, and the call is still recorded.
TEST_F(RecordFileTest, ContentsThatCannotFitTheFileAreNotReadAndTheCallIsStillRecorded) {
    // The limit per descriptor keeps its default of 64 MiB, so the 8192 bytes are refused because
    // of the file's bound of 4096 alone.
    record(mPrefix, /*maxBytes=*/4096);
    const int big = memfdWith(std::string(8192, 'b'));
    call({big});
    close(big);
    const Read r = readAll(ownFile());
    ASSERT_EQ(r.calls.size(), 1u) << r.error;
    // Leaving out the contents must not count as reaching the bound, which would end the
    // recording.
    EXPECT_FALSE(r.stopped);
    ASSERT_EQ(r.calls[0].fds.size(), 1u);
    EXPECT_EQ(r.calls[0].fds[0].capture, Capture::kTooLarge);
    EXPECT_EQ(r.calls[0].fds[0].sizeBefore, 8192u);
}

TEST_F(RecordFileTest, AForkedChildWritesItsOwnFile) {
    record(mPrefix);
    call({});
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits a recorder already writing to the parent's file and has to switch to
        // a file under its own pid on this first call.
        call({});
        call({});
        // _exit skips the exit handlers and the fixture's teardown, which belong to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    call({});
    // The parent's calls before and after the fork make two; a higher count would mean that the
    // child wrote here as well.
    EXPECT_EQ(readAll(ownFile()).calls.size(), 2u);
    const Read childRead = readAll(hwhost::record::fileForProcess(mPrefix, child, 0));
    EXPECT_EQ(childRead.calls.size(), 2u) << childRead.error;
}

// A writer killed inside its write leaves a cut last record: every whole one before it is read,
// and the cut is reported at the record's offset wherever the file ends.
TEST_F(RecordFileTest, ACutLastRecordIsReportedAtItsOffsetAfterTheWholeOnes) {
    record(mPrefix);
    const int fd = memfdWith("contents");
    call({fd});
    call({fd});
    close(fd);
    const std::string whole = camres_test::readFile(ownFile());
    const Read all = readAll(ownFile());
    ASSERT_EQ(all.calls.size(), 2u);
    const uint64_t lastAt = all.calls[1].offset;
    // Starts one byte into the second record, because a file ending exactly at `lastAt` is whole
    // and has no cut to report. Every length up to one byte short of the full file is tried.
    for (uint64_t end = lastAt + 1; end < whole.size(); ++end) {
        SCOPED_TRACE(end);
        const Read r = readBytes(whole.substr(0, end));
        EXPECT_EQ(r.calls.size(), 1u);
        ASSERT_EQ(r.last, RecordReader::Result::kCut);
        EXPECT_NE(r.error.find("offset " + std::to_string(lastAt)), std::string::npos) << r.error;
    }
}

// Hostile and foreign files: each refused with the record's offset and the reason.
TEST_F(RecordFileTest, BadFilesAreRefusedWithTheOffsetAndTheReason) {
    record(mPrefix);
    const int fd = memfdWith("0123456789abcdef");
    call({fd});
    close(fd);
    const std::string good = camres_test::readFile(ownFile());
    const Read parsed = readBytes(good);
    ASSERT_EQ(parsed.calls.size(), 1u);
    // The file's header takes 32 bytes and the record's own header 24, so the body starts at byte
    // 56.
    const size_t recordAt = 32;
    const size_t bodyAt = recordAt + 24;
    // Rewrites a field of the record and seals it again, so only the field is wrong.
    auto withField = [&](size_t at, const void* value, size_t n) {
        std::string b = good;
        memcpy(&b[at], value, n);
        const uint32_t crc = hwhost::record::crc32(
            reinterpret_cast<const uint8_t*>(b.data()) + recordAt, b.size() - recordAt - 4);
        memcpy(&b[b.size() - 4], &crc, 4);
        return b;
    };
    const uint32_t huge = 0x7fffffff;
    const uint16_t version2 = 2, kind9 = 9;
    const uint8_t direction7 = 7;
    std::string flipped = good;
    // Not sealed again, so the checksum is what has to catch this one.
    flipped[bodyAt + 60] ^= 0x40;
    const size_t nameAt = bodyAt + 40;  // the descriptor's length, after 40 bytes of fixed fields
    // Steps over two empty texts, the 40 request bytes and the 8 reply bytes that call() gives,
    // with the 4-byte fields between them: 72 bytes past `nameAt`.
    const size_t fdCountAt = nameAt + 4 + 0 + 4 + 0 + 4 + 40 + 4 + 8 + 4;
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t maxFdBytes;
        RecordReader::Result expected;
        const char* reason;
    } cases[] = {
        {"not a recording", "hello, this is a text file, not a recording",
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad, "bad magic"},
        {"another version",
         [&] {
             // The version is in the file's header, outside the record's checksum, so nothing has
             // to be sealed again.
             std::string b = good;
             memcpy(&b[8], &version2, 2);
             return b;
         }(),
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad,
         "unknown recording version 2"},
        {"a flipped byte", flipped, hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad,
         "checksum"},
        {"a length past the file",
         [&] {
             std::string b = good;
             const uint64_t l = 1ull << 40;
             // 2^40 reaches far past the data, so the record counts as cut before its checksum
             // could even be located.
             memcpy(&b[recordAt + 8], &l, 8);
             return b;
         }(),
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kCut, "ends inside the record"},
        {"an unknown record kind", withField(recordAt + 4, &kind9, 2),
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad, "unknown record kind 9"},
        {"an unknown direction", withField(bodyAt, &direction7, 1),
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad, "unknown direction 7"},
        {"a name longer than the bound", withField(nameAt, &huge, 4),
         hwhost::record::kMaxReaderFdBytes, RecordReader::Result::kBad, "exceeds 1024"},
        {"too many descriptors", withField(fdCountAt, &huge, 4), hwhost::record::kMaxReaderFdBytes,
         RecordReader::Result::kBad, "descriptors exceed 253"},
        {"contents over the reader's bound", good, 8, RecordReader::Result::kBad,
         "exceed the reader's bound of 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bound matters in the last case, where the unaltered recording carries 16 bytes of
        // contents against a limit of 8.
        const Read r = readBytes(c.bytes, c.maxFdBytes);
        EXPECT_TRUE(r.calls.empty());
        EXPECT_EQ(r.last, c.expected) << r.error;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
        // These two fail in the file's header, before any record. The others must name 32, where
        // the record starts, even when the wrong field lies deeper inside it.
        if (std::string(c.what) != "not a recording" && std::string(c.what) != "another version") {
            EXPECT_NE(r.error.find("offset 32"), std::string::npos) << r.error;
        }
    }
}

}  // namespace
