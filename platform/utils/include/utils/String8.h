// String8: an owned UTF-8 string as services use it (logging, debug dumps, names).
#pragma once

#include <sys/types.h>
#include <utils/Errors.h>

#include <cstdarg>
#include <cstddef>
#include <ostream>
#include <string>

namespace android {

// Keeps the bytes in one std::string, and sizes and comparisons work on those bytes, not on
// characters: "é" has size() 2. Text is built by converting, formatting or appending, and read
// through c_str() or the implicit pointer conversion. Both point into the object's own storage, so
// a pointer taken from a temporary dies with it.
class String16;

class String8 {
  public:
    String8() = default;
    String8(const char* text);  // NOLINT(google-explicit-constructor): as on the device
    String8(const char* text, size_t length);
    explicit String8(const String16& text);
    explicit String8(const char16_t* text);
    String8(const char16_t* text, size_t length);
    String8(const String8&) = default;
    String8(String8&&) noexcept = default;
    String8& operator=(const String8&) = default;
    String8& operator=(String8&&) noexcept = default;
    String8& operator=(const char* text);
    ~String8() = default;

    // The attribute lets the compiler check the values against fmt. Positions count from 1, and
    // fmt is first because a static function has no hidden this.
    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // The 0 means there are no values to check, since they are inside the va_list; only fmt itself
    // is examined.
    static String8 formatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

    // Valid until the string next changes.
    const char* c_str() const { return mText.c_str(); }
    const char* string() const { return mText.c_str(); }
    operator const char*() const { return mText.c_str(); }  // NOLINT(google-explicit-constructor)
    size_t size() const { return mText.size(); }
    size_t length() const { return mText.size(); }
    size_t bytes() const { return mText.size(); }
    bool isEmpty() const { return mText.empty(); }

    void clear() { mText.clear(); }
    status_t setTo(const String8& other);
    status_t setTo(const char* other);
    status_t setTo(const char* other, size_t length);
    status_t append(const String8& other);
    status_t append(const char* other);
    status_t append(const char* other, size_t length);
    // Here this takes position 1, so fmt is 2 and the first value is 3.
    status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    status_t appendFormatV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

    String8& operator+=(const String8& other);
    String8& operator+=(const char* other);
    String8 operator+(const String8& other) const;
    String8 operator+(const char* other) const;

    int compare(const String8& other) const { return mText.compare(other.mText); }
    bool operator==(const String8& other) const { return mText == other.mText; }
    bool operator!=(const String8& other) const { return mText != other.mText; }
    bool operator<(const String8& other) const { return mText < other.mText; }
    bool operator<=(const String8& other) const { return mText <= other.mText; }
    bool operator>(const String8& other) const { return mText > other.mText; }
    bool operator>=(const String8& other) const { return mText >= other.mText; }
    // Null compares as empty, because a std::string must not be compared with a null pointer. This
    // overload also makes a comparison with a literal look at the text, not at the address.
    bool operator==(const char* other) const { return mText == (other ? other : ""); }
    bool operator!=(const char* other) const { return !(*this == other); }

    // Byte index of the first `other` at or after `start`, or -1.
    ssize_t find(const char* other, size_t start = 0) const;
    // A match at the very start gives index 0, so 0 counts as found and only a negative result
    // means absent.
    bool contains(const char* other) const { return find(other) >= 0; }
    void toLower();

  private:
    std::string mText;
};

// Going through c_str() ends the output at the first NUL byte, although size() counts the bytes
// after it too.
inline std::ostream& operator<<(std::ostream& os, const String8& s) { return os << s.c_str(); }

}  // namespace android
