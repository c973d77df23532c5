// hwcall prune: clears the entries and sockets that killed service processes left behind.
#include <hwhost/RegistryPrune.h>
#include <hwhost/RuntimeDir.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ToolSupport.h"

namespace hwcall {

// Refuses arguments, finds the runtime directory and prints each removal as pruneRegistry reports
// it through a callback. Anything but a lone help flag ends with the usage code, and an empty
// directory path with the failure code. A run that removes nothing still succeeds.
void printPruneUsage(FILE* to) {
    std::fprintf(to,
                 "usage: hwcall prune\n"
                 "Removes from the registry of HWBINDER_RUNTIME_DIR the entries and endpoint sockets of\n"
                 "processes that are provably gone, never a live one's; prints one line per removal.\n");
}

int pruneCommand(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            printPruneUsage(stdout);
            return kExitOk;
        }
        std::fprintf(stderr, "hwcall: prune takes no arguments, not \"%s\"\n", args[0].c_str());
        printPruneUsage(stderr);
        return kExitUsage;
    }
    const std::string dir = hwhost::usableRuntimeDir();  // says why on stderr when refused
    if (dir.empty()) {
        std::fprintf(stderr, "hwcall: no registry to prune\n");
        return kExitFailed;
    }
    hwhost::pruneRegistry(dir, [](const std::string& what) {
        std::printf("removed %s\n", what.c_str());
        // Flushed at each removal, so lines already printed reach a pipe or file even if the run
        // ends early.
        std::fflush(stdout);
    });
    return kExitOk;
}

}  // namespace hwcall
