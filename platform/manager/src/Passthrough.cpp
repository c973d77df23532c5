// Passthrough loading: dlopen by absolute path only, never unloaded, every failure an absence
// that is logged with the file tried and why.
#include <hwhost/Passthrough.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Settings.h>
#include <log/log.h>

namespace hwhost {
namespace {

using android::sp;
using android::hidl::base::V1_0::IBase;

constexpr char kTag[] = "hwbinder";

using FetchFunction = IBase* (*)(const char* instance);

// Accepts ASCII-style C identifiers, because the name ends up inside a symbol passed to dlsym. The
// casts to unsigned char matter: isdigit and isalnum are undefined for a negative char.
bool isIdentifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

// Only absolute entries: a relative one would load whatever the working directory offers.
std::vector<std::string> searchPath() {
    std::vector<std::string> dirs;
    for (const std::string& dir : settings().passthroughPath) {
        // Configured order is kept, so an earlier directory takes precedence over a later one.
        if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
    }
    return dirs;
}

}  // namespace

bool passthroughNames(const std::string& descriptor, std::string* library, std::string* symbol) {
    const size_t sep = descriptor.find("::");
    if (sep == std::string::npos || sep == 0) return false;
    const std::string packageVersion = descriptor.substr(0, sep);
    const std::string interface = descriptor.substr(sep + 2);
    const size_t at = packageVersion.find('@');
    // Both a package and a version are required: "@1.0::IFoo" and "a.foo@::IFoo" are refused.
    if (at == std::string::npos || at == 0 || at + 1 == packageVersion.size()) return false;
    // The library name is appended to a directory later, so it must be a single path component. A
    // package containing '/' ends here.
    if (!android::hardware::details::isValidInstanceName(packageVersion + "-impl.so")) return false;
    if (!isIdentifier(interface)) return false;
    *library = packageVersion + "-impl.so";
    *symbol = "HIDL_FETCH_" + interface;
    return true;
}

// Tries each directory in turn and returns the first implementation that loads, exports the symbol
// and yields an object. Malformed names return null without a log line; later failures are logged
// at failurePriority.
sp<IBase> getPassthroughService(const std::string& descriptor, const std::string& instance, bool getStub,
                                int failurePriority) {
    std::string library, symbol;
    if (!passthroughNames(descriptor, &library, &symbol)) return nullptr;
    if (!android::hardware::details::isValidInstanceName(instance)) return nullptr;
    auto fail = [&](const std::string& why) {
        __android_log_print(failurePriority, kTag, "passthrough %s/%s: %s", descriptor.c_str(), instance.c_str(),
                            why.c_str());
    };
    const std::vector<std::string> dirs = searchPath();
    if (dirs.empty()) {
        fail("no directory to load " + library + " from: HWBINDER_PASSTHROUGH_PATH names no absolute directory");
        return nullptr;
    }
    for (const std::string& dir : dirs) {
        const std::string path = dir + "/" + library;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            fail(path + ": " + (errno == ENOENT ? std::string("not found") : strerror(errno)));
            continue;
        }
        // dlopen of a path that holds a '/' never searches: exactly this file is loaded.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // With RTLD_NOW an unresolved symbol already shows up here as a failed load, not later in
        // the middle of a call.
        if (handle == nullptr) {
            const char* err = dlerror();
            fail(path + ": not loadable: " + (err != nullptr ? err : "unknown loader error"));
            continue;
        }
        dlerror();
        auto fetch = reinterpret_cast<FetchFunction>(dlsym(handle, symbol.c_str()));
        if (fetch == nullptr) {
            fail(path + ": has no " + symbol + " symbol (extern \"C\" " + symbol +
                 "(const char* instance) is the entry a passthrough implementation exports)");
            continue;
        }
        // The entry point hands back a raw pointer; holding it in an sp at once takes the strong
        // reference that keeps the object alive.
        sp<IBase> impl = fetch(instance.c_str());
        if (impl == nullptr) {
            fail(path + ": " + symbol + "(\"" + instance + "\") returned null");
            continue;
        }
        if (getStub) return impl;
        // Callers that did not ask for the bare implementation get it wrapped. The constructor is
        // looked up by descriptor, not by library, so a missing one ends the search instead of
        // moving on to the next directory.
        auto wrap = android::hardware::details::getBsConstructorMap().get(descriptor);
        if (!wrap) {
            fail(path + ": loaded, but no passthrough wrapper is registered for " + descriptor +
                 " (the interface library that registers it is not loaded)");
            return nullptr;
        }
        return wrap(static_cast<void*>(impl.get()));
    }
    return nullptr;
}

}  // namespace hwhost

namespace hwhost {

// Looks only for a regular file of the right name and loads nothing. True therefore does not
// promise that getPassthroughService will succeed: the file may still fail to load or lack the
// symbol.
bool hasPassthroughLibrary(const std::string& descriptor) {
    std::string library, symbol;
    if (!passthroughNames(descriptor, &library, &symbol)) return false;
    for (const std::string& dir : searchPath()) {
        struct stat st {};
        if (stat((dir + "/" + library).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

}  // namespace hwhost
