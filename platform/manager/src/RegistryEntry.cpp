// Entry files: their strict text form, atomic replacement, reading and listing.
#include <hwhost/RegistryEntry.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <hidl/ServiceManagement.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/UniqueFd.h>

namespace android {
namespace hardware {
namespace details {

// Used for instance names, descriptors and library names alike. "default" passes; "..", "a/b" and
// the empty string do not. An embedded NUL is refused because it would cut the path short at the
// system call.
bool isValidInstanceName(const std::string& name) {
    // The name becomes one path component: anything else could escape the descriptor directory.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace details
}  // namespace hardware
}  // namespace android

namespace hwhost {
namespace {

// First line of an entry file. Version 2 has a "pid" line that version 1 lacks; parseEntry accepts
// both, and formatEntry picks one by whether the pid is known.
constexpr std::string_view kVersionLine = "hwbinder-entry 2";
constexpr std::string_view kVersion1Line = "hwbinder-entry 1";
// The kernel's PID_MAX_LIMIT.
constexpr uint64_t kMaxPid = 4194304;

// Takes "<key> <value>\n" off the front of `text`.
bool takeLine(std::string_view* text, std::string_view key, std::string_view* value) {
    const size_t nl = text->find('\n');
    if (nl == std::string_view::npos) return false;
    std::string_view line = text->substr(0, nl);
    // The line is consumed before its key is checked, so after a failure the text has already
    // moved on and the caller has to give up.
    text->remove_prefix(nl + 1);
    // At least one character must follow the space. parseEntry relies on this when it looks at
    // path[0].
    if (line.size() <= key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
    *value = line.substr(key.size() + 1);
    return true;
}

// Requires exactly 16 lower-case digits, the form "%016llx" writes, so each number has one
// spelling. "000000000000002a" gives 42.
bool parseHex16(std::string_view s, uint64_t* out) {
    if (s.size() != 16) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return false;
        }
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

// Refuses signs, blanks and leading zeros, so each number has a single spelling. Twenty digits is
// the length of the largest 64-bit value.
bool parseDecimal(std::string_view s, uint64_t* out) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 a digit 5 still
        // fits, giving UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and the
        // number is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Refuses spaces and control characters, including newline, which would break the line format.
// Bytes from 0x80 up pass, so UTF-8 paths are allowed.
bool isPrintablePath(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// The pid in an endpoint name "<pid>-<16 hex>", or 0.
pid_t pidFromEndpointName(std::string_view path) {
    const size_t slash = path.rfind('/');
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as
    // the name. "/x/ep/1234-000000000000002a" yields 1234.
    std::string_view name = path.substr(slash + 1);
    const size_t dash = name.find('-');
    uint64_t pid = 0, incarnation = 0;
    if (dash == std::string_view::npos || !parseDecimal(name.substr(0, dash), &pid) ||
        !parseHex16(name.substr(dash + 1), &incarnation) || pid == 0 || pid > kMaxPid) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

// Shared by all threads of the process; together with the pid it keeps the names of concurrent
// temporary files apart.
std::atomic<uint64_t> gTmpCounter{0};

// An exclusive lock on a descriptor directory, held by registration and the owner's removal.
class DirLock {
public:
    explicit DirLock(const std::string& path)
        : mFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!mFd.ok()) return;
        // Waits until the current holder lets go; a signal only restarts the wait. On any other
        // error the descriptor is dropped, so ok() means that the lock is held, not merely that
        // the directory opened.
        while (flock(mFd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                mFd.reset();
                return;
            }
        }
    }
    // The lock goes with the descriptor.
    bool ok() const { return mFd.ok(); }

private:
    UniqueFd mFd;
};

}  // namespace

// Writes the lines in the fixed order parseEntry expects: version, endpoint, incarnation, pid if
// known, object. Each ends in a newline, the last one included, since takeLine refuses a line
// without it.
std::string formatEntry(const RegistryEntry& entry) {
    // Sixteen hex digits and the terminator.
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(entry.endpoint.incarnation));
    // Without a pid (0), the first version's form, which has none.
    const bool hasPid = entry.pid > 0;
    std::string text(hasPid ? kVersionLine : kVersion1Line);
    text += "\nendpoint " + entry.endpoint.path + "\nincarnation " + hex + "\n";
    if (hasPid) text += "pid " + std::to_string(entry.pid) + "\n";
    text += "object " + std::to_string(entry.objectId) + "\n";
    return text;
}

// Strict on purpose: all lines must be there, in order, with nothing after the last. Any deviation
// gives nullopt, never a partly filled entry.
std::optional<RegistryEntry> parseEntry(std::string_view text) {
    if (text.size() > kMaxEntryBytes) return std::nullopt;
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view version = text.substr(0, nl);
    const bool hasPid = version == kVersionLine;
    if (!hasPid && version != kVersion1Line) return std::nullopt;
    text.remove_prefix(nl + 1);
    std::string_view path, incarnation, pidText, object;
    if (!takeLine(&text, "endpoint", &path) || !takeLine(&text, "incarnation", &incarnation) ||
        (hasPid && !takeLine(&text, "pid", &pidText)) || !takeLine(&text, "object", &object) || !text.empty()) {
        return std::nullopt;
    }
    RegistryEntry entry;
    if (path[0] != '/' || path.size() > kMaxSocketPathBytes || !isPrintablePath(path)) return std::nullopt;
    if (!parseHex16(incarnation, &entry.endpoint.incarnation)) return std::nullopt;
    if (!parseDecimal(object, &entry.objectId)) return std::nullopt;
    if (hasPid) {
        uint64_t pid = 0;
        if (!parseDecimal(pidText, &pid) || pid == 0 || pid > kMaxPid) return std::nullopt;
        entry.pid = static_cast<pid_t>(pid);
    } else {
        // Version 1 has no pid line, so the pid is taken from the endpoint's file name; it is 0 if
        // the name does not have that form.
        entry.pid = pidFromEndpointName(path);
    }
    entry.endpoint.path = std::string(path);
    return entry;
}

// Descriptors are directories directly below the runtime directory, so they must not collide with
// its own: writeStagedFile puts its files in "tmp". "ep" is reserved in the same way.
bool isValidDescriptorName(const std::string& descriptor) {
    return android::hardware::details::isValidInstanceName(descriptor) && descriptor != "ep" && descriptor != "tmp";
}

// Writes text to a new file below dir/tmp, which must already exist. On success the caller owns
// the file named by tmpPath and has to rename or unlink it; on failure none is left behind.
android::status_t writeStagedFile(const std::string& dir, const std::string& prefix, const std::string& text,
                                  unsigned mode, std::string* tmpPath) {
    UniqueFd fd;
    // A crashed writer can leave a file of the same name behind: take the next one.
    for (int attempt = 0; attempt < 64 && !fd.ok(); ++attempt) {
        *tmpPath = dir + "/tmp/" + prefix + std::to_string(getpid()) + "-" +
                   std::to_string(gTmpCounter.fetch_add(1));
        // O_EXCL makes creation fail if the name is taken, so another writer's file is never
        // opened or truncated. Only that error leads to another attempt.
        fd.reset(open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.ok() && errno != EEXIST) return -errno;
    }
    if (!fd.ok()) return android::ALREADY_EXISTS;
    // The umask may have cut the read bits that sharing needs.
    android::status_t status = fchmod(fd.get(), mode) == 0 ? android::OK : -errno;
    size_t done = 0;
    while (status == android::OK && done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as an I/O error; otherwise the loop could spin
        // forever.
        if (n <= 0) {
            status = n < 0 ? -errno : -EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Some filesystems report a failed write only at close, so its result counts too. release()
    // gives up ownership first, which keeps UniqueFd from closing the descriptor a second time.
    if (status == android::OK && close(fd.release()) != 0) status = -errno;
    if (status != android::OK) unlink(tmpPath->c_str());
    return status;
}

// Registers an entry by renaming a complete file over whatever was there. If replaced is given, it
// receives the entry that was displaced, which restoreEntryIfOwned can later put back.
android::status_t writeEntry(const std::string& dir, const std::string& descriptor, const std::string& instance,
                             const RegistryEntry& entry, bool shareWithUids,
                             std::optional<RegistryEntry>* replaced) {
    if (!isValidDescriptorName(descriptor) || !android::hardware::details::isValidInstanceName(instance)) {
        return android::BAD_VALUE;
    }
    if (const android::status_t err = ensureSubdir(dir, descriptor, shareWithUids); err != android::OK) return err;
    const std::string text = formatEntry(entry);
    const mode_t mode = shareWithUids ? 0644 : 0600;

    std::string tmpPath;
    // Staged before the lock is taken, so the lock is held only for the read and the rename.
    android::status_t status = writeStagedFile(dir, "", text, mode, &tmpPath);
    if (status != android::OK) return status;
    const std::string finalPath = dir + "/" + descriptor + "/" + instance;
    DirLock lock(dir + "/" + descriptor);
    if (!lock.ok()) {
        status = -errno;
    } else {
        // Read under the same lock as the rename, so no other registration can slip in between and
        // be lost unnoticed. It is nullopt if there was no entry or it did not parse.
        if (replaced != nullptr) *replaced = readEntry(dir, descriptor, instance);
        if (rename(tmpPath.c_str(), finalPath.c_str()) != 0) status = -errno;
    }
    if (status != android::OK) unlink(tmpPath.c_str());
    return status;
}

// Removes the entry only while it is still the caller's own registration. The lock spans the
// comparison and the unlink: without it, a new registration could be renamed into place between
// the two and be deleted.
bool removeEntryIfOwned(const std::string& dir, const std::string& descriptor, const std::string& instance,
                        const RegistryEntry& ours) {
    if (!isValidDescriptorName(descriptor) || !android::hardware::details::isValidInstanceName(instance)) {
        return false;
    }
    DirLock lock(dir + "/" + descriptor);
    if (!lock.ok()) return false;
    const std::optional<RegistryEntry> onDisk = readEntry(dir, descriptor, instance);
    if (!onDisk || !onDisk->sameRegistration(ours)) return false;
    return unlink((dir + "/" + descriptor + "/" + instance).c_str()) == 0;
}

// Undoes a registration by putting the previous entry back. The result says whether ours was still
// in place, not whether the old one was restored.
bool restoreEntryIfOwned(const std::string& dir, const std::string& descriptor, const std::string& instance,
                         const RegistryEntry& ours, const std::optional<RegistryEntry>& previous,
                         bool shareWithUids) {
    // With nothing to put back, undoing is plain removal.
    if (!previous) return removeEntryIfOwned(dir, descriptor, instance, ours);
    if (!isValidDescriptorName(descriptor) || !android::hardware::details::isValidInstanceName(instance)) {
        return false;
    }
    std::string tmpPath;
    if (writeStagedFile(dir, "", formatEntry(*previous), shareWithUids ? 0644 : 0600, &tmpPath) != android::OK) {
        // Cannot stage the old one: at least take ours away.
        return removeEntryIfOwned(dir, descriptor, instance, ours);
    }
    const std::string finalPath = dir + "/" + descriptor + "/" + instance;
    bool wasOurs = false;
    bool renamed = false;
    {
        DirLock lock(dir + "/" + descriptor);
        // If the lock cannot be had, the entry is treated as not ours: nothing in place is touched
        // and only the staged file is removed.
        const std::optional<RegistryEntry> onDisk = lock.ok() ? readEntry(dir, descriptor, instance) : std::nullopt;
        wasOurs = onDisk && onDisk->sameRegistration(ours);
        if (wasOurs) {
            renamed = rename(tmpPath.c_str(), finalPath.c_str()) == 0;
            if (!renamed) unlink(finalPath.c_str());  // ours must not stay
        }
    }
    // After a successful rename the temporary name no longer exists; in the other cases the staged
    // file has to be cleared away.
    if (!renamed) unlink(tmpPath.c_str());
    return wasOurs;
}

// Returns the raw bytes without judging them, so removeEntryIfUnchanged can compare files that do
// not even parse.
std::optional<std::string> readEntryText(const std::string& dir, const std::string& descriptor,
                                         const std::string& instance) {
    if (!isValidDescriptorName(descriptor) || !android::hardware::details::isValidInstanceName(instance)) {
        return std::nullopt;
    }
    const std::string path = dir + "/" + descriptor + "/" + instance;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    // A FIFO or device in its place must not block or feed us: only a regular file is an entry.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The one extra byte shows up an oversized file: it then yields more than kMaxEntryBytes,
    // which parseEntry refuses.
    char buf[kMaxEntryBytes + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
        const ssize_t n = read(fd.get(), buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return std::string(buf, got);
}

// Takes no lock, which lets callers already holding a DirLock use it. A missing, unreadable or
// malformed file all give nullopt.
std::optional<RegistryEntry> readEntry(const std::string& dir, const std::string& descriptor,
                                       const std::string& instance) {
    const std::optional<std::string> text = readEntryText(dir, descriptor, instance);
    if (!text) return std::nullopt;
    return parseEntry(*text);
}

// Removes an entry that the caller probed earlier, provided its text is still byte for byte the
// same. Comparing text instead of parsed fields also covers malformed files.
bool removeEntryIfUnchanged(const std::string& dir, const std::string& descriptor, const std::string& instance,
                            const std::string& probedText) {
    if (!isValidDescriptorName(descriptor) || !android::hardware::details::isValidInstanceName(instance)) {
        return false;
    }
    DirLock lock(dir + "/" + descriptor);
    if (!lock.ok()) return false;
    // A registration since the probe renamed a new file into place: that one is not ours to judge.
    const std::optional<std::string> onDisk = readEntryText(dir, descriptor, instance);
    if (!onDisk || *onDisk != probedText) return false;
    return unlink((dir + "/" + descriptor + "/" + instance).c_str()) == 0;
}

namespace {

// Collects either the subdirectories or the regular files of a directory. Symlinks are neither,
// since they are not followed. A directory that cannot be opened gives an empty list.
std::vector<std::string> listNames(const std::string& path, bool wantDirs) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry may vanish between readdir and this call; it is skipped and the listing goes
        // on.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (wantDirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, so sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Pairs each instance name with its parsed entry, in name order. No lock is taken: renaming means
// each file is seen whole, but the list as a whole may mix states from before and after a change.
// Files that vanish or do not parse are left out.
std::vector<std::pair<std::string, RegistryEntry>> readEntries(const std::string& dir,
                                                               const std::string& descriptor) {
    std::vector<std::pair<std::string, RegistryEntry>> result;
    if (!isValidDescriptorName(descriptor)) return result;
    for (const std::string& name : listNames(dir + "/" + descriptor, false)) {
        if (std::optional<RegistryEntry> entry = readEntry(dir, descriptor, name)) {
            result.emplace_back(name, std::move(*entry));
        }
    }
    return result;
}

// Built on readEntries, so a file that does not parse is not listed as an instance.
std::vector<std::string> listEntries(const std::string& dir, const std::string& descriptor) {
    std::vector<std::string> result;
    for (auto& [name, entry] : readEntries(dir, descriptor)) result.push_back(std::move(name));
    return result;
}

// Filters out the reserved directories and whatever else is no valid descriptor. A descriptor
// whose directory holds no entries is still listed.
std::vector<std::string> listDescriptors(const std::string& dir) {
    std::vector<std::string> result;
    for (const std::string& name : listNames(dir, true)) {
        if (isValidDescriptorName(name)) result.push_back(name);
    }
    return result;
}

}  // namespace hwhost
