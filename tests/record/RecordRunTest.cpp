// A real run recorded on both sides — the demo client and the reference service, each with
// HWBINDER_RECORD — then dumped and replayed by hwcall against fresh and changed services.
#include <android/hidl/base/1.0/BaseCodes.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/IBinder.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/RecordReader.h>
#include <hwhost/Recording.h>
#include <hwhost/Settings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TransactionCodes.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ExampleRecordLayout.h"
#include "ProcFiles.h"
#include "TempRuntimeDir.h"

namespace {

using camres_test::ChildProcess;
using hwhost::record::CallEntry;
using hwhost::record::Direction;
using hwhost::record::RecordReader;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;
namespace codes = ::vendor::velto::hardware::camera::camResource::V1_0::transaction_codes;

// Parses the file from memory and collects calls until a read yields anything but a call. `last`,
// if given, receives the result that ended the loop, which is how a caller can tell a clean end
// from a bad record. A bad header fails the test without stopping it and gives an empty list; a
// bad record further on still gives the calls before it.
std::vector<CallEntry> readCalls(const std::string& path, RecordReader::Result* last = nullptr) {
    const std::string bytes = camres_test::readFile(path);
    RecordReader reader =
        RecordReader::overBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    hwhost::record::FileInfo info;
    std::string error;
    std::vector<CallEntry> calls;
    RecordReader::Result r = reader.readHeader(&info, &error);
    EXPECT_NE(r, RecordReader::Result::kBad) << path << ": " << error;
    // A header that failed skips the loop altogether, so `next` is not called on a reader that has
    // already reported bad bytes.
    while (r != RecordReader::Result::kBad) {
        CallEntry c;
        r = reader.next(&c, &error);
        if (r != RecordReader::Result::kCall) break;
        calls.push_back(std::move(c));
    }
    if (last != nullptr) *last = r;
    return calls;
}

// The rotation a recorded copybit asked for, read back from its request.
int rotationOf(const CallEntry& c) {
    // The rebuild gets one descriptor for each one recorded. /dev/null will do, because the code
    // below reads just the parameter struct and not what the descriptors hold.
    std::vector<hwhost::UniqueFd> fds;
    for (size_t i = 0; i < c.fds.size(); ++i)
        fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ::android::hardware::Parcel data;
    if (hwhost::ParcelWire::tryRebuild(c.request.data(), c.request.size(), std::move(fds), &data) !=
        ::android::OK) {
        // -1 is neither 90 nor 270, so the caller counts a request that can't be read as one the
        // changed service does not turn.
        return -1;
    }
    // A parcel is read in the order it was written: the interface token comes first and has to be
    // consumed before the buffer with the parameter.
    const char* token = nullptr;
    size_t handle = 0;
    const void* param = nullptr;
    if (data.readCString(&token) != ::android::OK ||
        data.readBuffer(sizeof(HwCopybitParam), &handle, &param) != ::android::OK) {
        return -1;
    }
    // The rotation is taken out as a plain int while `data`, which `param` was read from, is still
    // alive.
    return camres_example::unpack(*static_cast<const HwCopybitParam*>(param)).rotation;
}

// True when this process has a low-latency ring's memory mapped.
bool holdsRings() {
    // The kernel lists a mapped memfd in the maps under the name it was created with, so finding
    // the name is enough. The answer covers this process alone, not the service or a child.
    return camres_test::readFile("/proc/self/maps").find("memfd:hwbinder-rings") !=
           std::string::npos;
}

// True when `out` holds a line of replay's table: some call was sent.
bool anyCallReplayed(const std::string& out) {
    // The verdict has to begin a line and be followed by "record". So neither "skipped  record 0"
    // nor an error such as "<path>: record at offset 32: checksum mismatch" counts as a call that
    // was sent.
    return std::regex_search(out,
                             std::regex("(^|\n)(match|DIFFERS|FAILED|not comparable) +record"));
}

// The parameter chooses the transport: true for low latency, false for plain sockets. The children
// are started with environments built from env(), so service, client and hwcall share one scratch
// runtime directory and one transport. Most tests call recordDemoRun() first, then start another
// service under a new instance name and run hwcall on the files it left.
class RecordRunTest : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> env() const {
        std::vector<std::string> e{"HWBINDER_RUNTIME_DIR=" + mScratch.dir()};
        if (GetParam()) e.push_back("HWBINDER_LOW_LATENCY=1");
        return e;
    }
    std::vector<std::string> envRecording(const std::string& prefix) const {
        // The value is a prefix, not a file name: fileForProcess() adds the process to it, so the
        // client and the service need different prefixes only to be easy to tell apart.
        std::vector<std::string> e = env();
        e.push_back("HWBINDER_RECORD=" + prefix);
        return e;
    }

    std::unique_ptr<ChildProcess> startService(const std::string& instance,
                                               const std::vector<std::string>& e,
                                               const std::string& mode = "") {
        // With no mode this is the reference service; otherwise it is the changed one, which takes
        // the mode as an argument ahead of the instance name.
        auto s = mode.empty()
                     ? std::make_unique<ChildProcess>(
                           std::vector<std::string>{CAMRES_REFERENCE_SERVICE, instance}, e)
                     : std::make_unique<ChildProcess>(
                           std::vector<std::string>{CAMRES_CHANGED_SERVICE, mode, instance}, e);
        // Waiting for "serving" lets the caller look the instance up at once. The check is an
        // EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
        EXPECT_TRUE(s->waitForOutput("serving")) << s->output();
        return s;
    }

    // The demo client's run against a recording reference service, both recording; the service
    // is killed afterwards (each record is whole once written).
    void recordDemoRun(const std::string& clientSetting = "") {
        auto service = startService("recorded", envRecording(base() + "/svc"));
        std::vector<std::string> clientEnv = envRecording(base() + "/cli");
        // The extra setting goes to the client alone, so a lowered capture bound, for example,
        // leaves the service's own recording as it was.
        if (!clientSetting.empty()) clientEnv.push_back(clientSetting);
        ChildProcess client({CAMRES_CLIENT, "recorded", base() + "/out"}, clientEnv);
        mClientFile = hwhost::record::fileForProcess(base() + "/cli", client.pid(), 0);
        ASSERT_EQ(client.waitExit(), 0) << client.output();
        mServiceFile = hwhost::record::fileForProcess(base() + "/svc", service->pid(), 0);
        service->kill9();
    }

    struct Run {
        int exit;
        std::string out;
    };
    // Runs the tool to its end and returns its exit code unjudged, as the tests expect different
    // ones: 0 when nothing differs or fails, 1 for a difference, a failed call or a cut recording,
    // 2 for a refused file or argument. An environment that is passed replaces env() instead of
    // adding to it, so build it from env().
    Run hwcall(const std::vector<std::string>& args, std::vector<std::string> e = {}) {
        if (e.empty()) e = env();
        std::vector<std::string> argv{CAMRES_HWCALL};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess tool(argv, e);
        const int rc = tool.waitExit();
        return {rc, tool.output()};
    }

    const std::string& base() const { return mScratch.base(); }

    camres_test::TempRuntimeDir mScratch;
    // Both names are empty until recordDemoRun() has filled them in; the tests that record in some
    // other way must work out their own file names.
    std::string mClientFile;
    std::string mServiceFile;
};

// This test does not use recordDemoRun(), because that kills the service and here it must live on
// to serve a second client, this process. The two recordings are then matched through the client's
// pid.
TEST_P(RecordRunTest, ClientAndServiceRecordingsOfOneRunAgreeCallForCall) {
    auto service = startService("recorded", envRecording(base() + "/svc"));
    ChildProcess client({CAMRES_CLIENT, "recorded", base() + "/out"},
                        envRecording(base() + "/cli"));
    const pid_t clientPid = client.pid();
    ASSERT_EQ(client.waitExit(), 0) << client.output();

    // This process as a second client, recording too: a one-way call.
    hwhost::Settings s = hwhost::settings();
    // New settings take effect on recording through restartFromSettings(), so each change here is
    // followed by a restart: one to begin this process's recording, one to end it.
    s.recordFile = base() + "/self";
    s.lowLatency = GetParam();
    hwhost::setSettings(s);
    hwhost::record::restartFromSettings();
    {
        // The inner scope drops the proxy before recording is switched off below.
        const ::android::sp<IHwCameraResourceService> remote =
            IHwCameraResourceService::tryGetService("recorded");
        ASSERT_NE(remote, nullptr);
        ASSERT_TRUE(remote->notifySyspropsChanged().isOk());
        ASSERT_TRUE(remote->ping().isOk());  // two-way: the one-way call has been served by now
        // Checked while the proxy still exists, and in both directions: the socket run must have
        // no ring mapped, or it would be testing the wrong transport.
        EXPECT_EQ(holdsRings(), GetParam()) << "the rings carry these calls exactly in that mode";
    }
    // Recording ends here so that the file can be read back below and later tests in this process
    // do not add to it.
    s.recordFile.clear();
    hwhost::setSettings(s);
    hwhost::record::restartFromSettings();
    const pid_t servicePid = service->pid();
    service->kill9();

    const std::vector<CallEntry> sent =
        readCalls(hwhost::record::fileForProcess(base() + "/cli", clientPid, 0));
    const std::vector<CallEntry> served =
        readCalls(hwhost::record::fileForProcess(base() + "/svc", servicePid, 0));
    // A lower limit, so that two nearly empty recordings can't agree and pass.
    ASSERT_GE(sent.size(), 10u);
    std::vector<CallEntry> servedForClient;
    for (const CallEntry& c : served) {
        EXPECT_EQ(c.direction, Direction::kServed);
        // The service also served this process, so its recording is longer than the client's; the
        // peer's pid picks out the calls to compare.
        if (c.peerPid == static_cast<uint32_t>(clientPid)) servedForClient.push_back(c);
    }
    // Fatal, because the loop below uses one index for both lists. Calls are paired by position,
    // which requires both sides to have recorded the client's calls in the same order.
    ASSERT_EQ(servedForClient.size(), sent.size());
    bool sawDescriptors = false;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " code " + std::to_string(sent[i].code));
        const CallEntry& a = sent[i];
        const CallEntry& b = servedForClient[i];
        EXPECT_EQ(a.direction, Direction::kSent);
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.descriptor, b.descriptor);
        EXPECT_EQ(a.instance, "recorded");
        EXPECT_EQ(b.instance, "recorded");
        EXPECT_EQ(a.request, b.request);
        EXPECT_EQ(a.reply, b.reply);
        // Fatal for the same reason: the inner loop indexes both descriptor lists.
        ASSERT_EQ(a.fds.size(), b.fds.size());
        for (size_t f = 0; f < a.fds.size(); ++f) {
            EXPECT_EQ(a.fds[f].kind, b.fds[f].kind);
            EXPECT_EQ(a.fds[f].capture, b.fds[f].capture);
            EXPECT_EQ(a.fds[f].before, b.fds[f].before);
            EXPECT_EQ(a.after(f), b.after(f));
            // Once true it stays true. Without at least one descriptor whose content changed, the
            // comparison of contents after the call would have shown little.
            sawDescriptors =
                sawDescriptors || (a.fds[f].after == hwhost::record::AfterState::kChanged);
        }
    }
    EXPECT_TRUE(sawDescriptors);  // copybit's destination, jpegencode's output

    // The one-way call, on both sides.
    const std::vector<CallEntry> self =
        readCalls(hwhost::record::fileForProcess(base() + "/self", getpid(), 0));
    // Both the code and the flag must match, so a notification recorded as two-way would not be
    // counted.
    auto oneway = [](const CallEntry& c) {
        return c.code == ::android::hidl::base::V1_0::kNotifySyspropsChangedTransaction &&
               (c.flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0;
    };
    EXPECT_EQ(std::count_if(self.begin(), self.end(), oneway), 1);
    // Counted over all that was served, not over servedForClient: the one-way call came from this
    // process, and the filter on the client's pid would have removed it.
    EXPECT_EQ(std::count_if(served.begin(), served.end(), oneway), 1);
}

TEST_P(RecordRunTest, DumpShowsEachCallDecodedMergedByTime) {
    recordDemoRun();
    // The service's file is named first although the client starts each call, so the order of the
    // output has to come from the times and not from the arguments.
    const Run dump = hwcall({"record", "dump", mServiceFile, mClientFile});
    ASSERT_EQ(dump.exit, 0) << dump.out;
    EXPECT_NE(dump.out.find("sent copybit (code 5, two-way)"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("served copybit (code 5, two-way)"), std::string::npos);
    EXPECT_NE(dump.out.find("request (param = {.data = ["), std::string::npos);
    EXPECT_NE(dump.out.find("reply OK, encodedSize = "), std::string::npos);
    EXPECT_NE(dump.out.find("fd 1: memfd, 460800 bytes, digest "), std::string::npos);
    EXPECT_NE(dump.out.find("result OK, "), std::string::npos);
    // Merged: the calls' times never go back.
    const std::regex stamp("^(\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z) pid");
    // Stamps are compared as text, which follows time because the larger units come first and are
    // zero-padded: T09:59 sorts before T10:00. Equal stamps are allowed.
    std::string previous;
    size_t lines = 0;
    for (size_t at = 0; at < dump.out.size();) {
        const size_t end = dump.out.find('\n', at);
        // If the last line has no newline, `end` is npos and the length is far too large; substr
        // cuts it to what is left, and the step below then ends the loop.
        const std::string line = dump.out.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, stamp)) {
            EXPECT_LE(previous, m[1].str());
            previous = m[1].str();
            ++lines;
        }
        at = end == std::string::npos ? dump.out.size() : end + 1;
    }
    // One stamped line for each call in either file: the merge neither drops nor repeats a call.
    EXPECT_EQ(lines, readCalls(mServiceFile).size() + readCalls(mClientFile).size());

    const Run json = hwcall({"record", "dump", "--json", mClientFile});
    ASSERT_EQ(json.exit, 0) << json.out;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with a bracket.
    EXPECT_EQ(json.out.rfind("[", 0), 0u);
    EXPECT_NE(json.out.find("\"method\": \"copybit\""), std::string::npos);
    EXPECT_NE(json.out.find("\"kind\": \"memfd\", \"size\": 460800"), std::string::npos);
}

TEST_P(RecordRunTest, ReplayAgainstAFreshReferenceServiceMatchesEveryCall) {
    recordDemoRun();
    auto fresh = startService("fresh", env());
    // The count goes into the expected summary twice: with 12 recorded calls the tool must print
    // "12 calls: 12 match".
    const size_t count = readCalls(mClientFile).size();
    const Run replay = hwcall({"record", "replay", mClientFile, "fresh"});
    EXPECT_EQ(replay.exit, 0) << replay.out;
    EXPECT_NE(
        replay.out.find(std::to_string(count) + " calls: " + std::to_string(count) + " match"),
        std::string::npos)
        << replay.out;
    // Paced, the replay takes at least the time from the first recorded call to the last.
    const std::vector<CallEntry> calls = readCalls(mClientFile);
    // Measured from start to start: calls begun at 5 ms and 45 ms give 40 ms. The time taken below
    // also includes launching the tool, so it can serve as a lower limit but not as an exact
    // match.
    const uint64_t spanNs = calls.back().startNs - calls.front().startNs;
    const auto before = std::chrono::steady_clock::now();
    const Run paced = hwcall({"record", "replay", "--pace", mClientFile, "fresh"});
    EXPECT_EQ(paced.exit, 0) << paced.out;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - before)
                  .count(),
              static_cast<int64_t>(spanNs));
    // What the service served replays the same way.
    const Run served = hwcall({"record", "replay", "--served", mServiceFile, "fresh"});
    EXPECT_EQ(served.exit, 0) << served.out;
    // The leading space matters: without it "10 differ" would pass as "0 differ".
    EXPECT_NE(served.out.find(" 0 differ, 0 failed"), std::string::npos) << served.out;
}

// Exactly the copybit calls whose rotation the changed service turns the other way differ, each
// naming the destination descriptor and the first differing offset.
TEST_P(RecordRunTest, ReplayAgainstAChangedImplementationNamesExactlyTheCallsThatDiffer) {
    recordDemoRun();
    auto rotated = startService("rotated", env(), "rotated");
    const Run replay = hwcall({"record", "replay", mClientFile, "rotated"});
    EXPECT_EQ(replay.exit, 1) << replay.out;
    size_t expectedDiffering = 0;
    for (const CallEntry& c : readCalls(mClientFile)) {
        SCOPED_TRACE("record " + std::to_string(c.sequence));
        // What should differ is worked out from the recorded requests, independently of the tool's
        // output that it is checked against.
        const bool turned =
            c.code == codes::kCopybit && (rotationOf(c) == 90 || rotationOf(c) == 270);
        expectedDiffering += turned ? 1 : 0;
        const std::regex line("(^|\n)(\\S+)\\s+record " + std::to_string(c.sequence) +
                              " +(\\S+) *([^\n]*)");
        std::smatch m;
        // The groups are the line start, the verdict, the method and the rest of the line. The
        // space required after the number keeps record 1 from matching the line of record 12.
        // Fatal, since the groups are used next.
        ASSERT_TRUE(std::regex_search(replay.out, m, line)) << replay.out;
        if (turned) {
            EXPECT_EQ(m[2].str(), "DIFFERS");
            EXPECT_EQ(m[3].str(), "copybit");
            EXPECT_TRUE(std::regex_search(
                m[4].str(),
                std::regex("descriptor 1: first differing byte at offset \\d+ \\(\\d+ bytes, "
                           "recorded \\d+\\)")))
                << m[4].str();
        } else {
            EXPECT_EQ(m[2].str(), "match") << m[0].str();
        }
    }
    // Without a turned copybit in the demo run, the test would pass without having seen a
    // difference.
    EXPECT_GE(expectedDiffering, 1u);
    EXPECT_NE(replay.out.find(std::to_string(expectedDiffering) + " differ"), std::string::npos)
        << replay.out;

    // Within a tolerance that covers every byte, copybit's pictures compare equal.
    const Run tolerant =
        hwcall({"record", "replay", "--tolerance", "copybit=255", mClientFile, "rotated"});
    // 255 is the largest gap two byte values can have. The same file and service gave exit 1
    // above, so the change to 0 comes from the tolerance.
    EXPECT_EQ(tolerant.exit, 0) << tolerant.out;
}

// Over the client's bound, the pictures are only named: their calls are replayed with empty
// stand-ins and reported as not comparable, never as differences.
TEST_P(RecordRunTest, CallsWhosePicturesWereNotCapturedAreNotComparable) {
    // 1000 bytes is far below the 460800 of the memfd seen in the dump test, so such pictures are
    // recorded without their content.
    recordDemoRun("HWBINDER_RECORD_MAX_FD_BYTES=1000");
    auto fresh = startService("fresh", env());
    const Run replay = hwcall({"record", "replay", mClientFile, "fresh"});
    EXPECT_EQ(replay.exit, 0) << replay.out;
    size_t withPictures = 0;
    for (const CallEntry& c : readCalls(mClientFile)) {
        bool uncaptured = false;
        for (const auto& f : c.fds)
            uncaptured = uncaptured || f.capture != hwhost::record::Capture::kCaptured;
        // One uncaptured descriptor is enough to make a call not comparable. Debug calls carry a
        // handle too but are left out here, so they are not held to the memfd wording below.
        if (!uncaptured || c.code == ::android::hidl::base::V1_0::kDebugTransaction) continue;
        ++withPictures;
        EXPECT_TRUE(std::regex_search(
            replay.out,
            std::regex("not comparable +record " + std::to_string(c.sequence) +
                       " +\\S+ +descriptor \\d was not captured \\(memfd, \\d+ bytes\\)")))
            << "record " << c.sequence << "\n"
            << replay.out;
    }
    EXPECT_GE(withPictures, 4u);
    EXPECT_NE(replay.out.find(std::to_string(withPictures) + " not comparable"), std::string::npos)
        << replay.out;
}

TEST_P(RecordRunTest, AReplayEndsWithinTheCallBoundWhenTheServiceHangsOrIsGone) {
    recordDemoRun();
    auto hanging = startService("hanging", env(), "hanging");
    std::vector<std::string> bounded = env();
    // The bound applies to the tool's calls, so the recording was made without it.
    bounded.push_back("HWBINDER_CALL_TIMEOUT_MS=300");
    const Run replay = hwcall({"record", "replay", mClientFile, "hanging"}, bounded);
    EXPECT_EQ(replay.exit, 1) << replay.out;
    EXPECT_TRUE(std::regex_search(
        replay.out, std::regex("FAILED\\s+record \\d+\\s+copybit\\s+failed: TIMED_OUT")))
        << replay.out;
    // After a failure the rest of that thread's calls are reported but not sent. Ten calls behind
    // the one that timed out would otherwise cost up to 3 s more at 300 ms each.
    EXPECT_NE(replay.out.find("not sent: an earlier call of its thread failed"), std::string::npos)
        << replay.out;

    // Same instance name, but now its process is dead: the replay must name the instance and stop
    // before any call, rather than report each call as failed.
    hanging->kill9();
    const Run gone = hwcall({"record", "replay", mClientFile, "hanging"}, bounded);
    EXPECT_EQ(gone.exit, 1) << gone.out;
    EXPECT_NE(gone.out.find("hanging"), std::string::npos) << gone.out;
    EXPECT_FALSE(anyCallReplayed(gone.out)) << gone.out;
}

// A writer killed mid-record: dump shows the whole records and names the cut; replay sends nothing.
TEST_P(RecordRunTest, ACutRecordingIsDumpedUpToTheCutAndNeverReplayed) {
    recordDemoRun();
    // Read before the file is cut, because the offsets and sequence numbers of the whole recording
    // are needed to say what the tool should report.
    const std::vector<CallEntry> calls = readCalls(mClientFile);
    // The last record gets cut and the one before it must still be shown, so there have to be two.
    ASSERT_GE(calls.size(), 2u);
    struct stat st {};
    ASSERT_EQ(stat(mClientFile.c_str(), &st), 0);
    // Taking 7 bytes off the end damages the last record and leaves the earlier ones whole.
    ASSERT_EQ(truncate(mClientFile.c_str(), st.st_size - 7), 0);
    const std::string cutAt = "record at offset " + std::to_string(calls.back().offset);

    const Run dump = hwcall({"record", "dump", mClientFile});
    EXPECT_EQ(dump.exit, 1) << dump.out;
    EXPECT_NE(dump.out.find(mClientFile + ": " + cutAt + ": the file ends inside the record"),
              std::string::npos)
        << dump.out;
    EXPECT_NE(
        dump.out.find("record " + std::to_string(calls[calls.size() - 2].sequence) + " at offset"),
        std::string::npos);
    // The closing " at offset" keeps record 1 from matching record 10, and the message about the
    // cut has no number between "record" and "at", so it does not match either.
    EXPECT_EQ(dump.out.find("record " + std::to_string(calls.back().sequence) + " at offset"),
              std::string::npos);

    auto fresh = startService("fresh", env());
    const Run replay = hwcall({"record", "replay", mClientFile, "fresh"});
    EXPECT_EQ(replay.exit, 1) << replay.out;
    EXPECT_NE(replay.out.find(cutAt), std::string::npos) << replay.out;
    // The cut is in the last record, yet the whole ones before it must not be sent either.
    EXPECT_NE(replay.out.find("nothing replayed"), std::string::npos);
    EXPECT_FALSE(anyCallReplayed(replay.out)) << replay.out;
}

TEST_P(RecordRunTest, BadRecordingsAndArgumentsAreRefusedWithExitTwo) {
    recordDemoRun();
    const std::string whole = camres_test::readFile(mClientFile);
    auto writeVariant = [&](const std::string& name, std::string bytes) {
        const std::string path = base() + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    };
    std::string flipped = whole;
    // Byte 106 lies in the first record, which starts at offset 32 as the expected message says.
    // Flipping one bit keeps the file's length, so it is the checksum that has to notice.
    flipped[32 + 24 + 50] ^= 0x10;
    std::string version = whole;
    version[8] = 9;
    // The damaged files are written while this table is built. The last case is the scratch
    // directory itself, a path that exists but is no regular file.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {writeVariant("text.rec", "not a recording at all, just some text of some length"),
         "not a recording"},
        {writeVariant("version.rec", version), "unknown recording version 9"},
        {writeVariant("flipped.rec", flipped), "record at offset 32: checksum mismatch"},
        {base(), "not a regular file"},
    };
    // A working service is running, so a replay that is refused was refused because of the file
    // and not for want of a service.
    auto fresh = startService("fresh", env());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"record", "dump", c.path},
              std::vector<std::string>{"record", "replay", c.path, "fresh"}}) {
            const Run r = hwcall(args);
            EXPECT_EQ(r.exit, 2) << r.out;
            EXPECT_NE(r.out.find(c.path + ": "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
            EXPECT_FALSE(anyCallReplayed(r.out)) << r.out;
        }
    }
    // The recording is intact here, so the arguments alone are at fault: no instance, a tolerance
    // without a value, an unknown option, no file, an unknown subcommand.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"record", "replay", mClientFile},
          std::vector<std::string>{"record", "replay", "--tolerance", "copybit", mClientFile,
                                   "fresh"},
          std::vector<std::string>{"record", "replay", "--bogus", mClientFile, "fresh"},
          std::vector<std::string>{"record", "dump"}, std::vector<std::string>{"record", "undo"}}) {
        EXPECT_EQ(hwcall(args).exit, 2) << args.back();
    }
}

TEST_P(RecordRunTest, CallsOfAnotherInterfaceAreShownRawAndNeverReplayed) {
    hwhost::Settings s = hwhost::settings();
    s.recordFile = base() + "/other";
    hwhost::setSettings(s);
    hwhost::record::restartFromSettings();
    {
        ::android::hardware::Parcel data;
        ASSERT_EQ(data.writeInterfaceToken("other.pkg@2.0::IOther"), ::android::OK);
        ASSERT_EQ(data.writeInt32(7), ::android::OK);
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        ASSERT_EQ(hwhost::ParcelWire::flatten(data, &bytes, &fds), ::android::OK);
        // The record is made by hand and no call is sent. Code 3 and flags 0 are what the dump
        // later shows as "code 3, two-way".
        hwhost::record::RecordedCall call(Direction::kSent, 3, 0, nullptr);
        call.setDescriptorFrom(data);
        // The parcel holds a token and an integer but no descriptors, hence the null list with
        // length 0.
        call.setRequest(bytes.data(), bytes.size(), nullptr, 0);
        call.finish(::android::OK);
    }
    s.recordFile.clear();
    hwhost::setSettings(s);
    hwhost::record::restartFromSettings();
    const std::string file = hwhost::record::fileForProcess(base() + "/other", getpid(), 0);

    const Run dump = hwcall({"record", "dump", file});
    EXPECT_EQ(dump.exit, 0) << dump.out;
    // The question mark takes the place of a method name, as code 3 can't be named for an
    // interface the tool does not decode.
    EXPECT_NE(dump.out.find("sent ? (code 3, two-way)"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("interface other.pkg@2.0::IOther"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("raw: another interface, 64 request bytes"), std::string::npos)
        << dump.out;

    auto fresh = startService("fresh", env());
    const Run replay = hwcall({"record", "replay", file, "fresh"});
    // A skipped call is not a failure, so the exit code stays 0 even though nothing was sent.
    EXPECT_EQ(replay.exit, 0) << replay.out;
    EXPECT_NE(replay.out.find("skipped  record 0: interface other.pkg@2.0::IOther, code 3"),
              std::string::npos)
        << replay.out;
    EXPECT_FALSE(anyCallReplayed(replay.out)) << replay.out;
}

// Runs each test once per transport. The names replace gtest's default index, so a failure reads
// as .../Socket or .../LowLatency.
INSTANTIATE_TEST_SUITE_P(Transports, RecordRunTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "LowLatency" : "Socket";
                         });

}  // namespace
