// Runtime control of the log: the lowest priority shown, changed with the settings.
#pragma once

namespace hwhost {

// Sets the lowest priority (ANDROID_LOG_*) an ALOG line is shown at. Any thread.
void setLogLevel(int priority);

// Lines are written to standard error by a writer thread, so that logging never blocks the
// caller; this waits until what was logged so far is written, at most one second (standard
// error may be a pipe nobody reads). True when all of it was. The runtime calls it at exit and
// at a clean shutdown; a fatal line drains the queue itself. Any thread.
bool flushLog();

}  // namespace hwhost
