// hwtrace-merge: merges the per-process JSON trace files of one run into one trace.
//
//   hwtrace-merge <out.json> <trace.json>...
//   hwtrace-merge --run <trace-file setting> <out.json>
//
// The second form takes every "<setting>.<pid>.json", the files one run's processes wrote.
// Every input is checked before anything is written; the output appears whole or not at all.
#include <hwhost/Trace.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TraceJson.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Asked for (--help), on standard output with status 0; after a mistake, on standard error.
int usage(bool asked = false) {
    fprintf(asked ? stdout : stderr,
            "usage: hwtrace-merge <out.json> <trace.json>...\n"
            "       hwtrace-merge --run <trace-file setting> <out.json>\n"
            "Merges JSON trace files into one, sorted by time; --run takes every\n"
            "<setting>.<pid>.json that one run's processes wrote. The output appears whole or\n"
            "not at all. Exit status: 0 done, 1 a bad or unreadable input or a failed write,\n"
            "2 bad arguments.\n");
    return asked ? 0 : kExitUsage;
}

bool readFile(const std::string& path, std::string* out, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The files "<setting>.<digits>.json", in name order.
bool runFiles(const std::string& setting, std::vector<std::string>* out) {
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
        out->push_back(slash == std::string::npos ? name : dir + name);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string output;
    std::vector<std::string> inputs;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return usage(true);
    if (!args.empty() && args[0] == "--run") {
        if (args.size() != 3 || args[1].empty()) return usage();
        output = args[2];
        if (!runFiles(args[1], &inputs)) return kExitFailed;
        if (inputs.empty()) {
            fprintf(stderr, "hwtrace-merge: no trace files for %s\n", args[1].c_str());
            return kExitFailed;
        }
    } else {
        if (args.size() < 2 || args[0].empty() || args[0][0] == '-') return usage();
        output = args[0];
        inputs.assign(args.begin() + 1, args.end());
    }

    std::vector<hwtrace::Event> events;
    for (const std::string& input : inputs) {
        std::string text;
        std::string error;
        if (!readFile(input, &text, &error) || !hwtrace::parseTrace(text, &events, &error)) {
            fprintf(stderr, "hwtrace-merge: %s: %s\n", input.c_str(), error.c_str());
            return kExitFailed;
        }
    }
    return writeAtomically(output, hwtrace::mergeTraces(std::move(events))) ? 0 : kExitFailed;
}
