// The demo across processes, through the real service binary: the JPEG it leaves decodes to
// its sample picture, its trace is written, and the service binary refuses option mistakes.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "JpegDecode.h"
#include "TempRuntimeDir.h"
#include "TestPicture.h"

namespace {

struct ProgramRun {
    int exitStatus = -1;
    std::string out;
};

// Our paths hold no shell specials.
ProgramRun run(const std::string& command) {
    ProgramRun r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = pclose(pipe);
    r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                names.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    return names;
}

TEST(DemoTest, DemoLeavesAJpegOfItsSamplePictureAndATrace) {
    camres_test::TempRuntimeDir scratch;
    const std::string out = scratch.base() + "/demo";
    const ProgramRun demo =
        run("DEMO_OUT=" + out + " " CAMRES_SOURCE_DIR "/examples/demo.sh " CAMRES_BUILD_DIR);
    ASSERT_EQ(demo.exitStatus, 0) << demo.out;
    EXPECT_NE(demo.out.find("every answer as expected"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("jpeg:  " + out + "/picture.jpg"), std::string::npos) << demo.out;
    // Its manifest declares an instance passthrough, which the call tool refuses to answer for.
    EXPECT_NE(demo.out.find("IHwCameraResourceService/inproc passthrough\n"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("hwcall: instance \"inproc\" of vendor.velto.hardware.camera.camResource@1.0::"
                            "IHwCameraResourceService is declared passthrough"),
              std::string::npos)
        << demo.out;

    // The client's picture: the gradient, converted to NV21 by copybit, then encoded.
    const camres_test::Decoded jpeg = camres_test::decodeJpeg(readFile(out + "/picture.jpg"));
    camres_test::expectLooksLike(jpeg, camres_example::gradientRgba(640, 480), 640, 480, 12);
    // A refused encode leaves neither its file nor its temporary behind.
    EXPECT_EQ(filesStartingWith(out, "too-small"), std::vector<std::string>{});
    EXPECT_EQ(filesStartingWith(out, "picture.jpg."), std::vector<std::string>{});

    // One trace merged from the processes' files, a valid JSON array with both sides in it.
    const std::string merged = out + "/trace.json";
    const ProgramRun parse = run("python3 -c 'import json,sys; e=json.load(open(sys.argv[1])); "
                                 "print(len(e), len(set(x[\"pid\"] for x in e)))' " +
                                 merged);
    ASSERT_EQ(parse.exitStatus, 0) << parse.out;
    int events = 0, pids = 0;
    ASSERT_EQ(sscanf(parse.out.c_str(), "%d %d", &events, &pids), 2) << parse.out;
    EXPECT_GT(events, 0);
    EXPECT_GE(pids, 2);  // the client and the service
    const std::vector<uint8_t> bytes = readFile(merged);
    const std::string traces(bytes.begin(), bytes.end());
    EXPECT_NE(traces.find("HIDL::IHwCameraResourceService::copybit::client"), std::string::npos);
    EXPECT_NE(traces.find("HIDL::IHwCameraResourceService::jpegencode::server"), std::string::npos);

    // Every call's client section has a flow that ends in the server section of the same method,
    // in another process; every process and every thread that wrote has a name record.
    const ProgramRun flows = run(std::string("python3 -c '") + R"(
import json, sys
events = json.load(open(sys.argv[1]))
names = {(e["name"], e["pid"], e["tid"] if e["name"] == "thread_name" else 0): e["args"]["name"]
         for e in events if e["ph"] == "M"}
open_, sections, starts, ends = {}, [], {}, {}
for e in events:
    key = (e["pid"], e["tid"])
    if e["ph"] == "B":
        open_.setdefault(key, []).append(len(sections))
        sections.append(dict(e, end=None))
    elif e["ph"] == "E":
        sections[open_[key].pop()]["end"] = e["ts"]
    elif e["ph"] == "s":
        starts[e["id"]] = e
    elif e["ph"] == "f":
        assert e["id"] not in ends, e
        ends[e["id"]] = e
def within(flow, side):
    return [x for x in sections if (x["pid"], x["tid"]) == (flow["pid"], flow["tid"])
            and x["ts"] <= flow["ts"] <= x["end"] and x["name"].endswith(side)]
clients = [x for x in sections if x["name"].endswith("::client")]
linked = 0
for c in clients:
    mine = [f for f in starts.values() if (f["pid"], f["tid"]) == (c["pid"], c["tid"]) and c["ts"] <= f["ts"] <= c["end"]]
    assert len(mine) == 1, ("no single flow from", c)
    end = ends[mine[0]["id"]]
    server = [x for x in within(end, "::server") if x["ts"] == end["ts"]]
    assert len(server) == 1 and server[0]["pid"] != c["pid"], ("flow ends outside a server section", c, end)
    assert server[0]["name"][:-len("server")] == c["name"][:-len("client")], (c, server[0])
    linked += 1
for x in sections:
    assert ("process_name", x["pid"], 0) in names, ("unnamed process", x)
    assert ("thread_name", x["pid"], x["tid"]) in names, ("unnamed thread", x)
binders = {names[("thread_name", x["pid"], x["tid"])] for x in sections if x["name"].endswith("::server")}
print(linked, len(clients), " ".join(sorted(binders)))
)" + "' " + merged);
    ASSERT_EQ(flows.exitStatus, 0) << flows.out;
    int linked = 0, clients = 0;
    ASSERT_EQ(sscanf(flows.out.c_str(), "%d %d", &linked, &clients), 2) << flows.out;
    EXPECT_GT(clients, 0);
    EXPECT_EQ(linked, clients);
    // The service's calls are served on its binder threads, or on its main thread in the pool.
    EXPECT_THAT(flows.out, ::testing::MatchesRegex("[0-9]+ [0-9]+ ((HwBinder:[0-9]+_[0-9]+|camres_service) ?)+\n"));
}

TEST(DemoTest, ServiceRefusesOptionsAndBadInstanceNamesWithoutRegistering) {
    camres_test::TempRuntimeDir scratch;
    // Asked for, the usage is an answer: status 0, on standard output alone.
    for (const char* arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        const ProgramRun r = run("HWBINDER_RUNTIME_DIR=" + scratch.dir() + " " CAMRES_SERVICE " " +
                                 arg + " 2>/dev/null");
        EXPECT_EQ(r.exitStatus, 0) << r.out;
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    }
    for (const char* arg : {"-", "-x", "''", "a/b", "..", "one two", "a b c"}) {
        SCOPED_TRACE(arg);
        const ProgramRun r =
            run("HWBINDER_RUNTIME_DIR=" + scratch.dir() + " " CAMRES_SERVICE " " + arg);
        EXPECT_EQ(r.exitStatus, 2) << r.out;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
    }
    // Nothing registered: the runtime never even made its directory.
    EXPECT_EQ(opendir(scratch.dir().c_str()), nullptr);
}

TEST(DemoTest, ClientCreatesItsOutputDirectoryAndRefusesOneItCannotUse) {
    camres_test::TempRuntimeDir scratch;
    const std::string env = "HWBINDER_RUNTIME_DIR=" + scratch.dir() + " ";
    const std::string out = scratch.base() + "/new/out/";
    // The service stops on SIGTERM once the client is done; the client's status is the result.
    const ProgramRun r = run(env + "sh -c '" CAMRES_SERVICE " inst >/dev/null & s=$!; " +
                             CAMRES_BUILD_DIR "/examples/client/camres_client inst " + out +
                             "; c=$?; kill -TERM $s; wait $s; exit $c'");
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_FALSE(readFile(out + "source.ppm").empty());
    EXPECT_FALSE(readFile(out + "picture.jpg").empty());
    EXPECT_NE(r.out.find("source picture: " + scratch.base() + "/new/out/source.ppm\n"),
              std::string::npos)
        << r.out;

    // A file where the directory should be: refused before any lookup, so no service is needed.
    const ProgramRun bad =
        run(env + CAMRES_BUILD_DIR "/examples/client/camres_client inst " + out + "source.ppm");
    EXPECT_EQ(bad.exitStatus, 1);
    EXPECT_NE(bad.out.find("cannot use " + out + "source.ppm as the output directory"),
              std::string::npos)
        << bad.out;
}

}  // namespace
