// hwtrace-merge: merges the per-process JSON trace files of one run into one trace.
//
//   hwtrace-merge [--max-file-size <bytes>] <out.json> <trace.json>...
//   hwtrace-merge [--max-file-size <bytes>] --run <trace-file setting> <out.json>
//
// The second form takes every "<setting>.<pid>.json", the files one run's processes wrote.
// Every input is checked before anything is written; the output appears whole or not at all.
// An input is read only when it is a regular file within the size bound: a device, a FIFO or
// a huge file would otherwise hang the tool or exhaust its memory. Under --run the folder may
// be shared, so a file that is not the caller's own is skipped rather than merged.
#include <dirent.h>
#include <fcntl.h>
#include <hwhost/Trace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TraceJson.h"

#include <hwhost/FileKind.h>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The bound on one input file. The runtime writes 60 to 100 bytes an event, so 1 GiB holds
// more than ten million events, hours of a busy process traced; reading and merging a file
// that size takes a few GiB of memory. --max-file-size raises (or lowers) it.
constexpr uint64_t kDefaultMaxFileBytes = 1ull << 30;
constexpr uint64_t kMaxMaxFileBytes = 1ull << 50;

// Asked for (--help), on standard output with status 0; after a mistake, on standard error.
int usage(bool asked = false) {
    fprintf(
        asked ? stdout : stderr,
        "usage: hwtrace-merge [--max-file-size <bytes>] <out.json> <trace.json>...\n"
        "       hwtrace-merge [--max-file-size <bytes>] --run <trace-file setting> <out.json>\n"
        "Merges JSON trace files into one, sorted by time; --run takes every\n"
        "<setting>.<pid>.json that one run's processes wrote. The output appears whole or\n"
        "not at all.\n"
        "Each input must be a regular file of at most --max-file-size bytes (default 1G;\n"
        "a K, M or G suffix counts in 1024s). A named input that is not ends the run; under\n"
        "--run such a file, a symbolic link, or a file of another user is skipped with a\n"
        "warning.\n"
        "Exit status: 0 done, 1 a bad or unreadable input or a failed write, 2 bad arguments.\n");
    return asked ? 0 : kExitUsage;
}

// "<digits>[K|M|G]" within [1, kMaxMaxFileBytes].
bool parseSize(const std::string& text, uint64_t* out) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 16 || text.size() - digits > 1) return false;
    uint64_t value = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    if (digits < text.size()) {
        const char unit = text[digits];
        const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
        if (shift < 0 || value > (kMaxMaxFileBytes >> shift)) return false;
        value <<= shift;
    }
    if (value == 0 || value > kMaxMaxFileBytes) return false;
    *out = value;
    return true;
}

const char* fileKind(mode_t mode) { return hwhost::fileKindName(mode); }

struct Input {
    std::string path;
    bool fromRun = false;  // found under --run: refusals skip it instead of ending the run
};

enum class ReadResult { kRead, kRefused, kFailed };

// Reads a trace file that is a regular file of at most `maxBytes` (and, from a run folder,
// the caller's own and not a symbolic link). kRefused and kFailed leave the reason in *why.
ReadResult readInput(const Input& input, uint64_t maxBytes, std::string* out, std::string* why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. A run's files are never links:
    // one planted in a shared folder could point anywhere.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (input.fromRun ? O_NOFOLLOW : 0);
    const int fd = open(input.path.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        const int found =
            input.fromRun ? lstat(input.path.c_str(), &st) : stat(input.path.c_str(), &st);
        if (found == 0 && !S_ISREG(st.st_mode)) {
            *why = std::string(fileKind(st.st_mode)) +
                   (S_ISLNK(st.st_mode) ? "" : ", not a regular file");
            return ReadResult::kRefused;
        }
        if (found == 0 && input.fromRun && st.st_uid != geteuid()) {
            *why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                   std::to_string(geteuid());
            return ReadResult::kRefused;
        }
        *why = strerror(err);
        return ReadResult::kFailed;
    }
    struct stat st {};
    ReadResult result = ReadResult::kRead;
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
        result = ReadResult::kFailed;
    } else if (!S_ISREG(st.st_mode)) {
        *why = std::string(fileKind(st.st_mode)) + ", not a regular file";
        result = ReadResult::kRefused;
    } else if (input.fromRun && st.st_uid != geteuid()) {
        *why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
               std::to_string(geteuid());
        result = ReadResult::kRefused;
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        *why = std::to_string(st.st_size) + " bytes, over the bound of " +
               std::to_string(maxBytes) + " bytes (--max-file-size raises it)";
        result = ReadResult::kRefused;
    }
    if (result != ReadResult::kRead) {
        close(fd);
        return result;
    }
    out->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            result = ReadResult::kFailed;
            break;
        }
        if (n == 0) break;
        // A file still being written may grow past the bound after the check.
        if (out->size() + static_cast<size_t>(n) > maxBytes) {
            *why = "grew past the bound of " + std::to_string(maxBytes) +
                   " bytes while read (--max-file-size raises it)";
            result = ReadResult::kRefused;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return result;
}

// The files "<setting>.<digits>.json", in name order.
bool runFiles(const std::string& setting, std::vector<Input>* out) {
    const size_t slash = setting.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : setting.substr(0, slash + 1);
    const std::string prefix =
        (slash == std::string::npos ? setting : setting.substr(slash + 1)) + ".";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        fprintf(stderr, "hwtrace-merge: %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    static constexpr char kExt[] = ".json";
    constexpr size_t kExtLen = sizeof(kExt) - 1;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() + kExtLen || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - kExtLen, kExtLen, kExt) != 0) {
            continue;
        }
        const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - kExtLen);
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        out->push_back({slash == std::string::npos ? name : dir + name, true});
    }
    closedir(d);
    std::sort(out->begin(), out->end(),
              [](const Input& a, const Input& b) { return a.path < b.path; });
    return true;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
bool writeAtomically(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string temp =
        dir + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "hwtrace-merge: %s: cannot create: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        fprintf(stderr, "hwtrace-merge: %s: cannot write: %s\n", path.c_str(), strerror(errno));
        unlink(temp.c_str());
    }
    return ok;
}

int merge(std::vector<std::string> args) {
    uint64_t maxFileBytes = kDefaultMaxFileBytes;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return usage(true);
    if (!args.empty() && args[0] == "--max-file-size") {
        if (args.size() < 2) return usage();
        if (!parseSize(args[1], &maxFileBytes)) {
            fprintf(stderr,
                    "hwtrace-merge: --max-file-size \"%s\" is not a number of bytes from 1 to "
                    "%llu (a K, M or G suffix counts in 1024s)\n",
                    args[1].c_str(), static_cast<unsigned long long>(kMaxMaxFileBytes));
            return kExitUsage;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    std::string output;
    std::vector<Input> inputs;
    std::string runSetting;
    if (!args.empty() && args[0] == "--run") {
        if (args.size() != 3 || args[1].empty()) return usage();
        runSetting = args[1];
        output = args[2];
        if (!runFiles(args[1], &inputs)) return kExitFailed;
    } else {
        if (args.size() < 2 || args[0].empty() || args[0][0] == '-') return usage();
        output = args[0];
        for (auto it = args.begin() + 1; it != args.end(); ++it) inputs.push_back({*it, false});
    }

    std::vector<hwtrace::Event> events;
    size_t merged = 0;
    for (const Input& input : inputs) {
        std::string text;
        std::string error;
        const ReadResult read = readInput(input, maxFileBytes, &text, &error);
        if (read == ReadResult::kRefused && input.fromRun) {
            fprintf(stderr, "hwtrace-merge: skipping %s: %s\n", input.path.c_str(), error.c_str());
            continue;
        }
        if (read != ReadResult::kRead || !hwtrace::parseTrace(text, &events, &error)) {
            fprintf(stderr, "hwtrace-merge: %s: %s\n", input.path.c_str(), error.c_str());
            return kExitFailed;
        }
        ++merged;
    }
    if (!runSetting.empty() && merged == 0) {
        fprintf(stderr, "hwtrace-merge: no trace files for %s\n", runSetting.c_str());
        return kExitFailed;
    }
    return writeAtomically(output, hwtrace::mergeTraces(std::move(events))) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return merge(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // A file within the bound can still hold values that take many times its bytes.
        fprintf(stderr,
                "hwtrace-merge: not enough memory to merge these files (a lower --max-file-size "
                "refuses large ones up front)\n");
        return kExitFailed;
    }
}
