// A team's own semantic cases, one test each.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include "KitChecks.h"

namespace camres_testkit {
namespace {

class CaseTest : public ::testing::Test {
  public:
    explicit CaseTest(Case c) : mCase(std::move(c)) {}
    void TestBody() override {
        if (subjectHung())
            GTEST_SKIP() << "not run: an earlier call (" << hungCall() << ") passed the call deadline";
        runCheck([this] {
            std::vector<std::string> failures;
            runCase(mCase, &failures);
            for (const std::string& f : failures) ADD_FAILURE() << f;
        });
    }

  private:
    Case mCase;
};

// A test name GoogleTest accepts and a filter can name: letters, digits and '_' only.
std::string testName(const std::string& caseName) {
    std::string n;
    for (char c : caseName) n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return n;
}

}  // namespace

void registerCaseTests(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ::testing::RegisterTest("CamresKitCases", testName(c.name).c_str(), nullptr, c.method.c_str(), __FILE__,
                                static_cast<int>(c.line), [c]() -> ::testing::Test* { return new CaseTest(c); });
    }
}

}  // namespace camres_testkit
