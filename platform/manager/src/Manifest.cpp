// The host manifest: strict parsing, and the declarations of the file in force, read again
// whenever the file changes.
#include <hwhost/Manifest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <hidl/ServiceManagement.h>
#include <hwhost/Settings.h>
#include <hwhost/UniqueFd.h>
#include <log/log.h>

namespace hwhost {
namespace {

// Parses a manifest of declared instances and answers which transport a given descriptor and
// instance were declared with. A lookup takes the path from the settings, stats the file and
// compares the result with one process-wide cached manifest; on a difference it reads and parses
// the file again and replaces the cache whole. The cache is touched only under a single mutex,
// which stays held through the reading, parsing and logging, so concurrent lookups wait for one
// reload. Parsing itself uses no shared state and logs nothing: it returns its problems as text
// for the caller to report.
constexpr char kTag[] = "hwbinder";
// A manifest lists a device's interfaces: a few hundred lines. Anything far larger is no manifest.
constexpr size_t kMaxManifestBytes = 1 << 20;

// ASCII rules in the C locale: letters, digits and underscore, with no leading digit. The casts
// matter because the ctype functions are undefined for negative char values. The empty string
// fails, which is how isDescriptor rejects empty package parts.
bool isIdentifier(std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// Plain decimal without a leading zero: "0" and "10" pass, "01" does not, so one version has one
// spelling. The limit of nine digits keeps an accepted number within 32 bits.
bool isNumber(std::string_view s) {
    if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "<package>@<major>.<minor>::<interface>", the package dotted identifiers.
bool isDescriptor(std::string_view s) {
    const size_t sep = s.find("::");
    const size_t at = s.find('@');
    if (sep == std::string_view::npos || at == std::string_view::npos || at > sep) return false;
    std::string_view package = s.substr(0, at);
    const std::string_view version = s.substr(at + 1, sep - at - 1);
    const size_t dot = version.find('.');
    if (dot == std::string_view::npos || !isNumber(version.substr(0, dot)) || !isNumber(version.substr(dot + 1))) {
        return false;
    }
    if (!isIdentifier(s.substr(sep + 2))) return false;
    for (;;) {
        const size_t d = package.find('.');
        // When no dot is left, d is npos and substr yields the whole remainder, so the last part
        // is checked before the loop returns true. "a..b" fails on its empty middle part.
        if (!isIdentifier(package.substr(0, d))) return false;
        if (d == std::string_view::npos) return true;
        package.remove_prefix(d + 1);
    }
}

// The pieces are views into the caller's text and are valid only while it lives. Counting '\r' as
// a blank lets files with CRLF line ends parse the same.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The file's identity: a change of any of these is a new version to read.
struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    // Both times are kept in whole nanoseconds, so 5 s and 20 ns becomes 5000000020. The change
    // time catches an edit whose modification time was set back, and the inode a file renamed into
    // place.
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    bool operator==(const FileVersion& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};

FileVersion versionOf(const struct stat& st) {
    return FileVersion{st.st_dev, st.st_ino, st.st_size,
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

struct LoadedManifest {
    std::string path;
    std::optional<FileVersion> version;  // nothing: the file could not be read
    std::string failure;                 // why it could not be read, as reported
    ParsedManifest parsed;
};

// Reads `path` strictly: a regular file of bounded size, never a FIFO to block on.
bool readManifestFile(const std::string& path, std::string* text, FileVersion* version, std::string* why) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        *why = strerror(errno);
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) {
        *why = "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return false;
    }
    *version = versionOf(st);
    // The version was taken before the first read, so a write during the reading normally shows up
    // as a different version at the next lookup and causes another read.
    text->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            return false;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
        // The size is checked again here because the file may grow after fstat.
        if (text->size() > kMaxManifestBytes) {
            *why = "larger than " + std::to_string(kMaxManifestBytes) + " bytes";
            return false;
        }
    }
    return true;
}

std::mutex& manifestMutex() {
    static auto* m = new std::mutex();  // lookups may run while the process exits
    return *m;
}

// Call with manifestMutex held, and keep it held for as long as the reference is used.
LoadedManifest& loaded() {
    static auto* l = new LoadedManifest();
    return *l;
}

}  // namespace

ParsedManifest parseManifest(std::string_view text) {
    ParsedManifest out;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline needs its own case: npos + 1 wraps to 0, which would
        // remove nothing and loop forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        const std::vector<std::string_view> f = fields(line);
        if (f.empty()) continue;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (f.size() != 2) {
            out.problems.push_back(where + "expected \"<package>@<version>::<interface>/<instance> "
                                           "hwbinder|passthrough\", found " + std::to_string(f.size()) + " fields");
            continue;
        }
        const size_t slash = f[0].find('/');
        const std::string descriptor(f[0].substr(0, slash));
        const std::string instance(slash == std::string_view::npos ? "" : f[0].substr(slash + 1));
        if (slash == std::string_view::npos || !isDescriptor(descriptor) ||
            !android::hardware::details::isValidInstanceName(instance)) {
            out.problems.push_back(where + "\"" + std::string(f[0]) +
                                   "\" is not <package>@<major>.<minor>::<interface>/<instance>");
            continue;
        }
        DeclaredTransport transport;
        if (f[1] == "hwbinder") {
            transport = DeclaredTransport::kHwbinder;
        } else if (f[1] == "passthrough") {
            transport = DeclaredTransport::kPassthrough;
        } else {
            out.problems.push_back(where + "unknown transport \"" + std::string(f[1]) +
                                   "\" (hwbinder or passthrough)");
            continue;
        }
        // emplace keeps the first declaration, but a repeat counts as a problem even with the same
        // transport.
        if (!out.declared.emplace(std::make_pair(descriptor, instance), transport).second) {
            out.problems.push_back(where + descriptor + "/" + instance + " is declared twice");
        }
    }
    // All or nothing: a single bad line empties the declarations, so callers never act on part of
    // a manifest.
    if (!out.problems.empty()) out.declared.clear();
    return out;
}

std::optional<DeclaredTransport> declaredTransport(const std::string& descriptor, const std::string& instance) {
    const std::string path = settings().manifestPath;
    if (path.empty()) return std::nullopt;
    struct stat st {};
    const bool present = stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(manifestMutex());
    LoadedManifest& m = loaded();
    // A file that was unreadable and still cannot be statted counts as unchanged. One that can be
    // statted but not read has no version, so each lookup tries it again.
    const bool unchanged =
        m.path == path && (present ? m.version && *m.version == versionOf(st) : !m.version && !m.failure.empty());
    if (!unchanged) {
        LoadedManifest fresh;
        fresh.path = path;
        std::string text, why;
        FileVersion version;
        if (readManifestFile(path, &text, &version, &why)) {
            fresh.version = version;
            fresh.parsed = parseManifest(text);
            for (const std::string& problem : fresh.parsed.problems) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "manifest %s (HWBINDER_MANIFEST): %s", path.c_str(),
                                    problem.c_str());
            }
            if (!fresh.parsed.problems.empty()) {
                __android_log_print(ANDROID_LOG_ERROR, kTag,
                                    "manifest %s is ignored as a whole: no instance is declared until it is mended",
                                    path.c_str());
            }
        } else {
            fresh.failure = why;
            // Said again only when the reason changes, not on every lookup.
            if (m.path != path || m.failure != why) {
                __android_log_print(ANDROID_LOG_ERROR, kTag,
                                    "cannot read manifest %s (HWBINDER_MANIFEST): %s; no instance is declared",
                                    path.c_str(), why.c_str());
            }
        }
        // This also happens after a failed read, so declarations from an earlier good version do
        // not outlive the file.
        m = std::move(fresh);
    }
    auto it = m.parsed.declared.find(std::make_pair(descriptor, instance));
    if (it == m.parsed.declared.end()) return std::nullopt;
    return it->second;
}

}  // namespace hwhost
