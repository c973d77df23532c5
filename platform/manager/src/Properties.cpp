// System properties over one file in the runtime directory: read whole, rewritten whole into
// a temporary file that is renamed into place, so a reader never sees half a write. Writers
// of all processes take an advisory lock around read-modify-write, so none loses another's key.
#include <cutils/properties.h>
#include <fcntl.h>
#include <hwhost/Log.h>
#include <hwhost/PropertyFile.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/Settings.h>
#include <hwhost/UniqueFd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hwhost {
namespace {

// A file this large is not ours: reading it whole must not take unbounded memory.
constexpr size_t kMaxPropertiesFileBytes = 1 << 20;

// Limits keys to a character set without '=' or newline, which the file format relies on: a line
// splits at its first '='. The length must leave room for the terminator within PROPERTY_KEY_MAX,
// and strnlen stops looking at that bound.
bool validKey(const char* key) {
    if (key == nullptr) return false;
    const size_t len = strnlen(key, PROPERTY_KEY_MAX);
    if (len == 0 || len >= PROPERTY_KEY_MAX) return false;
    for (size_t i = 0; i < len; ++i) {
        const char c = key[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == ':' ||
                        c == '@';
        if (!ok) return false;
    }
    return true;
}

// A newline would end the line early and turn the rest into a separate property. '=' is allowed,
// and the size leaves one byte for the terminator in a PROPERTY_VALUE_MAX buffer.
bool validValue(const std::string& value) {
    return value.size() < PROPERTY_VALUE_MAX && value.find('\n') == std::string::npos;
}

using PropertyMap = std::map<std::string, std::string>;

// The properties in force; a missing file holds none. Lines that are not a valid key=value are
// skipped: the file is shared with other processes, which may be older or buggy.
bool readProperties(const std::string& path, PropertyMap* out) {
    // Non-blocking, and only a regular file: a FIFO or device in its place would hang or feed
    // every reader of a property.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Only a file that does not exist counts as an empty set. Any other open error is a failure,
    // so that property_set does not rewrite the file from nothing.
    if (!fd.ok()) return errno == ENOENT;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxPropertiesFileBytes) {
        return false;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The size is checked again while reading because the file may grow after fstat.
        if (text.size() > kMaxPropertiesFileBytes) return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still read; start then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // The first '=' separates, so "a=b=c" is key "a" with value "b=c".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // When a key occurs twice the later line wins. Empty values are skipped because unset and
        // empty are the same thing here, as in property_set, which erases the key.
        if (validKey(key.c_str()) && validValue(value) && !value.empty()) (*out)[key] = value;
    }
    return true;
}

// Replaces the whole file with props, in key order. The caller must hold the properties lock from
// before it read the map, or another writer's change would be overwritten.
int writeProperties(const std::string& dir, const PropertyMap& props) {
    std::string text;
    for (const auto& [key, value] : props) text += key + "=" + value + "\n";
    // With other uids allowed, the file must be readable beyond its owner; otherwise it stays
    // private.
    const bool shared = !settings().allowUids.empty();
    const mode_t mode = shared ? 0644 : 0600;
    std::string tmpPath;
    int status = writeStagedFile(dir, "properties-", text, mode, &tmpPath);
    if (status != 0) return status;
    // The temporary file lives below the same directory, and a reader sees either the old file or
    // the new one. errno is saved before unlink can change it.
    if (rename(tmpPath.c_str(), (dir + "/properties").c_str()) != 0) status = -errno;
    if (status != 0) unlink(tmpPath.c_str());
    return status;
}

// The value buffer must hold PROPERTY_VALUE_MAX bytes. Longer text is cut to fit, null becomes the
// empty string, and the result is the length without the terminator.
int copyOut(char* value, const char* text) {
    const size_t len = text == nullptr ? 0 : strnlen(text, PROPERTY_VALUE_MAX - 1);
    if (len > 0) memcpy(value, text, len);
    value[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

// Checks the runtime directory itself instead of calling usableRuntimeDir. It must be a real
// directory, not a symlink, closed to group and other writers, and owned by the effective uid or
// an allowed one. Anything else gives an empty list.
std::vector<std::pair<std::string, std::string>> propertiesWithPrefix(const std::string& prefix) {
    const Settings s = settings();
    struct stat st {};
    if (s.runtimeDir.empty() || lstat(s.runtimeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    const bool trusted = st.st_uid == geteuid() ||
                         std::find(s.allowUids.begin(), s.allowUids.end(), st.st_uid) != s.allowUids.end();
    PropertyMap props;
    if (!trusted || !readProperties(s.runtimeDir + "/properties", &props)) return {};
    std::vector<std::pair<std::string, std::string>> out;
    // Keys are sorted, so those sharing a prefix are adjacent. For "log.tag." the walk starts at
    // the first key not below it and stops at the first that begins differently. An empty prefix
    // matches every key.
    for (auto it = props.lower_bound(prefix); it != props.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        out.emplace_back(it->first, it->second);
    }
    return out;
}

}  // namespace hwhost

// The file is read afresh on each call, so changes by other processes are seen. An invalid key, an
// unusable directory, a failed read and an absent key all end in the default.
int property_get(const char* key, char* value, const char* default_value) {
    if (value == nullptr) return 0;
    if (hwhost::validKey(key)) {
        const std::string dir = hwhost::usableRuntimeDir();
        hwhost::PropertyMap props;
        if (!dir.empty() && hwhost::readProperties(dir + "/properties", &props)) {
            auto it = props.find(key);
            if (it != props.end()) return hwhost::copyOut(value, it->second.c_str());
        }
    }
    return hwhost::copyOut(value, default_value);
}

int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie) {
    if (propfn == nullptr) return -EINVAL;
    const std::string dir = hwhost::usableRuntimeDir();
    if (dir.empty()) return -EACCES;
    hwhost::PropertyMap props;
    if (!hwhost::readProperties(dir + "/properties", &props)) return -EIO;
    // Works on a private copy with no lock held, so propfn may itself set properties; the walk
    // does not see such changes. The strings belong to the map and last only until property_list
    // returns.
    for (const auto& [key, value] : props) propfn(key.c_str(), value.c_str(), cookie);
    return 0;
}

// Sets one key through a locked read, change and rewrite of the whole file. A null or empty value
// removes the key. Returns 0 or a negative errno.
int property_set(const char* key, const char* value) {
    if (!hwhost::validKey(key)) return -EINVAL;
    const std::string text = value == nullptr ? std::string() : std::string(value);
    if (!hwhost::validValue(text)) return -EINVAL;
    const std::string dir = hwhost::usableRuntimeDir();
    if (dir.empty()) return -EACCES;
    // The lock is on a separate file because each write replaces "properties" by rename: a lock on
    // that file would stay with the old inode, and the next writer would lock a different one.
    hwhost::UniqueFd lock(
        open((dir + "/properties.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok()) return -errno;
    while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return -errno;
    }
    hwhost::PropertyMap props;
    // Must stop here: writing back a map that was not fully read would drop the other keys.
    if (!hwhost::readProperties(dir + "/properties", &props)) return -EIO;
    if (text.empty()) {
        props.erase(key);
    } else {
        props[key] = text;
    }
    const int status = hwhost::writeProperties(dir, props);
    lock.reset();  // the lock goes with its descriptor
    // A "log.tag.<TAG>" set here takes effect in this process at once.
    if (status == 0) hwhost::reloadLogTagLevels();
    return status;
}

// Matches whole words in lower case only: "on" gives 1 and "off" gives 0, while "TRUE" or "2" give
// the default.
int8_t property_get_bool(const char* key, int8_t default_value) {
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key, value, "") == 0) return default_value;
    for (const char* yes : {"1", "y", "yes", "on", "true"}) {
        if (strcmp(value, yes) == 0) return 1;
    }
    for (const char* no : {"0", "n", "no", "off", "false"}) {
        if (strcmp(value, no) == 0) return 0;
    }
    return default_value;
}

int64_t property_get_int64(const char* key, int64_t default_value) {
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key, value, "") == 0) return default_value;
    // strtoll reports overflow only through errno, which it does not clear on success, so it has
    // to be zeroed first.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. Trailing characters, as
    // in "10ms", make the whole value invalid.
    const long long v = strtoll(value, &end, 0);
    if (errno != 0 || end == value || *end != '\0') return default_value;
    return static_cast<int64_t>(v);
}

int32_t property_get_int32(const char* key, int32_t default_value) {
    const int64_t v = property_get_int64(key, default_value);
    // A value that does not fit gives the default instead of being cut: 3000000000 is above
    // INT32_MAX, so it is not used.
    return (v < INT32_MIN || v > INT32_MAX) ? default_value : static_cast<int32_t>(v);
}
