// hwcall for any implementation: records' plain bytes given raw, notifySyspropsChanged, and
// the properties commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <cutils/properties.h>

#include "E2eFixture.h"
#include "HwcallRun.h"
#include "ExampleRecordLayout.h"
#include "ProcFiles.h"

namespace {

using camres_test::E2eTest;
using camres_test::readFile;
using ::testing::HasSubstr;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

using ToolResult = camres_test::ToolRun;

// `args` becomes part of a shell command line, so a test has to quote whatever the shell would
// split or drop, such as the empty value written '' in the property steps.
ToolResult hwcall(const std::string& runtimeDir, const std::string& args) {
    return camres_test::runHwcall(runtimeDir, args);
}

// Two lowercase digits for each byte, in memory order, so n bytes give 2n characters: the bytes
// 0x0a 0xff become "0aff".
std::string hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Room for two digits and the terminating NUL that snprintf writes.
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the tool is started on it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Byte i is (7i + 3) mod 256. As 7 is odd, no value repeats within 256 bytes, so a moved or
// swapped byte shows up in a comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

// Runs one conversion three ways: packed by the tool from its options, given as hex, and given as
// a file. The first result is the standard for the other two, so the test needs no expected pixels
// of its own.
TEST_F(E2eTest, HwcallRawPlainBytesReachTheServiceAsTheLayoutOptionsWouldPackThem) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string dir = mRuntime.base();
    camres_example::CopybitRequest request;
    // This request has to say the same as the options of the packed run below. Turning by 90
    // degrees swaps the sides, so 4x2 becomes 2x4.
    request.source = {camres_example::kFormatRgba8888, 4, 2, 0, 0};
    request.destination = {camres_example::kFormatRgba8888, 2, 4, 0, 0};
    request.rotation = 90;
    HwCopybitParam param{};
    camres_example::pack(request, &param);
    // The tool takes both plain regions as one run of bytes, `data` first and then `data2`.
    // Together they are 40 bytes, hence the 80 digits asserted next; a change of the record's size
    // stops the test here.
    const std::string plain = hex(param.data, sizeof(param.data)) + hex(param.data2, sizeof(param.data2));
    ASSERT_EQ(plain.size(), 80u);

    const std::string source = dir + "/source.rgba";
    writeFile(source, pattern(4 * 2 * 4));
    const ToolResult packed =
        hwcall(mRuntime.dir(), mInstance + " copybit " + source + " " + dir + "/packed.rgba --from=rgba:4x2 --to=rgba:2x4 --rotate=90");
    ASSERT_EQ(packed.exitStatus, 0) << packed.err;

    // Raw: both files are shared as they are, so the destination is sized beforehand.
    const std::string raw = dir + "/raw.rgba";
    // The filler 0xee does not occur in the source, whose 32 bytes run from 3 up to 31 * 7 + 3 =
    // 220. Untouched filler therefore cannot pass for copied pixels.
    writeFile(raw, std::string(2 * 4 * 4, '\xee'));
    const ToolResult viaHex = hwcall(mRuntime.dir(), mInstance + " copybit " + source + " " + raw + " --plain-hex=" + plain);
    ASSERT_EQ(viaHex.exitStatus, 0) << viaHex.err;
    EXPECT_EQ(viaHex.out, packed.out);
    EXPECT_EQ(readFile(raw), readFile(dir + "/packed.rgba"));
    EXPECT_NE(readFile(raw), std::string(2 * 4 * 4, '\xee'));  // the service wrote it

    // The same bytes from a file, into a fresh destination.
    writeFile(dir + "/plain.bin", std::string(reinterpret_cast<const char*>(param.data), sizeof(param.data)) +
                                      std::string(reinterpret_cast<const char*>(param.data2), sizeof(param.data2)));
    // Put back the filler: the hex run left the right picture here, and the comparison below would
    // then hold even if this run wrote nothing.
    writeFile(raw, std::string(2 * 4 * 4, '\xee'));
    const ToolResult viaFile =
        hwcall(mRuntime.dir(), mInstance + " copybit " + source + " " + raw + " --plain-file=" + dir + "/plain.bin");
    ASSERT_EQ(viaFile.exitStatus, 0) << viaFile.err;
    EXPECT_EQ(readFile(raw), readFile(dir + "/packed.rgba"));

    // jpegencode: 24 bytes; zeros are a geometry the reference service refuses, by its result.
    const ToolResult zeros = hwcall(mRuntime.dir(), mInstance + " jpegencode " + source + " " + raw + " --plain-hex=" +
                                                 std::string(48, '0'));
    // The service did answer, so the tool exits with 0 and the refusal shows only in the printed
    // result.
    EXPECT_EQ(zeros.exitStatus, 0) << zeros.err;
    EXPECT_THAT(zeros.out, ::testing::MatchesRegex("size 0 result -[0-9]+\n"));
}

// Status 2 stands for a command line the tool does not accept, status 1 for a destination file
// that cannot be opened. Each row also checks the message, since several mistakes share a status.
TEST_F(E2eTest, HwcallRefusesRawPlainBytesOfTheWrongSizeOrMixedWithLayoutOptions) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string dir = mRuntime.base();
    writeFile(dir + "/a", "a");
    writeFile(dir + "/b", "b");
    // One byte too few for copybit's 40, and below one too many for jpegencode's 24: the nearest
    // wrong size on either side.
    writeFile(dir + "/short.bin", std::string(39, '\0'));
    writeFile(dir + "/long.bin", std::string(25, '\0'));
    const std::string files = " " + dir + "/a " + dir + "/b ";
    // In the "zz" row, 78 zeros and two letters make up the full 80 characters, so the length is
    // right and only the check of the digits can refuse it.
    const struct {
        std::string args;
        int exitStatus;
        std::string message;
    } cases[] = {
        {"copybit" + files + "--plain-hex=" + std::string(78, '0'), 2, "needs 80 hex digits (40 bytes"},
        {"jpegencode" + files + "--plain-hex=" + std::string(50, '0'), 2, "needs 48 hex digits (24 bytes"},
        {"copybit" + files + "--plain-hex=" + std::string(78, '0') + "zz", 2, "\"zz\" at digit 78 is not hex"},
        {"copybit" + files + "--plain-file=" + dir + "/short.bin", 2, "holds 39 bytes; the record's plain regions are 40"},
        {"jpegencode" + files + "--plain-file=" + dir + "/long.bin", 2, "holds more than 24 bytes"},
        {"copybit" + files + "--plain-hex=" + std::string(80, '0') + " --rotate=90", 2, "it goes alone"},
        {"copybit " + dir + "/a " + dir + "/missing --plain-hex=" + std::string(80, '0'), 1,
         "cannot open " + dir + "/missing for reading and writing: ENOENT"},
        {"copybit " + dir + "/a " + dir + " --plain-hex=" + std::string(80, '0'), 1, "cannot open " + dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolResult run = hwcall(mRuntime.dir(), mInstance + " " + c.args);
        EXPECT_EQ(run.exitStatus, c.exitStatus);
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST_F(E2eTest, HwcallNotifiesSyspropsChangedAndReachesAnInstanceNamedLikeACommand) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const ToolResult notified = hwcall(mRuntime.dir(), mInstance + " notifySyspropsChanged");
    EXPECT_EQ(notified.exitStatus, 0) << notified.err;
    EXPECT_EQ(notified.out, "notified\n");

    // An instance called "prop": the first word is the command, --instance reaches it.
    camres_test::ServiceProcess named(mRuntime.dir(), "prop", 2, {});
    // The instance has to be reachable first; otherwise the failure below could come from a
    // missing service and not from how the words are read.
    ASSERT_NE(IHwCameraResourceService::getService("prop", false), nullptr);
    const ToolResult asCommand = hwcall(mRuntime.dir(), "prop ping");
    // The command wins even though an instance of that name is running, and "ping" is then read as
    // a subcommand of prop.
    EXPECT_EQ(asCommand.exitStatus, 2);
    EXPECT_THAT(asCommand.err, HasSubstr("\"ping\" is not get, set or list"));
    const ToolResult viaOption = hwcall(mRuntime.dir(), "--instance prop ping");
    EXPECT_EQ(viaOption.exitStatus, 0) << viaOption.err;
    EXPECT_EQ(viaOption.out, "alive\n");
    EXPECT_EQ(hwcall(mRuntime.dir(), "--instance prop").exitStatus, 2);
}

// No service is started, as the property commands need only a runtime directory.
TEST(HwcallPropTest, GetSetAndListThePropertiesWithTheirExitStatus) {
    camres_test::TempRuntimeDir runtime;
    const std::string dir = runtime.dir();
    // The steps run in order on one set of properties, so each depends on those before it. The
    // same get with a fallback prints "fallback" while the key is unset and "fast" once it is set.
    // The refused keys and values are one byte over their limits (32 against 31, 92 against 91),
    // and the last list shows that they stored nothing.
    const struct {
        std::string args;
        int exitStatus;
        std::string out;
        std::string err;  // a part of stderr
    } steps[] = {
        {"prop get camres.mode", 1, "", "prop camres.mode is not set"},
        {"prop get camres.mode fallback", 0, "fallback\n", ""},
        {"prop list", 0, "", ""},
        {"prop set camres.mode fast", 0, "", ""},
        {"prop set camres.alpha 1", 0, "", ""},
        {"prop get camres.mode fallback", 0, "fast\n", ""},
        {"prop list", 0, "camres.alpha=1\ncamres.mode=fast\n", ""},
        {"prop set camres.mode ''", 0, "", ""},  // removes it
        {"prop get camres.mode", 1, "", "not set"},
        {"prop set bad/key x", 1, "", "cannot set bad/key: the key holds other than letters"},
        {"prop set " + std::string(32, 'k') + " x", 1, "", "the key must be 1 to 31 bytes"},
        {"prop set camres.long " + std::string(92, 'v'), 1, "", "the value is 92 bytes; at most 91"},
        {"prop set camres.mode", 2, "", "prop set takes a key and a value, not 1 words"},
        {"prop frob", 2, "", "\"frob\" is not get, set or list"},
        {"prop list", 0, "camres.alpha=1\n", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args);
        const ToolResult run = hwcall(dir, s.args);
        EXPECT_EQ(run.exitStatus, s.exitStatus) << run.err;
        // Standard output is compared whole because scripts may read it; of standard error only a
        // fragment has to match.
        EXPECT_EQ(run.out, s.out);
        EXPECT_THAT(run.err, HasSubstr(s.err));
    }
    const ToolResult help = hwcall(dir, "help prop");
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: hwcall prop get <key> [<default>]"));
    // What the tool set is what device code in another process reads.
    EXPECT_EQ(property_get_int32("camres.alpha", -1), 1);
}

}  // namespace
