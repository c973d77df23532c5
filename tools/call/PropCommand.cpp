// hwcall prop: the properties of the runtime directory, read and set as device code does.
#include <cutils/properties.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "ToolSupport.h"

namespace hwcall {
namespace {

using Args = std::vector<std::string>;

// Both limits are printed one lower than the constants, because PROPERTY_KEY_MAX and
// PROPERTY_VALUE_MAX count the terminating NUL.
void printPropUsage(FILE* to) {
    std::fprintf(to,
                 "usage: hwcall prop get <key> [<default>]\n"
                 "  prints the value (or the default); exit 1 when it is unset and no default is given\n"
                 "       hwcall prop set <key> <value>\n"
                 "  sets it (an empty value removes it); exit 1 with the reason when it is refused\n"
                 "       hwcall prop list\n"
                 "  prints every property as key=value, sorted by key\n"
                 "Keys hold at most %d bytes of letters, digits and \"._-:@\"; values at most %d bytes, no "
                 "newline.\n",
                 PROPERTY_KEY_MAX - 1, PROPERTY_VALUE_MAX - 1);
}

// Why property_set or property_list refused, in a user's words.
std::string reasonOf(int err, const std::string& key, const std::string& value) {
    // One error code covers several causes, so the key and value are measured again here to name
    // the one that applies. The key's length is tested first, and the key's characters are blamed
    // only when nothing else fits.
    if (err == -EINVAL) {
        if (key.empty() || key.size() >= PROPERTY_KEY_MAX) {
            return "the key must be 1 to " + std::to_string(PROPERTY_KEY_MAX - 1) + " bytes";
        }
        if (value.size() >= PROPERTY_VALUE_MAX) {
            return "the value is " + std::to_string(value.size()) + " bytes; at most " +
                   std::to_string(PROPERTY_VALUE_MAX - 1) + " are kept";
        }
        if (value.find('\n') != std::string::npos) return "a value holds no newline";
        return "the key holds other than letters, digits and \"._-:@\"";
    }
    if (err == -EACCES) return "there is no usable runtime directory (see HWBINDER_RUNTIME_DIR)";
    if (err == -EIO) return "the properties file of the runtime directory cannot be read as one";
    return errnoName(-err);
}

// property_get returns the value's length, so an unset key and an empty value both give 0 and take
// the default or the "not set" path.
int get(const Args& a) {
    char value[PROPERTY_VALUE_MAX];
    // Looked up without the default first: "unset" must be told from "set to the default".
    if (property_get(a[0].c_str(), value, nullptr) > 0) {
        std::printf("%s\n", value);
        return kExitOk;
    }
    // Printed straight from the argument, so the default does not pass through the
    // PROPERTY_VALUE_MAX buffer.
    if (a.size() == 2) {
        std::printf("%s\n", a[1].c_str());
        return kExitOk;
    }
    std::fprintf(stderr, "hwcall: prop %s is not set\n", a[0].c_str());
    return kExitFailed;
}

int set(const Args& a) {
    const int err = property_set(a[0].c_str(), a[1].c_str());
    if (err == 0) return kExitOk;
    std::fprintf(stderr, "hwcall: cannot set %s: %s\n", a[0].c_str(), reasonOf(err, a[0], a[1]).c_str());
    return kExitFailed;
}

int list() {
    // The lambda captures nothing, so it converts to the plain function pointer of a C callback;
    // the null is the cookie it ignores.
    const int err = property_list(
        [](const char* key, const char* value, void*) { std::printf("%s=%s\n", key, value); }, nullptr);
    if (err == 0) return kExitOk;
    // A listing has no key or value of its own. These two only fill the parameters, which reasonOf
    // reads for -EINVAL alone.
    std::fprintf(stderr, "hwcall: cannot list the properties: %s\n", reasonOf(err, "k", "").c_str());
    return kExitFailed;
}

}  // namespace

int propCommand(const Args& args) {
    // With no words at all the verb is empty, which matches no command and ends in the message and
    // usage below; begin() + 1 is not formed on an empty vector.
    const std::string verb = args.empty() ? "" : args[0];
    const Args rest = args.empty() ? Args() : Args(args.begin() + 1, args.end());
    // The word counts are settled here, and get and set index their arguments without checking
    // again.
    if (verb == "get" && (rest.size() == 1 || rest.size() == 2)) return get(rest);
    if (verb == "set" && rest.size() == 2) return set(rest);
    if (verb == "list" && rest.empty()) return list();
    if (verb == "--help" || verb == "-h" || verb == "help") {
        printPropUsage(stdout);
        return kExitOk;
    }
    // A known verb can reach this point only with a wrong number of words, so the message says
    // what it takes instead of calling it unknown.
    if (verb == "get" || verb == "set" || verb == "list") {
        std::fprintf(stderr, "hwcall: prop %s takes %s, not %zu words\n", verb.c_str(),
                     verb == "get" ? "a key and an optional default" : verb == "set" ? "a key and a value" : "nothing",
                     rest.size());
    } else {
        std::fprintf(stderr, "hwcall: prop: \"%s\" is not get, set or list\n", verb.c_str());
    }
    printPropUsage(stderr);
    return kExitUsage;
}

}  // namespace hwcall
