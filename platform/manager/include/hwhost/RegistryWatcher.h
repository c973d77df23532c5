// The process's one inotify instance over registry directories, and the runtime thread on
// which registration notices are delivered to user callbacks.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace hwhost {

// A listener on one directory; destroying it removes the listener, and once the destructor
// has returned the listener is not running and will not run again.
class RegistryWatch {
public:
    virtual ~RegistryWatch() = default;
};

// Calls `onEntry(name)` on the watcher's reader thread for every file that is renamed into or
// written in `dirPath`; an empty name means events were lost and anything may have changed.
// `onEntry` runs under the watcher's lock: it must be short and must not call the watcher
// (posting a task is fine). The watch is in force when this returns, so a lookup made after
// it cannot miss a registration. Null (errno set) when the watch cannot be set.
std::unique_ptr<RegistryWatch> watchRegistryDir(const std::string& dirPath,
                                                std::function<void(const std::string& name)> onEntry);

// Runs `task` on the notifier thread, in posting order. User callbacks run there, never on
// the reader thread, so a callback that blocks or waits for a registration does not stop the
// events that would wake it. Tasks posted once the process is exiting are dropped.
void postRegistryTask(std::function<void()> task);

}  // namespace hwhost
