// Runtime control of the log: the lowest priority shown, changed with the settings.
#pragma once

namespace hwhost {

// Sets the lowest priority (ANDROID_LOG_*) an ALOG line is shown at. Any thread.
void setLogLevel(int priority);

}  // namespace hwhost
