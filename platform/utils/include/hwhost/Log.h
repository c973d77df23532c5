// Runtime control of the log: the lowest priority shown, changed with the settings and, per
// tag, by the properties "log.tag.<TAG>".
#pragma once

namespace hwhost {

// Sets the lowest priority (ANDROID_LOG_*) an ALOG line is shown at. Any thread.
void setLogLevel(int priority);

// Lines are written to standard error by a writer thread, so that logging never blocks the
// caller; this waits until what was logged so far is written, at most one second (standard
// error may be a pipe nobody reads). True when all of it was. The runtime calls it at exit and
// at a clean shutdown; a fatal line drains the queue itself. Any thread.
bool flushLog();

// Reads the per-tag levels ("log.tag.<TAG>" properties) again. The runtime calls it when this
// process sets a property, when it is told the properties changed (notifySyspropsChanged) and
// when its settings change. Any thread.
void reloadLogTagLevels();

// One line through the log whatever the levels: for the runtime's reports that must not depend
// on them (a bad level setting is itself one). Any thread.
void logUnfiltered(int prio, const char* tag, const char* text);

}  // namespace hwhost
