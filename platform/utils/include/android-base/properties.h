// The property helpers of device code over the system properties of <cutils/properties.h>
// (the runtime directory's properties file). Any thread.
#pragma once

#include <cutils/properties.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

namespace android {
namespace base {

// The value of `key`, or `default_value` when it is unset or empty.
inline std::string GetProperty(const std::string& key, const std::string& default_value) {
    char value[PROPERTY_VALUE_MAX];
    if (property_get(key.c_str(), value, nullptr) <= 0) return default_value;
    return value;
}

// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" false; anything else,
// or unset, is `default_value`.
inline bool GetBoolProperty(const std::string& key, bool default_value) {
    return property_get_bool(key.c_str(), default_value ? 1 : 0) != 0;
}

// A whole-string decimal (or 0x hex) number within [min, max]; else `default_value`.
template <typename T>
T GetIntProperty(const std::string& key, T default_value, T min = std::numeric_limits<T>::min(),
                 T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_signed<T>::value, "GetIntProperty reads signed numbers");
    const std::string text = GetProperty(key, "");
    if (text.empty()) return default_value;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < min || v > max) return default_value;
    return static_cast<T>(v);
}

template <typename T>
T GetUintProperty(const std::string& key, T default_value, T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_unsigned<T>::value, "GetUintProperty reads unsigned numbers");
    const std::string text = GetProperty(key, "");
    if (text.empty() || text[0] == '-') return default_value;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return default_value;
    return static_cast<T>(v);
}

// Sets `key` (an empty value removes it); false when the key or value is refused or the file
// cannot be written (errno says why).
inline bool SetProperty(const std::string& key, const std::string& value) {
    const int err = property_set(key.c_str(), value.c_str());
    if (err != 0) errno = -err;
    return err == 0;
}

}  // namespace base
}  // namespace android
