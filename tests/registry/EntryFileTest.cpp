// Entry files: the strict text form, names as path components, atomic replacement, listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <hidl/ServiceManagement.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>

#include "RegistryTestSupport.h"

namespace registry_test {
namespace {

using hwhost::parseEntry;
using hwhost::RegistryEntry;

// Builds the entry the tests here start from. Path, incarnation and pid agree with each other: the
// socket name 1234-00000000deadbeef holds the pid and the incarnation as 16 hex digits. Two
// samples differ in objectId alone, so a test that needs to tell owners apart passes different ids
// or changes further fields itself.
RegistryEntry sampleEntry(uint64_t objectId = 42) {
    RegistryEntry e;
    e.endpoint.path = "/run/user/1000/hwbinder/ep/1234-00000000deadbeef";
    e.endpoint.incarnation = 0xdeadbeef;
    e.objectId = objectId;
    e.pid = 1234;
    return e;
}

// Compares the four fields that sampleEntry fills in. A field added to RegistryEntry has to be
// added here too, or the round-trip and replacement tests would pass without checking it.
bool sameEntry(const RegistryEntry& a, const RegistryEntry& b) {
    return a.endpoint.path == b.endpoint.path && a.endpoint.incarnation == b.endpoint.incarnation &&
           a.objectId == b.objectId && a.pid == b.pid;
}

// Plants raw text without going through formatEntry or writeEntry, so a test can put down files
// that those would not produce. The temporary stream is closed at the end of the statement, so the
// text has been handed to the file by the time this returns.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Pins the written text byte for byte as well as the round trip. A change made to the formatter
// and the parser together would still round-trip, yet could no longer read files already on disk.
TEST(EntryFormat, RoundTripsThroughItsExactText) {
    const std::string text = hwhost::formatEntry(sampleEntry());
    EXPECT_EQ(text,
              "hwbinder-entry 2\n"
              "endpoint /run/user/1000/hwbinder/ep/1234-00000000deadbeef\n"
              "incarnation 00000000deadbeef\n"
              "pid 1234\n"
              "object 42\n");
    auto parsed = parseEntry(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(sameEntry(*parsed, sampleEntry()));

    // The top of each numeric range: 2^64 - 1 for the object and the incarnation, and 4194304 for
    // the pid. One more is refused in AnyDeviationIsNoEntry, where 18446744073709551616 and
    // 4194305 are both bad.
    RegistryEntry extremes = sampleEntry(UINT64_MAX);
    extremes.endpoint.incarnation = UINT64_MAX;
    extremes.pid = 4194304;
    parsed = parseEntry(hwhost::formatEntry(extremes));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(sameEntry(*parsed, extremes));
}

// Version 1 has no pid line, so the parser takes the number before the dash in the last path
// component: /r/ep/77-00000000deadbeef gives 77.
TEST(EntryFormat, FirstVersionEntriesStillReadWithThePidOfTheirEndpointName) {
    const std::string v1 = "hwbinder-entry 1\nendpoint /r/ep/77-00000000deadbeef\nincarnation 00000000deadbeef\nobject 3\n";
    auto parsed = parseEntry(v1);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->pid, 77);
    EXPECT_EQ(parsed->objectId, 3u);
    // An endpoint name of another form gives no pid, but the entry still reads.
    parsed = parseEntry("hwbinder-entry 1\nendpoint /r/ep/sock\nincarnation 00000000deadbeef\nobject 3\n");
    ASSERT_TRUE(parsed.has_value());
    // Zero stands for an unknown pid here. It can come out of a version 1 entry, but a version 2
    // entry that spells out "pid 0" is refused.
    EXPECT_EQ(parsed->pid, 0);
}

TEST(EntryFormat, AnyDeviationIsNoEntry) {
    // The array keeps the NUL inside the path, and sizeof less one drops just the terminator the
    // compiler adds. Built from a plain char pointer, the string would end at "/r/ep" and the test
    // would check a truncated entry instead of an embedded NUL.
    static const char kWithNul[] = "hwbinder-entry 1\nendpoint /r/ep\0/1\nincarnation 00000000deadbeef\nobject 1\n";
    // Both heads are correct up to the lines a case appends, so a refusal comes from the appended
    // part. They differ only in the version digit, which decides whether a pid line must follow.
    const std::string head = "hwbinder-entry 1\nendpoint /r/ep/1-0\nincarnation 00000000deadbeef\n";
    const std::string head2 = "hwbinder-entry 2\nendpoint /r/ep/1-0\nincarnation 00000000deadbeef\n";
    // Every case must give no entry at all, not a repaired one. The path of a slash and 107
    // letters is 108 bytes, which leaves no room for the terminator in the 108-byte sun_path of a
    // Linux socket address; with 106 letters it is 107 bytes and fits, as the check after the loop
    // shows.
    const std::vector<std::string> bad = {
        "",
        "hwbinder-entry 3\nendpoint /r/ep/1-0\nincarnation 00000000deadbeef\npid 1\nobject 1\n",
        head2 + "object 1\n",                   // version 2 without its pid
        head + "pid 1\nobject 1\n",             // version 1 with one
        head2 + "pid 0\nobject 1\n",
        head2 + "pid 01\nobject 1\n",
        head2 + "pid 4194305\nobject 1\n",      // above the kernel's limit
        head2 + "pid -1\nobject 1\n",
        head2 + "object 1\npid 1\n",            // order
        head + "object 1",                   // no final newline
        head + "object 1\n\n",               // trailing line
        head + "object 1\nextra 2\n",        // unknown line
        head + "object  1\n",                // doubled space
        head + "object 1 \n",                // trailing space
        head + "object 01\n",                // leading zero
        head + "object -1\n",                // sign
        head + "object 18446744073709551616\n",  // 2^64
        head + "object \n",
        head + "object 1\r\n",
        "hwbinder-entry 1\nendpoint /r/ep/1-0\nincarnation 00000000DEADBEEF\nobject 1\n",
        "hwbinder-entry 1\nendpoint /r/ep/1-0\nincarnation deadbeef\nobject 1\n",
        "hwbinder-entry 1\nendpoint /r/ep/1-0\nincarnation 0x000000deadbeef\nobject 1\n",
        "hwbinder-entry 1\nendpoint r/ep/1-0\nincarnation 00000000deadbeef\nobject 1\n",
        "hwbinder-entry 1\nendpoint /r/e p\nincarnation 00000000deadbeef\nobject 1\n",
        "hwbinder-entry 1\nendpoint /" + std::string(107, 'p') + "\nincarnation 00000000deadbeef\nobject 1\n",
        "hwbinder-entry 1\nincarnation 00000000deadbeef\nendpoint /r/ep/1-0\nobject 1\n",  // order
        std::string(kWithNul, sizeof(kWithNul) - 1),
        head + "object 1\n" + std::string(hwhost::kMaxEntryBytes, '#'),
    };
    for (const std::string& text : bad) {
        // PrintToString escapes newlines and the NUL, so a failing case can be recognised in the
        // output.
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(parseEntry(text).has_value());
    }
    // The longest endpoint path that a socket can hold is still an entry.
    EXPECT_TRUE(parseEntry("hwbinder-entry 1\nendpoint /" + std::string(106, 'p') +
                           "\nincarnation 00000000deadbeef\nobject 0\n")
                    .has_value());
}

// Both kinds of name become one file or directory name, hence the limit of 255 bytes and the ban
// on slash, NUL, "." and "..". Spaces, a leading dot and "..." are ordinary names to the file
// system and stay allowed.
TEST(EntryNames, InstanceAndDescriptorNamesAreSinglePathComponents) {
    using android::hardware::details::isValidInstanceName;
    for (const std::string& ok : {std::string("default"), std::string("with space"), std::string("..."),
                                  std::string(".hidden"), std::string(255, 'n')}) {
        EXPECT_TRUE(isValidInstanceName(ok)) << ok;
    }
    // The explicit length 3 keeps the bytes after the NUL; without it the string would be "a",
    // which is a valid name.
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("/"), std::string("a\0b", 3), std::string(256, 'n')}) {
        EXPECT_FALSE(isValidInstanceName(bad)) << ::testing::PrintToString(bad);
        EXPECT_FALSE(hwhost::isValidDescriptorName(bad)) << ::testing::PrintToString(bad);
    }
    EXPECT_TRUE(hwhost::isValidDescriptorName(kPingDescriptor));
    // The registry's own subdirectories cannot be claimed by an interface.
    EXPECT_FALSE(hwhost::isValidDescriptorName("ep"));
    EXPECT_FALSE(hwhost::isValidDescriptorName("tmp"));
}

// One thread swaps two entries under the same name while this one reads without a pause. Each read
// must give exactly one of the two; a mixture, a truncated text or a missing file counts as torn.
TEST_F(RegistryTest, ReplacingAnEntryNeverShowsReadersAPart) {
    ASSERT_TRUE(hwhost::prepareRuntimeDir(dir).ok());
    const RegistryEntry a = sampleEntry(1);
    RegistryEntry b = sampleEntry(2);
    b.endpoint.path = "/a/much/longer/endpoint/path/so/that/a/partial/write/would/show/ep/99-00000000deadbeef";
    // The first write happens before the writer thread starts, so from the first read on there is
    // an entry to find and an empty result is a real failure.
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "default", a, false), android::OK);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i) {
            // Even rounds write b and odd rounds write a, so the last round, 399, leaves a on
            // disk, which the final check relies on. A failed write ends the loop early but still
            // sets done, so the reader cannot spin forever.
            if (hwhost::writeEntry(dir, kPingDescriptor, "default", i % 2 ? a : b, false) != android::OK) break;
        }
        done = true;
    });
    size_t reads = 0, torn = 0;
    while (!done) {
        auto e = hwhost::readEntry(dir, kPingDescriptor, "default");
        ++reads;
        if (!e || !(sameEntry(*e, a) || sameEntry(*e, b))) ++torn;
    }
    writer.join();
    // Guards against passing without having read anything.
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, 0u);
    auto last = hwhost::readEntry(dir, kPingDescriptor, "default");
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(sameEntry(*last, a));
    // Nothing is left staged.
    EXPECT_EQ(rmdir((dir + "/tmp").c_str()), 0);
}

// Fills one descriptor directory with things that are not entries next to a single good one, then
// checks that reading, lookup and listing agree on which is which.
TEST_F(RegistryTest, OnlyRegularFilesThatParseAreEntries) {
    ASSERT_TRUE(hwhost::prepareRuntimeDir(dir).ok());
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "real", sampleEntry(), false), android::OK);
    const std::string d = dir + "/" + kPingDescriptor;
    // A FIFO must not block the reader; a symlink must not lead it elsewhere.
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    // The link points at a valid entry, so a reader that followed it would succeed and fail this
    // test.
    ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
    writeFile(d + "/garbage", "not an entry\n");
    // The file starts with a complete valid entry, so reading just the beginning and ignoring the
    // rest would wrongly accept it.
    writeFile(d + "/big", hwhost::formatEntry(sampleEntry()) + std::string(600, '\n'));
    ASSERT_EQ(mkdir((d + "/subdir").c_str(), 0700), 0);

    for (const char* name : {"fifo", "link", "garbage", "big", "subdir", "missing"}) {
        EXPECT_FALSE(hwhost::readEntry(dir, kPingDescriptor, name).has_value()) << name;
        EXPECT_EQ(android::hardware::details::getRawServiceInternal(kPingDescriptor, name, false, false), nullptr);
    }
    EXPECT_EQ(hwhost::listEntries(dir, kPingDescriptor), std::vector<std::string>{"real"});
    // The registry's own directories are not interfaces.
    ASSERT_EQ(mkdir((dir + "/ep").c_str(), 0700), 0);
    EXPECT_EQ(hwhost::listDescriptors(dir), std::vector<std::string>{kPingDescriptor});
    // Names that would leave the descriptor directory are refused before any file is touched.
    EXPECT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "../escape", sampleEntry(), false), android::BAD_VALUE);
    EXPECT_EQ(hwhost::writeEntry(dir, "..", "x", sampleEntry(), false), android::BAD_VALUE);
    EXPECT_EQ(hwhost::writeEntry(dir, "tmp", "x", sampleEntry(), false), android::BAD_VALUE);
    // Joined to the descriptor directory, "../escape" would resolve to this path, so its absence
    // shows that nothing was written there.
    EXPECT_EQ(access((dir + "/escape").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace registry_test

namespace registry_test {
namespace {

// Ownership is decided by the content of the entry, not by its name: removal takes the entry the
// caller believes it wrote and deletes the file only if that is what it finds.
TEST_F(RegistryTest, OwnerRemovesItsEntryOnlyWhileItStillNamesIt) {
    ASSERT_TRUE(hwhost::prepareRuntimeDir(dir).ok());
    const RegistryEntry older = sampleEntry(1);
    RegistryEntry newer = sampleEntry(2);
    newer.endpoint.path = "/r/ep/99-00000000deadbeef";
    newer.pid = 99;
    // writeEntry reports through this what it displaced. It stays empty after the first write, as
    // the name was free, and holds the older entry after the second.
    std::optional<RegistryEntry> replaced;
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "default", older, false, &replaced), android::OK);
    EXPECT_FALSE(replaced.has_value());
    ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "default", newer, false, &replaced), android::OK);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_TRUE(sameEntry(*replaced, older));

    // The displaced owner's cleanup leaves the newer entry alone; the newer owner's removes it.
    EXPECT_FALSE(hwhost::removeEntryIfOwned(dir, kPingDescriptor, "default", older));
    ASSERT_TRUE(hwhost::readEntry(dir, kPingDescriptor, "default").has_value());
    EXPECT_TRUE(hwhost::removeEntryIfOwned(dir, kPingDescriptor, "default", newer));
    EXPECT_FALSE(hwhost::readEntry(dir, kPingDescriptor, "default").has_value());
    // Removing twice is harmless: with no file left, the call reports false.
    EXPECT_FALSE(hwhost::removeEntryIfOwned(dir, kPingDescriptor, "default", newer));
}

// The bad interleaving is a cleanup that reads the old entry, loses the processor while the
// restart replaces it, and then deletes the new file. Comparing and deleting must therefore act as
// one step with respect to writeEntry.
TEST_F(RegistryTest, ARestartRacingTheOldOwnersCleanupKeepsItsEntry) {
    ASSERT_TRUE(hwhost::prepareRuntimeDir(dir).ok());
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Round 0 uses ids 1 and 2, round 199 uses 399 and 400. No id repeats, so an entry left
        // from an earlier round cannot pass for the current one, and the id alone tells old from
        // restarted.
        const RegistryEntry old = sampleEntry(static_cast<uint64_t>(2 * round + 1));
        const RegistryEntry restarted = sampleEntry(static_cast<uint64_t>(2 * round + 2));
        ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "default", old, false), android::OK);
        // The result is ignored because both orders are right: true if the cleanup came first,
        // false if the restart had already replaced the entry.
        std::thread cleanup([&] { hwhost::removeEntryIfOwned(dir, kPingDescriptor, "default", old); });
        ASSERT_EQ(hwhost::writeEntry(dir, kPingDescriptor, "default", restarted, false), android::OK);
        // Joining before the read matters, since a cleanup still running could delete the file
        // after the check.
        cleanup.join();
        const auto onDisk = hwhost::readEntry(dir, kPingDescriptor, "default");
        ASSERT_TRUE(onDisk.has_value());
        EXPECT_TRUE(sameEntry(*onDisk, restarted));
    }
}

}  // namespace
}  // namespace registry_test
