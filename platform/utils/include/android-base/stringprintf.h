// printf into a std::string, as device code builds its messages. Any thread.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <stdarg.h>

#include <string>

namespace android {
namespace base {

std::string StringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void StringAppendF(std::string* dst, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void StringAppendV(std::string* dst, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace base
}  // namespace android
