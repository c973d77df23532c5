// `hwcall record dump`: the calls of one run's recordings, merged by time, as text or JSON.
#include <android/hidl/base/1.0/IBase.h>
#include <fcntl.h>
#include <hwbinder/IBinder.h>
#include <hwhost/ParcelWire.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utils/Errors.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/MethodTable.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "RecordCommand.h"
#include "ToolSupport.h"

namespace hwcall {

using hwhost::record::AfterState;
using hwhost::record::CallEntry;
using hwhost::record::Capture;
using hwhost::record::RecordReader;
namespace camres = ::vendor::velto::hardware::camera::camResource::V1_0;

namespace {

// A digest stands in for dropped contents: kept in the before vector's place as 8 bytes.
struct Digests {
    // Both digests travel together: loadRecording writes this struct's raw bytes over a
    // descriptor's before vector, and printText and printJson copy them back with memcpy. The
    // struct must therefore stay trivially copyable.
    uint64_t before = 0;
    // Taken over the recorded after bytes, and printed only when the descriptor's state is
    // kChanged.
    uint64_t after = 0;
};

// Pads to 16 digits so digests line up and compare as text: 255 becomes 00000000000000ff. With the
// NUL that is 17 of the 24 bytes.
std::string hex64(uint64_t v) {
    char b[24];
    snprintf(b, sizeof(b), "%016" PRIx64, v);
    return b;
}

// Splits nanoseconds into whole seconds and a remainder cut, not rounded, to microseconds.
// 1000001500 gives second 1 and remainder 1500, so the text is 1970-01-01T00:00:01.000001Z.
std::string utcTime(uint64_t ns) {
    const time_t secs = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    gmtime_r(&secs, &t);
    char b[64];
    snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d.%06" PRIu64 "Z", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (ns % 1000000000u) / 1000u);
    return b;
}

// The request and reply read back through the same checks as a received message; the
// descriptors are stood in for by /dev/null, since a dump only names them.
struct Decoded {
    std::string request;
    std::string reply;
};

// Opens one descriptor per recorded one, so that the rebuilt parcel gets as many as the original
// message carried. Each is owned by its UniqueFd.
std::vector<hwhost::UniqueFd> placeholders(size_t n) {
    std::vector<hwhost::UniqueFd> fds;
    for (size_t i = 0; i < n; ++i) fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return fds;
}

// For a call of another interface both strings stay empty, since the describe functions know only
// this interface's method codes. A parcel that cannot be rebuilt becomes a "(refused: ...)" text,
// so one bad message does not end the dump.
Decoded decode(const CallEntry& c) {
    Decoded d;
    if (!isOwnInterface(c)) return d;
    ::android::hardware::Parcel data;
    std::string why;
    if (hwhost::ParcelWire::tryRebuild(c.request.data(), c.request.size(),
                                       placeholders(c.fds.size()), &data, &why) != ::android::OK) {
        d.request = "(refused: " + why + ")";
    } else {
        d.request = camres::describeRequest(c.code, data);
    }
    // No reply bytes leaves d.reply empty. The printers test c.reply, not this string, to decide
    // whether there was a reply.
    if (!c.reply.empty()) {
        ::android::hardware::Parcel reply;
        // replyFds is a count here, unlike the request's fds, which is a list with an entry for
        // each descriptor.
        if (hwhost::ParcelWire::tryRebuild(c.reply.data(), c.reply.size(), placeholders(c.replyFds),
                                           &reply, &why) != ::android::OK) {
            d.reply = "(refused: " + why + ")";
        } else {
            d.reply = camres::describeReply(c.code, reply);
        }
    }
    return d;
}

std::string flagsText(uint32_t flags) {
    return (flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0 ? "one-way" : "two-way";
}

void printText(const LoadedCall& lc) {
    const CallEntry& c = lc.call;
    const char* name = recordedMethodName(c);
    const char* dir = c.direction == hwhost::record::Direction::kSent ? "sent" : "served";
    std::printf("%s pid %" PRIu32 " tid %" PRIu32 " %s %s (code %" PRIu32 ", %s)\n",
                utcTime(c.startNs).c_str(), lc.pid, c.tid, dir, name != nullptr ? name : "?",
                c.code, flagsText(c.flags).c_str());
    // The peer is shown only for served calls, where it is the caller; the JSON form gives
    // peer_pid for both directions.
    if (c.direction == hwhost::record::Direction::kServed)
        std::printf("  from pid %" PRIu32 "\n", c.peerPid);
    std::printf("  interface %s, instance %s, record %" PRIu64 " at offset %" PRIu64 " of %s\n",
                c.descriptor.empty() ? "(none)" : c.descriptor.c_str(),
                c.instance.empty() ? "(unknown)" : c.instance.c_str(), c.sequence, c.offset,
                lc.file.c_str());
    if (!isOwnInterface(c)) {
        std::printf("  raw: another interface, %zu request bytes, %zu reply bytes\n",
                    c.request.size(), c.reply.size());
    } else {
        const Decoded d = decode(c);
        std::printf("  request %s\n", d.request.c_str());
        if (!c.reply.empty()) std::printf("  reply %s\n", d.reply.c_str());
    }
    for (size_t i = 0; i < c.fds.size(); ++i) {
        const auto& f = c.fds[i];
        std::printf("  fd %zu: %s, %" PRIu64 " bytes", i, hwhost::record::kindName(f.kind),
                    f.sizeBefore);
        // loadRecording stores digests only for captured descriptors, so this must leave the
        // iteration before the memcpy below reads them.
        if (f.capture != Capture::kCaptured) {
            std::printf(", %s\n", hwhost::record::captureName(f.capture));
            continue;
        }
        // Relies on the call having been loaded with keepContents false. Otherwise the before
        // vector would hold the real contents, which may be shorter than Digests.
        Digests dg;
        memcpy(&dg, f.before.data(), sizeof(dg));
        std::printf(", digest %s", hex64(dg.before).c_str());
        if (f.after == AfterState::kUnchanged) {
            std::printf("; after: unchanged\n");
        } else if (f.after == AfterState::kChanged) {
            std::printf("; after: %" PRIu64 " bytes, digest %s\n", f.sizeAfter,
                        hex64(dg.after).c_str());
        } else {
            std::printf("; after: not captured\n");
        }
    }
    // Nanoseconds to milliseconds: 2500000 prints as 2.500 ms.
    std::printf("  result %s, %.3f ms\n", ::android::statusToString(c.status).c_str(),
                c.durationNs / 1e6);
}

// Writes one object of the array whose brackets recordDump prints. The comma goes in front of each
// object but the first, so none trails after the last one. The object stays open until the "]}" at
// the end, because the request, reply and fds keys are added in steps.
void printJson(const LoadedCall& lc, bool first) {
    const CallEntry& c = lc.call;
    const char* name = recordedMethodName(c);
    std::printf("%s\n  {\"file\": %s, \"offset\": %" PRIu64 ", \"sequence\": %" PRIu64
                ", \"pid\": %" PRIu32 ", \"tid\": %" PRIu32 ", \"peer_pid\": %" PRIu32
                ", \"direction\": \"%s\", \"start_ns\": %" PRIu64 ", \"duration_ns\": %" PRIu64
                ", \"interface\": %s, \"instance\": %s, \"code\": %" PRIu32
                ", \"method\": %s, \"oneway\": %s, "
                "\"status\": %" PRId32 ", \"status_name\": %s",
                first ? "" : ",", jsonString(lc.file).c_str(), c.offset, c.sequence, lc.pid, c.tid,
                c.peerPid, c.direction == hwhost::record::Direction::kSent ? "sent" : "served",
                c.startNs, c.durationNs, jsonString(c.descriptor).c_str(),
                jsonString(c.instance).c_str(), c.code,
                name != nullptr ? jsonString(name).c_str() : "null",
                (c.flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0 ? "true" : "false",
                c.status, jsonString(::android::statusToString(c.status)).c_str());
    // The request and reply keys are left out entirely for another interface. For this one, reply
    // is null when no reply bytes were recorded.
    if (isOwnInterface(c)) {
        const Decoded d = decode(c);
        std::printf(", \"request\": %s, \"reply\": %s", jsonString(d.request).c_str(),
                    c.reply.empty() ? "null" : jsonString(d.reply).c_str());
    }
    std::printf(", \"request_bytes\": %zu, \"reply_bytes\": %zu, \"fds\": [", c.request.size(),
                c.reply.size());
    for (size_t i = 0; i < c.fds.size(); ++i) {
        const auto& f = c.fds[i];
        std::printf("%s{\"kind\": %s, \"size\": %" PRIu64 ", \"captured\": %s", i == 0 ? "" : ", ",
                    jsonString(hwhost::record::kindName(f.kind)).c_str(), f.sizeBefore,
                    f.capture == Capture::kCaptured ? "true" : "false");
        if (f.capture != Capture::kCaptured) {
            // Closes this descriptor's object itself, as the continue skips the branches below
            // that otherwise do it.
            std::printf(", \"why\": %s}",
                        jsonString(hwhost::record::captureName(f.capture)).c_str());
            continue;
        }
        Digests dg;
        memcpy(&dg, f.before.data(), sizeof(dg));
        std::printf(", \"digest\": \"%s\", \"after\": ", hex64(dg.before).c_str());
        if (f.after == AfterState::kUnchanged) {
            std::printf("\"unchanged\"}");
        } else if (f.after == AfterState::kChanged) {
            // The doubled brace closes the nested "after" object and then the descriptor's own.
            std::printf("{\"size\": %" PRIu64 ", \"digest\": \"%s\"}}", f.sizeAfter,
                        hex64(dg.after).c_str());
        } else {
            std::printf("\"not captured\"}");
        }
    }
    std::printf("]}");
}

}  // namespace

// The base interface counts too, because its methods can be called on any object of an interface
// that extends it.
bool isOwnInterface(const CallEntry& call) {
    return call.descriptor == camres::IHwCameraResourceService::descriptor ||
           call.descriptor == ::android::hidl::base::V1_0::IBase::descriptor;
}

const char* recordedMethodName(const CallEntry& call) {
    // A code has a meaning only within its interface, so the table is not asked about the codes of
    // others.
    return isOwnInterface(call) ? camres::methodName(call.code) : nullptr;
}

LoadOutcome loadRecording(const std::string& path, bool keepContents,
                          std::vector<LoadedCall>* out) {
    LoadOutcome outcome;
    // Fills in the shared outcome and returns a copy, so a stopped flag set by an earlier record
    // survives a later cut or refusal.
    auto refuse = [&](LoadOutcome::Kind kind, const std::string& why) {
        outcome.kind = kind;
        outcome.message = path + ": " + why;
        return outcome;
    };
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the file type
    // check below can turn it away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(LoadOutcome::kBad, "cannot open: " + errnoName(errno));
    // Closes the descriptor on every return below. It is declared before the reader, so it
    // outlives it.
    hwhost::UniqueFd owner(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return refuse(LoadOutcome::kBad, "cannot read: " + errnoName(errno));
    // A FIFO or a device would block or never end.
    if (!S_ISREG(st.st_mode))
        return refuse(LoadOutcome::kBad, "it is " + fileKind(st.st_mode) + ", not a regular file");
    RecordReader reader = RecordReader::overFile(fd, static_cast<uint64_t>(st.st_size));
    hwhost::record::FileInfo info;
    std::string error;
    if (reader.readHeader(&info, &error) == RecordReader::Result::kBad)
        return refuse(LoadOutcome::kBad, error);
    // Each pass starts a fresh LoadedCall tagged with the file and its header's pid. Calls already
    // appended to `out` stay there when a later record is cut or bad, and the caller decides
    // whether to use them.
    while (true) {
        LoadedCall lc;
        lc.file = path;
        lc.pid = info.pid;
        switch (reader.next(&lc.call, &error)) {
            case RecordReader::Result::kCall:
                if (!keepContents) {
                    for (size_t i = 0; i < lc.call.fds.size(); ++i) {
                        auto& f = lc.call.fds[i];
                        if (f.capture != Capture::kCaptured) continue;
                        // Both digests are taken into a local before the vectors change, since the
                        // next statement overwrites f.before with them. From then on a captured
                        // descriptor costs a few bytes of memory, whatever its contents' size.
                        Digests dg{
                            hwhost::record::digest64(f.before.data(), f.before.size()),
                            hwhost::record::digest64(f.afterBytes.data(), f.afterBytes.size())};
                        f.before.assign(reinterpret_cast<const uint8_t*>(&dg),
                                        reinterpret_cast<const uint8_t*>(&dg) + sizeof(dg));
                        f.afterBytes.clear();
                    }
                }
                out->push_back(std::move(lc));
                break;
            case RecordReader::Result::kStopped:
                // Only noted: reading goes on until the reader reports the end, a cut or a bad
                // record.
                outcome.stopped = true;
                break;
            case RecordReader::Result::kEnd:
                return outcome;
            case RecordReader::Result::kCut:
                return refuse(LoadOutcome::kCut, error);
            case RecordReader::Result::kBad:
                return refuse(LoadOutcome::kBad, error);
        }
    }
}

int recordDump(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    for (const std::string& a : args) {
        // Options may stand anywhere among the files. A lone "-" is taken as a file name, as the
        // option test below needs more than one character.
        if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "hwcall: record dump: unknown option \"%s\"\n", a.c_str());
            return kExitUsage;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "hwcall: record dump needs at least one recording file\n");
        printRecordUsage(stderr);
        return kExitUsage;
    }
    std::vector<LoadedCall> calls;
    std::vector<std::string> cuts, stops, refusals;
    for (const std::string& f : files) {
        // The whole records before a cut or a refused one are still shown.
        const LoadOutcome o = loadRecording(f, false, &calls);
        // One file can be listed twice, as stopped and also as cut or refused, because the flag is
        // kept apart from the kind.
        if (o.kind == LoadOutcome::kBad) refusals.push_back(o.message);
        if (o.kind == LoadOutcome::kCut) cuts.push_back(o.message);
        if (o.stopped) stops.push_back(f);
    }
    // One run's processes merged by when each call began.
    std::stable_sort(calls.begin(), calls.end(), [](const LoadedCall& a, const LoadedCall& b) {
        // With a stable sort, calls that began at the same nanosecond keep the order of the files
        // given and of the records within them.
        return a.call.startNs < b.call.startNs;
    });
    // The brackets are printed even without calls, so the output is still a valid, empty array.
    if (json) std::printf("[");
    for (size_t i = 0; i < calls.size(); ++i) {
        if (json) {
            printJson(calls[i], i == 0);
        } else {
            printText(calls[i]);
        }
    }
    if (json) std::printf("\n]\n");
    for (const std::string& f : stops) {
        // In JSON mode the note goes to stderr, because extra text on stdout would break the
        // document for a parser.
        std::fprintf(json ? stderr : stdout, "%s: recording stopped: the file reached its bound\n",
                     f.c_str());
    }
    for (const std::string& m : cuts) std::fprintf(stderr, "hwcall: %s\n", m.c_str());
    for (const std::string& m : refusals) std::fprintf(stderr, "hwcall: refused %s\n", m.c_str());
    // A refusal outranks a cut: with one file of each, the exit code is kExitUsage.
    if (!refusals.empty()) return kExitUsage;
    return cuts.empty() ? kExitOk : kExitFailed;
}

}  // namespace hwcall
