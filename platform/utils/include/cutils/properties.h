// System properties: named string values shared by the processes of one runtime directory,
// kept in the file "properties" there. Any thread of any process may read and set them.
#pragma once

#include <hwhost/RequiresCxx17.h>

#include <cstdint>

// Bounds as on the device, each counting the terminating NUL: a key has at most 31 bytes and
// a value at most 91.
#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of `key` (or, when it is unset or empty, `default_value` cut to fit; or "")
// into `value`, which holds PROPERTY_VALUE_MAX bytes; returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// Sets `key` to `value`; an empty or null value removes it. 0 on success; -EINVAL for a key
// that is empty, too long or holds other than letters, digits and "._-:@", or a value that is
// too long or holds a newline; another negative errno when the file cannot be written.
int property_set(const char* key, const char* value);

// Calls `propfn` for every property set, in key order, with `cookie`. 0; -EACCES when there
// is no usable runtime directory; -EIO when the properties file cannot be read.
int property_list(void (*propfn)(const char* key, const char* value, void* cookie), void* cookie);

// "1", "y", "yes", "on", "true" are true; "0", "n", "no", "off", "false" are false; anything
// else is `default_value`.
int8_t property_get_bool(const char* key, int8_t default_value);
// A decimal number (or 0x hex, or a leading 0 for octal, as strtoll reads them) in range;
// anything else is `default_value`.
int64_t property_get_int64(const char* key, int64_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);
