// `hwcall record replay`: sends a recording's calls of this interface to an instance again,
// one thread per recorded thread in its recorded order, and compares what comes back.
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/Recording.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/Settings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "RecordCommand.h"
#include "ToolSupport.h"

namespace hwcall {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using hwhost::record::AfterState;
using hwhost::record::CallEntry;
using hwhost::record::Capture;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

// Each call's bound when the environment sets none: a service that hangs ends the replay of
// that thread, never the tool.
constexpr int64_t kDefaultCallTimeoutMs = 10000;

// The kinds double as indexes into kLabels and counts in recordReplay, so a new or moved kind
// needs the same change in both.
struct Outcome {
    enum Kind { kMatch, kDiffer, kFailed, kNotComparable, kNotSent } kind = kMatch;
    std::string what;
};

struct Options {
    bool served = false;
    bool pace = false;
    std::map<std::string, int> tolerance;  // per-byte, by method name
    std::string file;
    std::string instance;
};

// "at offset N (A bytes, recorded B)", or empty when equal within `tolerance` per byte.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& recorded,
                            int tolerance) {
    // Bytes are compared over the shared length only. If these all pass, the offset stays at the
    // end of the shorter side: 3 bytes against a recorded 2 with equal starts report offset 2.
    const size_t common = std::min(got.size(), recorded.size());
    size_t at = common;
    for (size_t i = 0; i < common; ++i) {
        // The tolerance is inclusive: 10 against a recorded 12 passes with a tolerance of 2 and
        // differs with 1.
        if (std::abs(static_cast<int>(got[i]) - static_cast<int>(recorded[i])) > tolerance) {
            at = i;
            break;
        }
    }
    if (at == common && got.size() == recorded.size()) return {};
    return "first differing byte at offset " + std::to_string(at) + " (" +
           std::to_string(got.size()) + " bytes, recorded " + std::to_string(recorded.size()) + ")";
}

// Takes the size from the end of the file and reads from offset 0 with pread, so it does not
// matter where the call left the shared file position.
bool readAll(int fd, std::vector<uint8_t>* out) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < out->size()) {
        const ssize_t n = pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Trims the buffer to what was read, in case the file got shorter after its size was taken.
    out->resize(got);
    return true;
}

// pwrite leaves the file position at 0, so a service that reads sequentially starts at the first
// byte. Empty contents succeed without a write and leave the memory file empty.
bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// After these two results recordReplay sends no more calls on that thread; other errors let it go
// on.
bool stopsThread(status_t st) { return st == ::android::DEAD_OBJECT || st == ::android::TIMED_OUT; }

// Rebuilds one recorded request around new memory files, sends it and compares status, reply and
// descriptor contents in that order. `*sent` is written only once transact has returned: a failure
// before that leaves the caller's OK, so the thread still sends its later calls.
Outcome replayOne(const sp<IBinder>& binder, const CallEntry& c, const Options& options,
                  status_t* sent) {
    const char* name = recordedMethodName(c);
    const std::string method = name != nullptr ? name : "";
    // Each descriptor is a fresh memory file holding what the original held before the call.
    std::vector<hwhost::UniqueFd> fds;
    // The owning descriptors are moved into the parcel below. These plain numbers are kept to read
    // the files back after the call, which is why `data` must stay in scope until then.
    std::vector<int> raw;
    std::string notComparable;
    for (size_t i = 0; i < c.fds.size(); ++i) {
        hwhost::UniqueFd fd(memfd_create("hwcall-replay", MFD_CLOEXEC));
        if (!fd.ok()) return {Outcome::kFailed, "cannot make a memory file: " + errnoName(errno)};
        const auto& f = c.fds[i];
        if (f.capture == Capture::kCaptured) {
            if (!writeAll(fd.get(), f.before))
                return {Outcome::kFailed, "cannot fill a memory file: " + errnoName(errno)};
        } else if (notComparable.empty()) {
            // Only the first uncaptured descriptor is named. Its memory file stays empty but is
            // still sent, as the request needs its full number of descriptors.
            notComparable = "descriptor " + std::to_string(i) + " was not captured (" +
                            hwhost::record::kindName(f.kind) + ", " + std::to_string(f.sizeBefore) +
                            " bytes)";
        }
        raw.push_back(fd.get());
        fds.push_back(std::move(fd));
    }
    Parcel data;
    std::string why;
    // The recorded bytes are untrusted: rebuilt through every check a received message meets.
    if (hwhost::ParcelWire::tryRebuild(c.request.data(), c.request.size(), std::move(fds), &data,
                                       &why) != OK) {
        return {Outcome::kFailed, "the recorded request is refused: " + why};
    }
    Parcel reply;
    const status_t st = binder->transact(c.code, data, &reply, c.flags);
    *sent = st;
    const bool oneway = (c.flags & IBinder::FLAG_ONEWAY) != 0;
    // Their answers name the serving process: only whether they worked can be compared.
    const bool byStatus = oneway || method == "getDebugInfo" || method == "debug";
    // Sent with stand-ins for contents never recorded, the call says nothing either way, unless
    // it did not get through at all.
    if (!byStatus && !notComparable.empty() && !stopsThread(st)) {
        return {Outcome::kNotComparable, notComparable};
    }
    // A recorded success that now fails is a failure; any other mismatch, such as a recorded error
    // that now succeeds, is a difference. Equal errors pass on to the descriptor comparison.
    if (st != c.status) {
        if (c.status == OK) return {Outcome::kFailed, "failed: " + ::android::statusToString(st)};
        return {Outcome::kDiffer, "result: " + ::android::statusToString(st) + ", recorded " +
                                      ::android::statusToString(c.status)};
    }
    if (byStatus) return {Outcome::kMatch, oneway ? "(one-way: by status)" : "(by status)"};
    std::vector<std::string> differences;
    // The reply is compared only for a successful call.
    if (st == OK) {
        std::vector<uint8_t> replyBytes;
        std::vector<int> replyFds;
        if (hwhost::ParcelWire::flatten(reply, &replyBytes, &replyFds) != OK) {
            return {Outcome::kFailed, "the reply cannot be flattened"};
        }
        // Replies must match byte for byte; --tolerance applies to descriptor contents alone.
        const std::string d = firstDifference(replyBytes, c.reply, 0);
        if (!d.empty()) differences.push_back("reply: " + d);
    }
    const auto tol = options.tolerance.find(method);
    // A method without a --tolerance entry gets 0, an exact comparison.
    const int tolerance = tol != options.tolerance.end() ? tol->second : 0;
    for (size_t i = 0; i < c.fds.size(); ++i) {
        const auto& f = c.fds[i];
        if (f.capture != Capture::kCaptured) continue;
        // Without a recorded state after the call there is nothing to compare with, but the
        // remaining descriptors are still checked.
        if (f.after == AfterState::kNotCaptured) {
            if (notComparable.empty())
                notComparable =
                    "descriptor " + std::to_string(i) + " was not captured after the call";
            continue;
        }
        std::vector<uint8_t> now;
        if (!readAll(raw[i], &now))
            return {Outcome::kFailed, "cannot read descriptor " + std::to_string(i) + " back"};
        const std::string d = firstDifference(now, c.after(i), tolerance);
        if (!d.empty()) differences.push_back("descriptor " + std::to_string(i) + ": " + d);
    }
    // Tested before notComparable, because a difference found in one descriptor holds even if
    // another could not be compared.
    if (!differences.empty()) {
        std::string all;
        for (const std::string& d : differences) all += (all.empty() ? "" : "; ") + d;
        return {Outcome::kDiffer, all};
    }
    if (!notComparable.empty()) return {Outcome::kNotComparable, notComparable};
    return {Outcome::kMatch, ""};
}

// Options and the two positional words may come in any order. Each refusal prints its own reason,
// and the caller adds the usage.
bool parseOptions(const std::vector<std::string>& args, Options* o) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--served") {
            o->served = true;
        } else if (a == "--pace") {
            o->pace = true;
        } else if (a == "--tolerance") {
            // The increment consumes the value, so the loop does not see it as a positional word.
            // A missing value becomes "", which the check below refuses for having no '='.
            const std::string v = i + 1 < args.size() ? args[++i] : "";
            const size_t eq = v.find('=');
            char* end = nullptr;
            const long n = eq == std::string::npos ? -1 : std::strtol(v.c_str() + eq + 1, &end, 10);
            // The order matters: without an '=' strtol never ran and `end` is null, so that test
            // must stop the chain before *end is read. "foo=5" passes; "=5", "foo=", "foo=5x" and
            // "foo=300" each fail one of the tests.
            if (eq == std::string::npos || eq == 0 || end == v.c_str() + eq + 1 || *end != '\0' ||
                n < 0 || n > 255) {
                std::fprintf(
                    stderr,
                    "hwcall: record replay: --tolerance takes <method>=<0..255>, not \"%s\"\n",
                    v.c_str());
                return false;
            }
            // A repeated option for the same method replaces the earlier number.
            o->tolerance[v.substr(0, eq)] = static_cast<int>(n);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "hwcall: record replay: unknown option \"%s\"\n", a.c_str());
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "hwcall: record replay takes a recording file and an instance\n");
        return false;
    }
    o->file = positional[0];
    o->instance = positional[1];
    if (!::android::hardware::details::isValidInstanceName(o->instance)) {
        std::fprintf(stderr, "hwcall: \"%s\" is not an instance name\n", o->instance.c_str());
        return false;
    }
    return true;
}

}  // namespace

int recordReplay(const std::vector<std::string>& args) {
    Options options;
    if (!parseOptions(args, &options)) {
        printRecordUsage(stderr);
        return kExitUsage;
    }
    std::vector<LoadedCall> calls;
    // The contents are kept, since they fill the memory files and are what the results are
    // compared with.
    const LoadOutcome loaded = loadRecording(options.file, true, &calls);
    if (loaded.kind == LoadOutcome::kBad) {
        std::fprintf(stderr, "hwcall: refused %s\n", loaded.message.c_str());
        return kExitUsage;
    }
    // A dump shows the whole records before a cut, but a replay sends nothing from such a file.
    if (loaded.kind == LoadOutcome::kCut) {
        std::fprintf(stderr, "hwcall: %s; nothing replayed\n", loaded.message.c_str());
        return kExitFailed;
    }
    const auto wanted =
        options.served ? hwhost::record::Direction::kServed : hwhost::record::Direction::kSent;
    // These point into `calls`, which must not grow or be reordered from here on.
    std::vector<const LoadedCall*> selected;
    for (const LoadedCall& lc : calls) {
        if (lc.call.direction != wanted) continue;
        // Skipped calls get a line here but are not in the totals printed at the end.
        if (!isOwnInterface(lc.call)) {
            std::printf(
                "skipped  record %" PRIu64 ": interface %s, code %" PRIu32 ", %zu request bytes\n",
                lc.call.sequence, lc.call.descriptor.c_str(), lc.call.code, lc.call.request.size());
            continue;
        }
        selected.push_back(&lc);
    }

    // The replay is not itself recorded, and each call has its bound (no whole-run one).
    hwhost::Settings s = hwhost::settings();
    s.recordFile.clear();
    // A bound already set in the settings is kept. The settings are put in place before the
    // lookup, so they hold for it and for the calls.
    if (!s.callTimeoutMs) s.callTimeoutMs = kDefaultCallTimeoutMs;
    hwhost::setSettings(s);
    hwhost::record::restartFromSettings();

    // tryGetService does not wait for the instance to appear, so a missing one is reported at
    // once.
    const sp<IHwCameraResourceService> service =
        IHwCameraResourceService::tryGetService(options.instance);
    if (service == nullptr) {
        const std::string dir = hwhost::usableRuntimeDir();
        std::fprintf(stderr, "hwcall: %s\n",
                     dir.empty() ? "no registry to look up the instance in"
                                 : hwhost::explainLookupFailure(
                                       dir, IHwCameraResourceService::descriptor, options.instance)
                                       .c_str());
        return kExitFailed;
    }
    // The underlying binder is used directly, because recorded codes and parcels go out through
    // transact and not through the interface's typed methods.
    const sp<IBinder> binder = ::android::hardware::getOrCreateCachedBinder(service.get());

    // Recorded order per thread: by start time, each thread's calls on a thread of ours. Served
    // calls go by the process that made them: which pool thread served one is the pool's choice.
    std::map<uint32_t, std::vector<size_t>> byThread;
    for (size_t i = 0; i < selected.size(); ++i) {
        const CallEntry& c = selected[i]->call;
        // With --served, two calls from pid 100 handled by threads 7 and 8 share one list and are
        // sent one after the other; otherwise the recorded thread is the key.
        byThread[options.served ? c.peerPid : c.tid].push_back(i);
    }
    for (auto& [tid, list] : byThread) {
        std::stable_sort(list.begin(), list.end(), [&](size_t a, size_t b) {
            return selected[a]->call.startNs < selected[b]->call.startNs;
        });
    }
    // The zero point for --pace. Only selected calls count, so a skipped earlier record adds no
    // wait at the start.
    uint64_t firstNs = UINT64_MAX;
    for (const LoadedCall* lc : selected) firstNs = std::min(firstNs, lc->call.startNs);
    // Sized before the threads start and never resized. Each index is in exactly one list, so the
    // threads write separate elements and need no lock.
    std::vector<Outcome> outcomes(selected.size());
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (const auto& entry : byThread) {
        const std::vector<size_t>& list = entry.second;
        // The list is copied into the thread; everything else is captured by reference and stays
        // valid because the threads are joined before the function goes on.
        threads.emplace_back([&, list] {
            bool stopped = false;
            for (size_t i : list) {
                const CallEntry& c = selected[i]->call;
                if (stopped) {
                    // Gives the remaining calls an outcome of their own; otherwise they would keep
                    // the default kind, kMatch.
                    outcomes[i] = {Outcome::kNotSent,
                                   "not sent: an earlier call of its thread failed"};
                    continue;
                }
                // The target is an absolute time, so delays do not add up. A call recorded 40 ms
                // after the first is due at began + 40 ms, and is sent at once if the calls before
                // it on its thread ran longer.
                if (options.pace)
                    std::this_thread::sleep_until(began +
                                                  std::chrono::nanoseconds(c.startNs - firstNs));
                status_t sent = OK;
                outcomes[i] = replayOne(binder, c, options, &sent);
                stopped = stopsThread(sent);
            }
        });
    }
    // The outcomes are complete only after every join, so nothing reads them earlier.
    for (std::thread& t : threads) t.join();

    size_t counts[5] = {};
    std::vector<size_t> order(selected.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes, not calls, so each still leads to its outcome; the report then runs by start
    // time across all threads.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return selected[a]->call.startNs < selected[b]->call.startNs;
    });
    static const char* const kLabels[] = {"match", "DIFFERS", "FAILED", "not comparable",
                                          "not sent"};
    for (size_t i : order) {
        const CallEntry& c = selected[i]->call;
        const Outcome& o = outcomes[i];
        ++counts[o.kind];
        const char* name = recordedMethodName(c);
        std::printf("%-15s record %-5" PRIu64 " %-28s %s\n", kLabels[o.kind], c.sequence,
                    name != nullptr ? name : "?", o.what.c_str());
    }
    std::printf("%zu calls: %zu match, %zu differ, %zu failed, %zu not comparable, %zu not sent\n",
                selected.size(), counts[0], counts[1], counts[2], counts[3], counts[4]);
    // Not-comparable calls are outside this sum, so they alone do not make the run fail.
    return counts[Outcome::kDiffer] + counts[Outcome::kFailed] + counts[Outcome::kNotSent] == 0
               ? kExitOk
               : kExitFailed;
}

void printRecordUsage(FILE* to) {
    // Both subcommands and recordCommand print this text. The timeout is cast to long long to
    // match %lld, whatever type int64_t is on the platform.
    std::fprintf(
        to,
        "usage: hwcall record dump [--json] <file>...\n"
        "       hwcall record replay [--served] [--pace] [--tolerance <method>=<n>]... <file> "
        "<instance>\n"
        "dump prints the calls of recordings (HWBINDER_RECORD files), merged by time: method, "
        "arguments,\n"
        "  each descriptor's kind, size and digest, the result and the duration. Exit 1 when a "
        "file\n"
        "  ends inside a record, 2 when one is refused.\n"
        "replay sends the calls the recording's process sent (--served: those it served) to "
        "<instance>,\n"
        "  each thread's in order (--pace: with the recorded gaps), and compares the result, the "
        "reply\n"
        "  and each descriptor's contents after the call; --tolerance lets bytes of a method's\n"
        "  descriptors differ by up to n. Each call is bounded by HWBINDER_CALL_TIMEOUT_MS "
        "(default\n"
        "  %lld ms). Exit 0 when every call matches, 1 on a difference or a failed call, 2 for "
        "bad\n"
        "  arguments or a refused recording.\n",
        static_cast<long long>(kDefaultCallTimeoutMs));
}

// Expects argv to begin at the word after "record". A bare call is an error with usage on stderr,
// while a request for help prints to stdout and succeeds.
int recordCommand(int argc, char** argv) {
    std::vector<std::string> a(argv, argv + argc);
    if (a.empty() || a[0] == "--help" || a[0] == "-h") {
        printRecordUsage(a.empty() ? stderr : stdout);
        return a.empty() ? kExitUsage : kExitOk;
    }
    const std::vector<std::string> rest(a.begin() + 1, a.end());
    if (a[0] == "dump") return recordDump(rest);
    if (a[0] == "replay") return recordReplay(rest);
    std::fprintf(stderr, "hwcall: record: unknown command \"%s\"\n", a[0].c_str());
    printRecordUsage(stderr);
    return kExitUsage;
}

}  // namespace hwcall
