// What the kit's GoogleTest side offers the binaries that run it: case tests and the summary.
#pragma once

#include <camres/testkit/Testkit.h>

#include <string>
#include <vector>

namespace camres_testkit {

// One test per case, "CamresKitCases.<case name>", registered before the tests run.
void registerCaseTests(const std::vector<Case>& cases);
// Adds the one-screen summary (every check: passed, failed or not run; the latency per method)
// printed when the tests end.
void installSummary();

}  // namespace camres_testkit
