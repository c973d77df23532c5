// What the kit's GoogleTest side offers the binaries that run it: case tests and the summary.
#pragma once

#include <camres/testkit/Testkit.h>

#include <functional>
#include <string>
#include <vector>

namespace camres_testkit {

// Runs a check's body on a thread of its own and waits for it, failing the check and leaving
// that thread behind when one of its calls passes the call deadline.
void runCheck(const std::function<void()>& body);

// A check: a GoogleTest test whose body runs through runCheck.
#define CAMRES_KIT_CHECK(suite, name)                                    \
    static void suite##_##name##_Body();                                 \
    TEST(suite, name) { ::camres_testkit::runCheck(&suite##_##name##_Body); } \
    static void suite##_##name##_Body()

// One test per case, "CamresKitCases.<case name>", registered before the tests run.
void registerCaseTests(const std::vector<Case>& cases);
// Adds the one-screen summary (every check: passed, failed or not run; the latency per method)
// printed when the tests end.
void installSummary();

}  // namespace camres_testkit
