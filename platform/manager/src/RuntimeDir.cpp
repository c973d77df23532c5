// Creation and checks of the registry's runtime directory.
#include <hwhost/RuntimeDir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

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

}  // namespace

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
            result.error = "runtime directory '" + dir + "' is a symlink";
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
        result.error = "runtime directory '" + dir + "' is owned by uid " + std::to_string(st.st_uid) +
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
    if (check.ok()) return check.dir;
    static std::mutex reportedMutex;
    static std::set<std::string>* reported = new std::set<std::string>();  // outlives exit-time lookups
    std::lock_guard<std::mutex> lock(reportedMutex);
    if (reported->insert(s.runtimeDir).second) {
        fprintf(stderr, "hwbinder: registry unavailable: %s\n", check.error.c_str());
    }
    return {};
}

}  // namespace hwhost
