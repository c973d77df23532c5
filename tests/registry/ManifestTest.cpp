// The host manifest's text: what it declares, and every malformed line refusing the whole file.
#include <fstream>

#include <hwhost/Manifest.h>

#include <hwhost/Log.h>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using hwhost::DeclaredTransport;
using hwhost::parseManifest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A single input gathers the layouts the parser has to accept: a comment line, an empty line,
// leading spaces, a tab between fields, a comment after the fields and a last line without its
// newline.
TEST(ManifestParse, DeclaresEachLineWithCommentsAndBlankLinesIgnored) {
    const hwhost::ParsedManifest m = parseManifest(
        "# the camera services\n"
        "\n"
        "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService/default hwbinder\n"
        "  vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService/pt\tpassthrough  # local\n"
        "a_b.c2@10.0::I_x/inst-1.2 hwbinder");  // no newline at the end
    EXPECT_TRUE(m.problems.empty());
    const std::string d = "vendor.velto.hardware.camera.camResource@1.0::IHwCameraResourceService";
    EXPECT_THAT(m.declared, ElementsAre(Pair(Pair("a_b.c2@10.0::I_x", "inst-1.2"), DeclaredTransport::kHwbinder),
                                        Pair(Pair(d, "default"), DeclaredTransport::kHwbinder),
                                        Pair(Pair(d, "pt"), DeclaredTransport::kPassthrough)));
}

TEST(ManifestParse, ABadLineIsReportedWithItsNumberAndTheFileDeclaresNothing) {
    const std::string good = "pkg@1.0::IFoo/default hwbinder\n";
    struct Case {
        const char* line;
        const char* complaint;
    };
    // The cases run by kind: transport words (matched by case), repeats with a different or the
    // same transport, too few or too many fields, then malformed names. Among the versions, "1"
    // lacks its minor part and "1.01" has a leading zero.
    for (const Case& c : {
             Case{"pkg@1.0::IFoo/other binder", "line 2: unknown transport \"binder\""},
             Case{"pkg@1.0::IFoo/other HWBINDER", "unknown transport"},
             Case{"pkg@1.0::IFoo/default passthrough", "line 2: pkg@1.0::IFoo/default is declared twice"},
             Case{"pkg@1.0::IFoo/default hwbinder", "declared twice"},
             Case{"pkg@1.0::IFoo/other", "line 2: expected"},
             Case{"pkg@1.0::IFoo/other hwbinder extra", "found 3 fields"},
             Case{"pkg@1.0::IFoo hwbinder", "is not <package>"},
             Case{"pkg@1.0::IFoo/ hwbinder", "is not <package>"},
             Case{"pkg@1.0::IFoo/.. hwbinder", "is not <package>"},
             Case{"pkg@1::IFoo/x hwbinder", "is not <package>"},
             Case{"pkg@1.01::IFoo/x hwbinder", "is not <package>"},
             Case{"pkg@1.0:IFoo/x hwbinder", "is not <package>"},
             Case{"pkg.@1.0::IFoo/x hwbinder", "is not <package>"},
             Case{"1pkg@1.0::IFoo/x hwbinder", "is not <package>"},
             Case{"pkg@1.0::I-Foo/x hwbinder", "is not <package>"},
             Case{"pkg@1.0::IFoo/a/b hwbinder", "is not <package>"},
         }) {
        SCOPED_TRACE(c.line);
        const hwhost::ParsedManifest m = parseManifest(good + c.line + "\n# trailing\n");
        // Must be an ASSERT, since the next line indexes the first problem. Exactly one also means
        // that a bad line is not reported twice.
        ASSERT_EQ(m.problems.size(), 1u);
        EXPECT_THAT(m.problems[0], HasSubstr(c.complaint));
        EXPECT_TRUE(m.declared.empty());
    }
}

class ManifestFileTest : public RegistryTest {};

TEST_F(ManifestFileTest, IsReadAgainWhenItChangesAndAnUnreadableOneDeclaresNothing) {
    // Nothing exists at this path yet, so the first lookups meet a missing file.
    const std::string path = base + "/manifest";
    changeSettings([&](hwhost::Settings& s) { s.manifestPath = path; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), std::nullopt);
    // The second lookup is there to show that the same failure is not logged again.
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), std::nullopt);
    // The comma operator flushes the log before the capture ends; otherwise pending lines could be
    // missed.
    const std::string missing = (hwhost::flushLog(), ::testing::internal::GetCapturedStderr());
    EXPECT_THAT(missing, HasSubstr("cannot read manifest " + path + " (HWBINDER_MANIFEST): No such file"));
    // Searches again from one past the first hit, so npos means a single occurrence. The check
    // above has to establish that there is one at all.
    EXPECT_EQ(missing.find("cannot read", missing.find("cannot read") + 1), std::string::npos) << "said twice";

    // The temporary stream closes at the end of this statement, so the text is complete before the
    // lookup. The settings stay untouched: the lookup itself has to notice the file.
    std::ofstream(path) << "pkg@1.0::IFoo/default passthrough\n";
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), DeclaredTransport::kPassthrough);
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "other"), std::nullopt);

    // Replaced by a file with a bad line: the old declarations do not linger.
    std::ofstream(path + ".new") << "pkg@1.0::IFoo/default passthrough\npkg@1.0::IFoo/other sideways\n";
    // Renaming swaps the finished file in as one step, so no lookup can meet a half-written
    // manifest.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    ::testing::internal::CaptureStderr();
    // This instance's own line is still valid and unchanged; only its neighbour is bad.
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), std::nullopt);
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), std::nullopt);
    const std::string bad = (hwhost::flushLog(), ::testing::internal::GetCapturedStderr());
    EXPECT_THAT(bad, HasSubstr(path + " (HWBINDER_MANIFEST): line 2: unknown transport \"sideways\""));
    EXPECT_THAT(bad, HasSubstr("ignored as a whole"));
    EXPECT_EQ(bad.find("line 2", bad.find("line 2") + 1), std::string::npos) << "said twice";

    // A FIFO in its place is refused, never waited on.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hwhost::declaredTransport("pkg@1.0::IFoo", "default"), std::nullopt);
    EXPECT_THAT((hwhost::flushLog(), ::testing::internal::GetCapturedStderr()), HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace registry_test
