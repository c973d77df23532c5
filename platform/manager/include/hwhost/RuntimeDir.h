// The registry's runtime directory: where it lives, how it is created, and the checks that
// keep other users from planting entries or endpoints in it.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include <utils/Errors.h>

namespace hwhost {

// sun_path holds 108 bytes including the terminating NUL.
constexpr size_t kMaxSocketPathBytes = 107;
// An endpoint is "<dir>/ep/<pid>-<16 hex>"; a pid has at most 7 digits (the kernel's
// PID_MAX_LIMIT is 4194304), so the directory may take what is left.
constexpr size_t kMaxRuntimeDirBytes = kMaxSocketPathBytes - (4 + 7 + 1 + 16);

// The runtime directory when neither HWBINDER_RUNTIME_DIR nor XDG_RUNTIME_DIR is set: a place
// no other user can create before us, "<home>/.hwbinder/<machine>". The home directory comes
// from the user's entry in the password database (not $HOME, which the caller's environment
// may set to anything), and must be the user's own, writable by nobody else; the machine's name
// keeps apart machines that share one home directory. Where that cannot be (no home, not the
// user's own, too long for endpoint sockets under it), "/tmp/hwbinder-<uid>", which another
// user can take first, with a note that says why and which setting to use instead.
struct DefaultRuntimeDir {
    std::string dir;
    std::string note;  // empty when the home directory is used
};
// `user` is the password entry of `uid` (null when there is none); `hostname` the machine's name.
// Looks at the home directory (stat), nothing more.
DefaultRuntimeDir defaultRuntimeDirFor(uid_t uid, const struct passwd* user, const std::string& hostname);
// The default for this process's effective uid and this machine.
DefaultRuntimeDir defaultRuntimeDir();

struct RuntimeDirCheck {
    std::string dir;    // normalised: absolute, no trailing '/'
    std::string error;  // why it was refused; empty when usable
    bool ok() const { return error.empty(); }
};

// Creates `dir` (0700, parents as needed) and checks it: a directory, not a symlink, owned by
// our effective uid, writable neither by its group nor by others. With `allowUids` (the users
// we share with) it is made traversable (0711) so they can reach entries and endpoints, and a
// directory that one of them owns is accepted for lookups: that is how their registry is
// found. Creates the "tmp" subdirectory that entries are staged in when the directory is
// ours. Prints nothing.
RuntimeDirCheck prepareRuntimeDir(const std::string& dir, const std::vector<uid_t>& allowUids = {});

// The runtime directory of the settings in force, prepared; empty when it is refused, after
// the reason has been written to stderr (once per directory, not on every lookup).
std::string usableRuntimeDir();

// Creates `<dir>/<name>` (0700, or 0711 when shared). OK when it exists as a real directory.
android::status_t ensureSubdir(const std::string& dir, const std::string& name, bool shareWithUids);

}  // namespace hwhost
