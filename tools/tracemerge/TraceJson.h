// Reading and merging JSON trace files in the trace event format: a strict parser (the files
// may come from a crashed or foreign process, so nothing in them is trusted) and the merge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwtrace {

// One event as read: its time for ordering, and the object re-serialised compactly.
struct Event {
    double ts = 0;
    std::string json;
};

// Parses `text` as one trace: a JSON array of event objects, each with "ph" one of "B", "E"
// (sections), "C" (counters), "b", "e" (async sections), "s", "f" (a call's flow) or "M" (name
// records), a number "ts" >= 0, integer "pid" and "tid", a string "name" on all but "E", an
// object "args" on "C" and "M", an "id" on flows and an "id" or "id2" on async events; other
// members are kept. False with a message naming the byte offset or the event index on any fault.
bool parseTrace(const std::string& text, std::vector<Event>* out, std::string* error);

// All events, sorted by time; events at the same time keep their input order, so each
// thread's begins and ends stay in the order written.
std::string mergeTraces(std::vector<Event> events);

}  // namespace hwtrace
