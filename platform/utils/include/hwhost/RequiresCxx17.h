// The first include of every public header that includes no other: the headers use C++17, and
// below it a consumer would see pages of template errors instead of the one thing to change.
#pragma once

#if defined(__cplusplus) && __cplusplus < 201703L
#error "the camResource and hidlhost headers need C++17 or later: compile with -std=c++17 (or a later standard)"
// Compilers go on after an #error; a missing include is fatal, so the build stops here before
// the headers' C++17 code can add its errors below the one above.
#include <compilation stopped: see the C++17 error above>
#endif
