// Trace files read with the strict JSON reader, their events checked, and the merge of several traces.
#include "TraceJson.h"

#include "StrictJson.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hwtrace {
namespace {

using strictjson::member;
using strictjson::Value;

// Judges the token's spelling, not its value: 1e3 and 1.0 are refused, -1 passes, and there is no
// limit on size. Like the two helpers below it accepts null, so a member() result can be passed
// straight in.
bool isInteger(const Value* v) {
    return v != nullptr && v->type == Value::Type::kNumber &&
           v->text.find_first_of(".eE") == std::string::npos;
}

bool isString(const Value* v) { return v != nullptr && v->type == Value::Type::kString; }
bool isObject(const Value* v) { return v != nullptr && v->type == Value::Type::kObject; }

// Why `v` is not a trace event, or empty if it is one. The phases kept: sections ("B", "E"),
// counters ("C"), async sections ("b", "e"), a call's flow ("s", "f") and name records ("M").
std::string eventFault(const Value& v) {
    if (v.type != Value::Type::kObject) return "not an object";
    const Value* ph = member(v, "ph");
    static const char* const kPhases[] = {"B", "E", "C", "b", "e", "s", "f", "M"};
    if (ph == nullptr || ph->type != Value::Type::kString ||
        std::none_of(std::begin(kPhases), std::end(kPhases), [ph](const char* p) { return ph->text == p; })) {
        return "\"ph\" is not one of \"B\", \"E\", \"C\", \"b\", \"e\", \"s\", \"f\" or \"M\"";
    }
    // The text has a first character, since it has just matched one of the phases.
    const char phase = ph->text[0];
    const Value* ts = member(v, "ts");
    // The sign is tested on the token, so -0 is refused too.
    if (ts == nullptr || ts->type != Value::Type::kNumber || ts->text[0] == '-') {
        return "\"ts\" is not a number >= 0";
    }
    // 1e999 is valid JSON but strtod turns it into infinity.
    if (!std::isfinite(std::strtod(ts->text.c_str(), nullptr))) return "\"ts\" is out of range";
    if (!isInteger(member(v, "pid"))) return "\"pid\" is not an integer";
    if (!isInteger(member(v, "tid"))) return "\"tid\" is not an integer";
    // An "E" event may leave out its name.
    if (phase != 'E' && !isString(member(v, "name"))) {
        return "a \"" + ph->text + "\" event without a string \"name\"";
    }
    if ((phase == 'C' || phase == 'M') && !isObject(member(v, "args"))) {
        return "a \"" + ph->text + "\" event without an object \"args\"";
    }
    if ((phase == 's' || phase == 'f') && !isInteger(member(v, "id")) && !isString(member(v, "id"))) {
        return "a \"" + ph->text + "\" event without an \"id\"";
    }
    // Here an "id" of any type will do, unlike for the flow phases above.
    if ((phase == 'b' || phase == 'e') && member(v, "id") == nullptr && !isObject(member(v, "id2"))) {
        return "a \"" + ph->text + "\" event without an \"id\" or \"id2\"";
    }
    return {};
}

}  // namespace

// Appends to `out`, so several traces can be gathered in one vector. When an event is refused,
// those before it have already been appended.
bool parseTrace(const std::string& text, std::vector<Event>* out, std::string* error) {
    Value root;
    if (!strictjson::parse(text, &root, error)) return false;
    if (root.type != Value::Type::kArray) {
        *error = "not a JSON array";
        return false;
    }
    for (size_t i = 0; i < root.items.size(); ++i) {
        const Value& v = root.items[i];
        // Must come before the conversion below, which dereferences "ts" without a check. The
        // index in the message counts from 0.
        if (const std::string fault = eventFault(v); !fault.empty()) {
            *error = "event " + std::to_string(i) + ": " + fault;
            return false;
        }
        Event e;
        e.ts = std::strtod(member(v, "ts")->text.c_str(), nullptr);
        // The whole event is kept, including members that eventFault doesn't look at. Control
        // characters are escaped, so the text has no line break.
        strictjson::write(v, &e.json);
        out->push_back(std::move(e));
    }
    return true;
}

// Takes the events by value, as it reorders them. Each goes on its own line, and no events at all
// still give a valid empty array.
std::string mergeTraces(std::vector<Event> events) {
    // Stable, so events with equal times keep their input order. Given times 5, 3, 5, the result
    // is 3, the first 5, the second 5; otherwise an "E" could land before a "B" of the same time.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.ts < b.ts; });
    std::string out = "[\n";
    for (size_t i = 0; i < events.size(); ++i) {
        if (i != 0) out += ",\n";
        out += events[i].json;
    }
    out += "\n]\n";
    return out;
}

}  // namespace hwtrace
