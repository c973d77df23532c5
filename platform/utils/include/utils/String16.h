// String16: an owned UTF-16 string, converted from and to UTF-8 (malformed input becomes
// U+FFFD, never a read past the end).
#pragma once

#include <utils/Errors.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace android {

// Keeps the text in one std::u16string, so each object owns its characters, and copying, moving
// and comparing come from the standard class. Text enters through the constructors, setTo() and
// append(), and is read through a NUL-terminated pointer into that storage, which is not null even
// for an empty string. Lengths count 16-bit units, so a character beyond U+FFFF counts as two.
class String8;

class String16 {
  public:
    String16() = default;
    explicit String16(const char16_t* text);
    String16(const char16_t* text, size_t length);
    explicit String16(const String8& text);
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    String16(const String16&) = default;
    String16(String16&&) noexcept = default;
    String16& operator=(const String16&) = default;
    String16& operator=(String16&&) noexcept = default;
    ~String16() = default;

    // Valid until the string next changes.
    const char16_t* c_str() const { return mText.c_str(); }
    const char16_t* string() const { return mText.c_str(); }
    operator const char16_t*() const {
        return mText.c_str();
    }  // NOLINT(google-explicit-constructor)
    // In UTF-16 code units.
    size_t size() const { return mText.size(); }
    bool isEmpty() const { return mText.empty(); }

    status_t setTo(const String16& other);
    status_t setTo(const char16_t* other);
    status_t setTo(const char16_t* other, size_t length);
    status_t append(const String16& other);
    status_t append(const char16_t* other, size_t length);

    bool startsWith(const String16& prefix) const;
    bool contains(const char16_t* chars) const;

    // Order goes by code unit, not by code point: U+1F600 begins with the unit 0xD83D and so sorts
    // before U+FF01, while the UTF-8 bytes in a String8 (0xF0 against 0xEF) put it after.
    int compare(const String16& other) const { return mText.compare(other.mText); }
    bool operator==(const String16& other) const { return mText == other.mText; }
    bool operator!=(const String16& other) const { return mText != other.mText; }
    bool operator<(const String16& other) const { return mText < other.mText; }

  private:
    std::u16string mText;
};

std::ostream& operator<<(std::ostream& os, const String16& s);

}  // namespace android
