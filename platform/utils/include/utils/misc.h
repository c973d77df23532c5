// System-property change notice: report_sysprop_change runs every registered callback.
#pragma once

#include <hwhost/RequiresCxx17.h>

namespace android {

using sysprop_change_callback = void (*)();

// Callbacks run in descending priority; registering the same function twice keeps one entry.
void add_sysprop_change_callback(sysprop_change_callback cb, int priority);
void remove_sysprop_change_callback(sysprop_change_callback cb);
void report_sysprop_change();

}  // namespace android
