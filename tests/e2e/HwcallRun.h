// Runs the hwcall tool in a test's runtime directory and takes what it printed, for the tests
// of the tool.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ProcFiles.h"

namespace camres_test {

struct ToolRun {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs hwcall with `args` in the test's runtime directory; our paths hold no shell specials.
// Its standard error goes to a file beside the runtime directory.
// `env` holds further NAME=value words for its environment.
inline ToolRun runHwcall(const std::string& runtimeDir, const std::string& args, const std::string& env = "") {
    const std::string errFile = runtimeDir + ".hwcall-stderr";
    const std::string command = "HWBINDER_RUNTIME_DIR=" + runtimeDir + " " + env + " " + CAMRES_HWCALL + " " +
                                args + " 2>" + errFile;
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) run.out.append(buf, n);
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readFile(errFile);
    unlink(errFile.c_str());
    return run;
}

}  // namespace camres_test
