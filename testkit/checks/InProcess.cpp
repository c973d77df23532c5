// Compiled into a team's test binary by camres_add_testkit: the kit's checks run on the team's
// factory, beside the team's own tests. CAMRES_TESTKIT_CASES names a case file to run as well.
#include <cstdio>
#include <cstdlib>

#include "KitChecks.h"

namespace {

const bool gKitReady = [] {
    camres_testkit::setImplementationFactory(&camresTestkitMakeImplementation);
    std::string why;
    if (!camres_testkit::applyEnvironment(&why)) {
        std::fprintf(stderr, "camres-testkit: %s\n", why.c_str());
        std::exit(2);
    }
    if (const char* cases = std::getenv("CAMRES_TESTKIT_CASES"); cases != nullptr && *cases != '\0') {
        std::vector<camres_testkit::Case> loaded;
        if (!camres_testkit::loadCases(cases, &loaded, &why)) {
            std::fprintf(stderr, "camres-testkit: %s\n", why.c_str());
            std::exit(2);
        }
        camres_testkit::registerCaseTests(loaded);
    }
    camres_testkit::installSummary();
    return true;
}();

}  // namespace
