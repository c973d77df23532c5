// What the trace recorder saw, as "B <name>" and "E" lines, and a scope that enables trace tags.
#pragma once

#include <hwhost/Trace.h>

#include <cstdint>
#include <string>
#include <vector>

namespace camres_test {

inline std::vector<std::string> sections(const ::hwhost::TraceRecorder& recorder) {
    std::vector<std::string> out;
    for (const ::hwhost::TraceEvent& e : recorder.events())
        out.push_back(e.kind == ::hwhost::TraceEvent::Kind::kBegin ? "B " + e.name : "E");
    return out;
}

// Enables `tags` for its lifetime; all tags are off again afterwards.
struct TraceTags {
    explicit TraceTags(uint64_t tags) { ::hwhost::setTraceTags(tags); }
    ~TraceTags() { ::hwhost::setTraceTags(0); }
};

}  // namespace camres_test
