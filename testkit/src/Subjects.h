// The four ways the kit reaches an implementation, made by the runner or on first use.
#pragma once

#include <camres/testkit/Testkit.h>

#include <memory>
#include <string>

namespace camres_testkit {

// From camresTestkitMakeImplementation(), which the team's binary defines.
std::unique_ptr<Subject> makeInProcessSubject();
// A service already running, looked up by instance name in the runtime directory in force.
std::unique_ptr<Subject> makeInstanceSubject(const std::string& instance);
// Runs `command` through /bin/sh -c in a process group of its own with a private runtime
// directory, and waits within the lookup bound for `instance`. Null with *why when it cannot.
std::unique_ptr<Subject> makeStartedSubject(const std::string& command, const std::string& instance,
                                            std::string* why);
// Loads the implementation library from `dir` through the passthrough wrapper.
std::unique_ptr<Subject> makePassthroughSubject(const std::string& dir, const std::string& instance,
                                                std::string* why);

// A whole number of milliseconds from 1 to 3600000, nothing after it.
bool parseMilliseconds(const char* text, int64_t* ms);

// Kills what the started subject started, if any (on every exit path of the runner).
void stopStartedServices();

}  // namespace camres_testkit
