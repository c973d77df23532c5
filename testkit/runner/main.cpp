// camres-testkit: runs the kit's checks against an implementation reached by instance name, by
// a command that starts it, or by a passthrough library directory.
#include <gtest/gtest.h>
#include <hidl/ServiceManagement.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../checks/KitChecks.h"
#include "../src/Subjects.h"

namespace {

int usage(bool asked) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: camres-testkit [--instance <name>] [--start '<command line>' | --passthrough <dir>]\n"
                 "                      [--cases <file>] [--call-timeout-ms <ms>] [GoogleTest flags]\n"
                 "Checks an implementation of IHwCameraResourceService against the interface's contract.\n"
                 "  --instance <name>       the instance to test (default \"default\"); alone: a service\n"
                 "                          already running in the runtime directory in force\n"
                 "  --start '<command>'     runs the command through /bin/sh -c in a process group of its\n"
                 "                          own with a private runtime directory, waits for the instance,\n"
                 "                          and kills the group at the end (the death checks need this)\n"
                 "  --passthrough <dir>     loads vendor.velto.hardware.camera.camResource@1.0-impl.so from\n"
                 "                          <dir> into this process through the passthrough wrapper\n"
                 "  --cases <file>          a case file of the team's own requests and answers\n"
                 "  --call-timeout-ms <ms>  the bound on each call (default 5000, or\n"
                 "                          CAMRES_TESTKIT_CALL_TIMEOUT_MS)\n"
                 "Exit status: 0 when every check passed, 1 when one failed, 2 for bad arguments.\n");
    // Asked-for help goes to stdout with status 0; after a bad argument the same text goes to
    // stderr with status 2.
    return asked ? 0 : 2;
}

// Ends the process once a subject may exist. _exit runs no destructors or exit handlers and
// flushes no stdio buffers, so started services must be stopped and both streams flushed here
// first, or a service could outlive the run and the summary could be cut off.
int finish(int code) {
    camres_testkit::stopStartedServices();
    std::fflush(stdout);
    std::fflush(stderr);
    // A call abandoned at its deadline may still hold a thread inside the implementation: end
    // without running destructors that could meet it.
    _exit(code);
}

}  // namespace

// Settles all arguments and the case file before making a subject, so those failures can simply
// return 2 with nothing to stop. InitGoogleTest runs first because it removes its own flags from
// argv; whatever is left must be one of the options below.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string instance = "default", start, passthrough, cases;
    std::string why;
    // Applied before the arguments are read, so that --call-timeout-ms, which writes the same
    // option, overrides the environment.
    if (!camres_testkit::applyEnvironment(&why)) {
        std::fprintf(stderr, "camres-testkit: %s\n", why.c_str());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and advances i past it, so the loop does not
        // read the value as an option. A missing or empty value is refused, which lets the code
        // below treat an empty string as "not given".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "camres-testkit: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "--help" || a == "-h") return usage(true);
        if (a == "--instance") {
            if (!value(&instance)) return usage(false);
        } else if (a == "--start") {
            if (!value(&start)) return usage(false);
        } else if (a == "--passthrough") {
            if (!value(&passthrough)) return usage(false);
        } else if (a == "--cases") {
            if (!value(&cases)) return usage(false);
        } else if (a == "--call-timeout-ms") {
            std::string ms;
            int64_t v = 0;
            if (!value(&ms)) return usage(false);
            if (!camres_testkit::parseMilliseconds(ms.c_str(), &v)) {
                std::fprintf(stderr, "camres-testkit: --call-timeout-ms \"%s\" is not a whole number from 1 to 3600000\n",
                             ms.c_str());
                return 2;
            }
            camres_testkit::options().callTimeout = std::chrono::milliseconds(v);
        } else {
            std::fprintf(stderr, "camres-testkit: unknown argument \"%s\"\n", a.c_str());
            return usage(false);
        }
    }
    // --instance is left out of this check because it combines with either: it names the instance
    // that the started command or the loaded library has to provide.
    if (!start.empty() && !passthrough.empty()) {
        std::fprintf(stderr, "camres-testkit: give --start or --passthrough, not both\n");
        return 2;
    }
    if (!::android::hardware::details::isValidInstanceName(instance)) {
        std::fprintf(stderr, "camres-testkit: bad instance name \"%s\"\n", instance.c_str());
        return 2;
    }
    // The case file is refused whole before anything runs.
    if (!cases.empty()) {
        std::vector<camres_testkit::Case> loaded;
        if (!camres_testkit::loadCases(cases, &loaded, &why)) {
            std::fprintf(stderr, "camres-testkit: %s\n", why.c_str());
            return 2;
        }
        camres_testkit::registerCaseTests(loaded);
    }

    std::unique_ptr<camres_testkit::Subject> subject;
    if (!start.empty()) {
        subject = camres_testkit::makeStartedSubject(start, instance, &why);
    } else if (!passthrough.empty()) {
        subject = camres_testkit::makePassthroughSubject(passthrough, instance, &why);
    } else {
        subject = camres_testkit::makeInstanceSubject(instance);
        // This maker has no error parameter, so the reason is fetched now in case service() turns
        // out null below.
        why = subject->problem();
    }
    // A maker can fail by returning no subject, or the subject can have no service; both end here.
    // It leaves through finish rather than return because the --start command may already be
    // running.
    if (subject == nullptr || subject->service() == nullptr) {
        std::fprintf(stderr, "camres-testkit: %s\n", why.c_str());
        return finish(1);
    }
    // Must come before RUN_ALL_TESTS: the checks get their subject from subject(), which would
    // otherwise turn to the in-process factory.
    camres_testkit::setSubject(std::move(subject));
    camres_testkit::installSummary();
    const int failed = RUN_ALL_TESTS();
    // A hung subject gives status 1 even when no test is marked failed, since the checks after the
    // hang could not make their calls. The condition groups as (failed or hung) ? 1 : 0.
    return finish(failed != 0 || camres_testkit::subjectHung() ? 1 : 0);
}
