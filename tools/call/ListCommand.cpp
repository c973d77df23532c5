// hwcall list: every registered instance with its pid and whether it answers, as a table or
// as JSON; dead entries on request, marked dead; interface chains and hashes on request.
#include <dirent.h>
#include <hidl/HidlSupport.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolSupport.h"

namespace hwcall {
namespace {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hidl::base::V1_0::IBase;

// Lists the registry's instances in three stages: find the directories that cannot be read,
// collect a Row per instance, then print the rows as a table or as JSON. With the chain option,
// live services are also called for their interface names and hashes, and a failure there is kept
// in the row instead of ending the listing. Results go to standard output and unreadable
// directories to standard error, so JSON stays parseable. An incomplete listing still prints what
// was found but changes the exit status.
struct ChainLink {
    std::string name;
    std::string hash;  // lowercase hex
};

// chain and chainError are not both filled: fetchChain adds links only after both of its calls
// succeed. Both stay empty when no chain was asked for or the instance is not live.
struct Row {
    hwhost::ListedInstance listed;
    std::vector<ChainLink> chain;
    std::string chainError;
};

std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the terminating null.
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

// The instance's interface chain and hashes, asked of the service itself.
void fetchChain(const std::string& dir, Row* row) {
    // The service may have gone since the listing probed it, so a null result is an ordinary
    // outcome and is recorded in the row.
    const sp<IBase> service =
        hwhost::lookupRegistered(dir, row->listed.descriptor, row->listed.instance);
    if (service == nullptr) {
        row->chainError = "not reachable";
        return;
    }
    std::vector<std::string> names;
    auto chainRet = service->interfaceChain([&](const hidl_vec<hidl_string>& c) {
        // Copies the names into std::string, so they stay valid after the callback returns.
        for (const hidl_string& n : c) names.emplace_back(n);
    });
    // A failed call may never have run the callback, so the status is checked before names is
    // used.
    if (!chainRet.isOk()) {
        row->chainError = chainRet.description();
        return;
    }
    using Digest = ::android::hardware::hidl_array<uint8_t, 32>;
    std::vector<std::string> hashes;
    auto hashRet = service->getHashChain([&](const hidl_vec<Digest>& c) {
        for (const Digest& d : c) hashes.push_back(hex(d.data(), Digest::size()));
    });
    if (!hashRet.isOk()) {
        row->chainError = hashRet.description();
        return;
    }
    // Names and hashes come from two separate calls and are paired by position. With three names
    // and two hashes the third link gets an empty hash; surplus hashes are dropped.
    for (size_t i = 0; i < names.size(); ++i)
        row->chain.push_back({names[i], i < hashes.size() ? hashes[i] : ""});
}

struct UnreadableDir {
    std::string path;
    int error = 0;
};

// The registry's directories that this user cannot read. A registry shared with other users
// is traversable but not readable for them (so entries are found only by name), and a listing
// of what could not be read would otherwise pass for an empty registry.
std::vector<UnreadableDir> unreadableDirs(const std::string& dir) {
    std::vector<UnreadableDir> out;
    DIR* top = opendir(dir.c_str());
    if (top == nullptr) {
        // Without the top directory no descriptors can be enumerated, so this single entry stands
        // for the whole registry.
        out.push_back({dir, errno});
        return out;
    }
    // Opening was only a test of read permission; the names come from listDescriptors.
    closedir(top);
    for (const std::string& descriptor : hwhost::listDescriptors(dir)) {
        const std::string path = dir + "/" + descriptor;
        DIR* d = opendir(path.c_str());
        if (d == nullptr) {
            out.push_back({path, errno});
        } else {
            closedir(d);
        }
    }
    return out;
}

void reportUnreadable(const UnreadableDir& u) {
    std::string owner;
    struct stat st {};
    // Inspecting a directory needs no read permission on it, so this can succeed where opendir
    // failed. If it fails too, the message simply leaves out owner and mode.
    if (stat(u.path.c_str(), &st) == 0) {
        char mode[8];
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type. That is at most four octal digits, so the buffer suffices.
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        owner = "; it is uid " + std::to_string(st.st_uid) + "'s, mode " + mode;
    }
    std::fprintf(stderr,
                 "hwcall: cannot list %s: %s%s. Its instances are not shown; one known by name "
                 "can still be called: hwcall <instance> ping\n",
                 u.path.c_str(), errnoName(u.error).c_str(), owner.c_str());
}

void printTable(const std::vector<Row>& rows, bool withChain) {
    // Columns start at the width of their headings and grow to the longest value, so an empty
    // listing still prints an aligned heading.
    size_t wd = std::strlen("DESCRIPTOR"), wi = std::strlen("INSTANCE");
    for (const Row& r : rows) {
        wd = std::max(wd, r.listed.descriptor.size());
        wi = std::max(wi, r.listed.instance.size());
    }
    std::printf("%-*s  %-*s  %7s  %s\n", static_cast<int>(wd), "DESCRIPTOR", static_cast<int>(wi),
                "INSTANCE", "PID", "STATE");
    for (const Row& r : rows) {
        // A pid that is zero or negative is shown as a dash; the JSON form prints the number as it
        // is.
        const std::string pid = r.listed.entry.pid > 0 ? std::to_string(r.listed.entry.pid) : "-";
        std::printf("%-*s  %-*s  %7s  %s\n", static_cast<int>(wd), r.listed.descriptor.c_str(),
                    static_cast<int>(wi), r.listed.instance.c_str(), pid.c_str(),
                    hwhost::endpointStateName(r.listed.probe.state));
        // Only live rows had their chain fetched, so others have nothing to add.
        if (!withChain || r.listed.probe.state != hwhost::EndpointState::kLive) continue;
        if (!r.chainError.empty()) std::printf("    chain: %s\n", r.chainError.c_str());
        for (const ChainLink& link : r.chain)
            std::printf("    %s  %s\n", link.hash.c_str(), link.name.c_str());
    }
}

void printJson(const std::vector<Row>& rows, bool withChain) {
    std::printf("[");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        // The object is left open here so that chain members can follow; the brace is closed at
        // the end of the loop body. The separator is printed before each row but the first, which
        // avoids a trailing comma.
        std::printf(
            "%s\n  {\"descriptor\": %s, \"instance\": %s, \"pid\": %d, \"state\": %s, "
            "\"endpoint\": %s",
            i == 0 ? "" : ",", jsonString(r.listed.descriptor).c_str(),
            jsonString(r.listed.instance).c_str(), static_cast<int>(r.listed.entry.pid),
            jsonString(hwhost::endpointStateName(r.listed.probe.state)).c_str(),
            jsonString(r.listed.entry.endpoint.path).c_str());
        if (withChain && r.listed.probe.state == hwhost::EndpointState::kLive) {
            // Readers get either chainError or chain for a live instance, so an empty chain array
            // is not mistaken for a failed call.
            if (!r.chainError.empty()) {
                std::printf(", \"chainError\": %s", jsonString(r.chainError).c_str());
            } else {
                std::printf(", \"chain\": [");
                for (size_t j = 0; j < r.chain.size(); ++j) {
                    std::printf("%s{\"name\": %s, \"hash\": %s}", j == 0 ? "" : ", ",
                                jsonString(r.chain[j].name).c_str(),
                                jsonString(r.chain[j].hash).c_str());
                }
                std::printf("]");
            }
        }
        std::printf("}");
    }
    // No rows gives "[]" on one line; otherwise the bracket goes on a line of its own.
    std::printf("%s]\n", rows.empty() ? "" : "\n");
}

}  // namespace

void printListUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: hwcall list [--all] [--chain] [--json]\n"
        "  every registered instance: descriptor, instance, serving pid, state\n"
        "  (live; refused: its service does not admit this user; no answer: busy)\n"
        "  A directory of the registry that this user cannot read (a registry shared with it\n"
        "  lets it call instances by name, not list them) is named, and the exit status is 1.\n"
        "  --all    also entries left by services that died without a clean shutdown, marked dead\n"
        "  --chain  each live instance's interface chain with its hashes\n"
        "  --json   one JSON array of objects instead of the table\n");
}

// Expects argv to begin with the first option, not the command name. Arguments are handled in
// order, so "--help" before an unknown option succeeds, while the reverse order is a usage error.
int listCommand(int argc, char** argv) {
    bool all = false, chain = false, json = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all") {
            all = true;
        } else if (arg == "--chain") {
            chain = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            printListUsage(stdout);
            return kExitOk;
        } else {
            std::fprintf(stderr, "hwcall: list: unknown option \"%s\"\n", arg.c_str());
            printListUsage(stderr);
            return kExitUsage;
        }
    }
    const std::string dir = hwhost::usableRuntimeDir();  // says why on stderr when refused
    if (dir.empty()) {
        std::fprintf(stderr, "hwcall: no registry to list\n");
        return kExitFailed;
    }
    const std::vector<UnreadableDir> unreadable = unreadableDirs(dir);
    std::vector<Row> rows;
    // The returned list lives until the loop ends, so its elements can be moved into the rows
    // instead of copied.
    for (hwhost::ListedInstance& listed : hwhost::listInstances(dir, all))
        rows.push_back(Row{std::move(listed), {}, {}});
    if (chain) {
        for (Row& r : rows) {
            // Fetching makes calls into the service, so dead, refused and busy instances are left
            // out.
            if (r.listed.probe.state == hwhost::EndpointState::kLive) fetchChain(dir, &r);
        }
    }
    if (json) {
        printJson(rows, chain);
    } else {
        printTable(rows, chain);
    }
    for (const UnreadableDir& u : unreadable) reportUnreadable(u);
    // Dead instances or failed chain calls do not affect the status; only directories that could
    // not be read do.
    return unreadable.empty() ? kExitOk : kExitFailed;
}

}  // namespace hwcall
