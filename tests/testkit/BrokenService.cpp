// Serves one of the broken implementations (or the reference one, kind "reference") as an
// instance, until it is killed: the kit's across-process checks are run against it.
#include <hidl/HidlTransportSupport.h>

#include <cstdio>
#include <cstring>

#include "BrokenImplementations.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <kind> <instance>\n", argv[0]);
        return 2;
    }
    const bool reference = std::strcmp(argv[1], "reference") == 0;
    const auto impl = camres_testkit_test::makeImplementation(reference ? "" : argv[1]);
    if (impl == nullptr) {
        std::fprintf(stderr, "%s: no implementation \"%s\"\n", argv[0], argv[1]);
        return 2;
    }
    ::android::hardware::configureRpcThreadpool(4, true);
    if (impl->registerAsService(argv[2]) != ::android::OK) {
        std::fprintf(stderr, "%s: cannot register \"%s\"\n", argv[0], argv[2]);
        return 1;
    }
    ::android::hardware::joinRpcThreadpool();
    return 0;
}
