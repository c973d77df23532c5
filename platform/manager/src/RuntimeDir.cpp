// Creation and checks of the registry's runtime directory.
#include <hwhost/RuntimeDir.h>
#include <log/log.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <hwhost/Settings.h>
#include <hwhost/UniqueFd.h>

namespace hwhost {
namespace {

std::string errnoText(int err) { return std::string(strerror(err)); }

std::string octal(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// mkdir -p for every component above `dir`; the final one is created and checked by the caller.
std::string createParents(const std::string& dir) {
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        const std::string prefix = dir.substr(0, pos);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return "cannot create '" + prefix + "': " + errnoText(errno);
        }
    }
    return {};
}

// "uid N (name)", the name from the password database when it has one.
std::string describeUid(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
        found->pw_name[0] != '\0') {
        text += std::string(" (") + found->pw_name + ")";
    }
    return text;
}

// A machine's name as one path component: anything but letters, digits and ".-_" becomes '_'.
std::string machineComponent(const std::string& hostname) {
    std::string name = hostname.empty() ? "localhost" : hostname;
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name == "." || name == "..") name = "_";
    return name;
}

// 16 hex digits of FNV-1a: a long machine name's stand-in, the same on every run.
std::string nameHash(const std::string& text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

constexpr const char* kDefaultDirAdvice =
    "set HWBINDER_RUNTIME_DIR (or XDG_RUNTIME_DIR) to a directory of your own";

}  // namespace

DefaultRuntimeDir defaultRuntimeDirFor(uid_t uid, const struct passwd* user, const std::string& hostname) {
    const std::string fallback = "/tmp/hwbinder-" + std::to_string(uid);
    auto fallBack = [&](const std::string& why) {
        return DefaultRuntimeDir{fallback, why + "; the registry is in " + fallback +
                                               ", which another user can create first: " + kDefaultDirAdvice};
    };
    const std::string who = "uid " + std::to_string(uid);
    if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] != '/') {
        return fallBack(who + " has no absolute home directory in the password database");
    }
    std::string home = user->pw_dir;
    while (!home.empty() && home.back() == '/') home.pop_back();
    struct stat st {};
    if (stat(home.empty() ? "/" : home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fallBack("the home directory '" + std::string(user->pw_dir) + "' of " + who + " is not a directory");
    }
    // Another user who can write there could make the default before us.
    if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fallBack("the home directory '" + std::string(user->pw_dir) + "' of " + who +
                        " is not its own alone (owned by uid " + std::to_string(st.st_uid) + ", mode " +
                        octal(st.st_mode) + ")");
    }
    const std::string base = home + "/.hwbinder/";
    const std::string machine = machineComponent(hostname);
    const std::string shortMachine = machine.substr(0, machine.find('.'));
    for (const std::string& name : {machine, shortMachine, nameHash(machine)}) {
        if (!name.empty() && base.size() + name.size() <= kMaxRuntimeDirBytes) return DefaultRuntimeDir{base + name, {}};
    }
    return fallBack("the home directory '" + std::string(user->pw_dir) + "' of " + who + " is too long: '" + base +
                    "<machine>' would leave endpoint sockets under it over the " +
                    std::to_string(kMaxSocketPathBytes) + "-byte socket path limit");
}

DefaultRuntimeDir defaultRuntimeDir() {
    const uid_t uid = geteuid();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    return defaultRuntimeDirFor(uid, found, host);
}

RuntimeDirCheck prepareRuntimeDir(const std::string& rawDir, const std::vector<uid_t>& allowUids) {
    const bool shareWithUids = !allowUids.empty();
    RuntimeDirCheck result;
    std::string dir = rawDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    result.dir = dir;
    if (dir.empty()) {
        result.error = "no runtime directory is set";
        return result;
    }
    // A relative directory would make the registry depend on the working directory.
    if (dir[0] != '/') {
        result.error = "runtime directory '" + dir + "' is not an absolute path";
        return result;
    }
    if (dir.find('\0') != std::string::npos) {
        result.error = "runtime directory contains a NUL byte";
        return result;
    }
    if (dir.size() > kMaxRuntimeDirBytes) {
        result.error = "runtime directory '" + dir + "' is " + std::to_string(dir.size()) +
                       " bytes; endpoint sockets under it would not fit the " +
                       std::to_string(kMaxSocketPathBytes) + "-byte socket path limit (at most " +
                       std::to_string(kMaxRuntimeDirBytes) + " bytes allowed)";
        return result;
    }
    if (std::string err = createParents(dir); !err.empty()) {
        result.error = "runtime directory '" + dir + "': " + err;
        return result;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.error = "cannot create runtime directory '" + dir + "': " + errnoText(errno);
        return result;
    }
    // Open without following a symlink and check what we opened, so the checks and the chmod
    // apply to one and the same directory: another user cannot redirect us to theirs.
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A registry shared with us is traversable but not readable: O_PATH still lets us check it.
    const bool pathOnly = !fd.ok() && errno == EACCES;
    if (pathOnly) fd.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        const int err = errno;
        struct stat lst {};
        if (lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            // Never followed: whoever made it would choose where our registry goes.
            result.error = "runtime directory '" + dir + "' is a symlink, made by " + describeUid(lst.st_uid) +
                           ", which is never followed; set HWBINDER_RUNTIME_DIR to a directory of your own";
        } else if (err == ENOTDIR) {
            result.error = "runtime directory '" + dir + "' is not a directory";
        } else {
            result.error = "cannot open runtime directory '" + dir + "': " + errnoText(err);
        }
        return result;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        result.error = "cannot stat runtime directory '" + dir + "': " + errnoText(errno);
        return result;
    }
    const bool ours = st.st_uid == geteuid();
    if (!ours && std::find(allowUids.begin(), allowUids.end(), st.st_uid) == allowUids.end()) {
        result.error = "runtime directory '" + dir + "' is owned by " + describeUid(st.st_uid) +
                       ", not by uid " + std::to_string(geteuid());
        if (shareWithUids) result.error += " or a user it shares with";
        result.error += "; to use the registry of uid " + std::to_string(st.st_uid) + ", name uid " +
                        std::to_string(st.st_uid) + " in HWBINDER_ALLOW_UIDS (and its services must name uid " +
                        std::to_string(geteuid()) + " in theirs), or set HWBINDER_RUNTIME_DIR to a directory of your own";
        return result;
    }
    // Anyone who can write here could plant entries that point lookups at their own endpoint.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        result.error = "runtime directory '" + dir + "' is writable by its group or by others (mode " +
                       octal(st.st_mode) + ")";
        return result;
    }
    // Another user's registry: we read it, its owner keeps it in shape.
    if (!ours) return result;
    if (pathOnly) {
        result.error = "cannot open runtime directory '" + dir + "': " + errnoText(EACCES);
        return result;
    }
    if (shareWithUids && (st.st_mode & (S_IXGRP | S_IXOTH)) != (S_IXGRP | S_IXOTH)) {
        if (fchmod(fd.get(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH) != 0) {
            result.error = "cannot make runtime directory '" + dir + "' traversable: " + errnoText(errno);
            return result;
        }
    }
    if (const android::status_t err = ensureSubdir(dir, "tmp", false); err != android::OK) {
        result.error = "cannot create '" + dir + "/tmp': " + errnoText(-err);
        return result;
    }
    return result;
}

android::status_t ensureSubdir(const std::string& dir, const std::string& name, bool shareWithUids) {
    const std::string path = dir + "/" + name;
    const mode_t mode = shareWithUids ? 0711 : 0700;
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return -errno;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -ENOTDIR;
    }
    // mkdir's mode is cut by the umask; a shared directory needs its traverse bits.
    if (shareWithUids && (st.st_mode & 0011) != 0011 && chmod(path.c_str(), (st.st_mode & 07777) | 0011) != 0) {
        return -errno;
    }
    return android::OK;
}

std::string usableRuntimeDir() {
    const Settings s = settings();
    RuntimeDirCheck check = prepareRuntimeDir(s.runtimeDir, s.allowUids);
    static std::mutex reportedMutex;
    // Both outlive exit-time lookups. Each directory is said once: why it is refused, or why
    // the default is not where it should be.
    static std::set<std::string>* refused = new std::set<std::string>();
    static std::set<std::string>* used = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(reportedMutex);
    if (!(check.ok() ? used : refused)->insert(s.runtimeDir).second) return check.ok() ? check.dir : std::string();
    const DefaultRuntimeDir fallback = defaultRuntimeDir();
    const bool isDefault = fallback.dir == check.dir;
    if (check.ok()) {
        if (isDefault && !fallback.note.empty()) __android_log_print(ANDROID_LOG_WARN, "hwbinder", "%s", fallback.note.c_str());
        return check.dir;
    }
    if (isDefault) {
        check.error += " (the default runtime directory, used when neither HWBINDER_RUNTIME_DIR nor XDG_RUNTIME_DIR "
                       "is set)";
    }
    __android_log_print(ANDROID_LOG_ERROR, "hwbinder", "registry unavailable: %s", check.error.c_str());
    return {};
}

}  // namespace hwhost
