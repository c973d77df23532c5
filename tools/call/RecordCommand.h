// `hwcall record dump|replay`: recordings read back (every file as untrusted input), shown and
// sent again.
#pragma once

#include <hwhost/RecordReader.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hwcall {

struct LoadedCall {
    std::string file;
    uint32_t pid = 0;
    hwhost::record::CallEntry call;
};

// How reading one file ended.
struct LoadOutcome {
    enum Kind { kWhole, kCut, kBad } kind = kWhole;
    std::string message;   // "<file>: record at offset N: reason" for kCut and kBad
    bool stopped = false;  // it ends with the writer's "recording stopped" record
};

// Appends every whole call of `path` to `*out`. `keepContents` false drops the descriptors'
// bytes once their sizes and digests are taken (a dump needs no more).
LoadOutcome loadRecording(const std::string& path, bool keepContents, std::vector<LoadedCall>* out);

// The name of a recorded call's method when it is of this interface (or its base), else null.
const char* recordedMethodName(const hwhost::record::CallEntry& call);
// True when the call is of IHwCameraResourceService or the base interface it extends.
bool isOwnInterface(const hwhost::record::CallEntry& call);

int recordCommand(int argc, char** argv);
int recordDump(const std::vector<std::string>& args);
int recordReplay(const std::vector<std::string>& args);
void printRecordUsage(FILE* to);

}  // namespace hwcall
