// Registered callbacks for the system-property change notice.
#include <hwhost/Log.h>
#include <utils/misc.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace android {
namespace {

struct Entry {
    sysprop_change_callback cb;
    int priority;
};

std::mutex& callbacksMutex() {
    static std::mutex m;
    return m;
}
std::vector<Entry>& callbacks() {
    static std::vector<Entry> v;
    return v;
}

}  // namespace

void add_sysprop_change_callback(sysprop_change_callback cb, int priority) {
    std::lock_guard<std::mutex> lock(callbacksMutex());
    auto& v = callbacks();
    if (std::any_of(v.begin(), v.end(), [cb](const Entry& e) { return e.cb == cb; })) return;
    auto at = std::find_if(v.begin(), v.end(), [priority](const Entry& e) { return e.priority < priority; });
    v.insert(at, Entry{cb, priority});
}

void remove_sysprop_change_callback(sysprop_change_callback cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex());
    auto& v = callbacks();
    v.erase(std::remove_if(v.begin(), v.end(), [cb](const Entry& e) { return e.cb == cb; }), v.end());
}

void report_sysprop_change() {
    // The log's per-tag levels are properties too.
    hwhost::reloadLogTagLevels();
    std::vector<Entry> snapshot;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex());
        snapshot = callbacks();
    }
    // Called outside the lock: a callback may register or remove callbacks.
    for (const Entry& e : snapshot) e.cb();
}

}  // namespace android
