// String8 and String16, and the UTF-8/UTF-16 conversions between them.
#include <utils/String16.h>
#include <utils/String8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace android {
namespace {

// Holds text in two string types, one of bytes and one of 16-bit units, and converts between them
// one code point at a time. Going to UTF-8, surrogate pairs are joined before encoding; going to
// UTF-16, each byte sequence is decoded, checked and split into a pair where needed. Malformed
// input does not fail a conversion: it becomes U+FFFD and the scan goes on. The setters and
// appenders that take a length refuse a null pointer with a nonzero length before touching the
// text.
constexpr char32_t kReplacement = 0xFFFD;

// Picks the shortest form by range, six payload bits per continuation byte: U+20AC is below
// 0x10000, so it becomes E2 82 AC. The caller has already replaced lone surrogates, which would
// otherwise be encoded here as three bytes.
void appendUtf8(std::string* out, char32_t c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16ToUtf8(const char16_t* text, size_t length) {
    std::string out;
    // Only a first guess: one unit can need up to three bytes, and the string then grows.
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra increment skips the low half just used.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;  // an unpaired surrogate
        }
        appendUtf8(&out, c);
    }
    return out;
}

// One code point from `text[*i..length)`; a malformed sequence (bad lead or continuation
// byte, overlong form, surrogate, beyond U+10FFFF, cut short) yields U+FFFD for its first byte.
char32_t decodeUtf8(const unsigned char* text, size_t length, size_t* i) {
    const unsigned char lead = text[*i];
    size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        ++*i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, min = 0x10000;
    } else {
        ++*i;
        return kReplacement;
    }
    // The bytes left include the lead, so E2 82 at the end (two left, two extra wanted) is cut
    // short. This must come before the loop, which reads `extra` bytes past the lead.
    if (length - *i <= extra) {
        ++*i;
        return kReplacement;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char next = text[*i + k];
        if ((next & 0xC0) != 0x80) {
            ++*i;
            return kReplacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // `min` catches overlong forms: C0 80 decodes to 0, below 0x80. Only C0 is consumed, and 80 is
    // then a bad lead itself, so the pair yields two U+FFFD.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*i;
        return kReplacement;
    }
    *i += extra + 1;
    return c;
}

std::u16string utf8ToUtf16(const char* text, size_t length) {
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, and a four-byte sequence yields
    // two.
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const char32_t c = decodeUtf8(bytes, length, &i);
        if (c >= 0x10000) {
            // The reverse of the joining above: 0x1F600 less 0x10000 is 0xF600, whose upper bits
            // give D83D and lower ten DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Counts units, not code points, up to the terminator; the caller has ruled out null.
size_t length16(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

// String8

String8::String8(const char* text) : mText(text ? text : "") {}
// Takes exactly `length` bytes, so embedded NULs are kept. Null gives an empty string whatever the
// length, where setTo would return BAD_VALUE.
String8::String8(const char* text, size_t length)
    : mText(text ? std::string(text, length) : std::string()) {}
String8::String8(const String16& text) : mText(utf16ToUtf8(text.c_str(), text.size())) {}
String8::String8(const char16_t* text)
    : mText(text ? utf16ToUtf8(text, length16(text)) : std::string()) {}
String8::String8(const char16_t* text, size_t length)
    : mText(text ? utf16ToUtf8(text, length) : std::string()) {}

String8& String8::operator=(const char* text) {
    setTo(text);
    return *this;
}

// The status is not passed on: if formatting fails, the result is an empty string.
String8 String8::formatV(const char* fmt, va_list args) {
    String8 s;
    s.appendFormatV(fmt, args);
    return s;
}

String8 String8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String8 s = formatV(fmt, args);
    va_end(args);
    return s;
}

status_t String8::setTo(const String8& other) {
    mText = other.mText;
    return OK;
}
// Null empties the string here, whereas append leaves it as it was.
status_t String8::setTo(const char* other) {
    mText = other ? other : "";
    return OK;
}
status_t String8::setTo(const char* other, size_t length) {
    if (other == nullptr && length != 0) return BAD_VALUE;
    mText.assign(other ? other : "", length);
    return OK;
}
status_t String8::append(const String8& other) {
    mText += other.mText;
    return OK;
}
status_t String8::append(const char* other) {
    if (other != nullptr) mText += other;
    return OK;
}
status_t String8::append(const char* other, size_t length) {
    if (other == nullptr && length != 0) return BAD_VALUE;
    if (length != 0) mText.append(other, length);
    return OK;
}

// Formats twice, first only to learn the length: "%d" with 42 measures 2, needs a buffer of 3 for
// the NUL, and appends 2. On a measuring error the text stays unchanged.
status_t String8::appendFormatV(const char* fmt, va_list args) {
    va_list measure;
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and `args` is
    // still fresh for the second.
    va_copy(measure, args);
    const int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0) return BAD_VALUE;
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    vsnprintf(buffer.data(), buffer.size(), fmt, args);
    mText.append(buffer.data(), static_cast<size_t>(n));
    return OK;
}

status_t String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const status_t st = appendFormatV(fmt, args);
    va_end(args);
    return st;
}

String8& String8::operator+=(const String8& other) {
    append(other);
    return *this;
}
String8& String8::operator+=(const char* other) {
    append(other);
    return *this;
}
String8 String8::operator+(const String8& other) const {
    String8 s(*this);
    s += other;
    return s;
}
String8 String8::operator+(const char* other) const {
    String8 s(*this);
    s += other;
    return s;
}

// A byte offset, or -1. A start equal to the size is allowed, and there only an empty string
// matches.
ssize_t String8::find(const char* other, size_t start) const {
    if (other == nullptr || start > mText.size()) return -1;
    const size_t at = mText.find(other, start);
    return at == std::string::npos ? -1 : static_cast<ssize_t>(at);
}

void String8::toLower() {
    // Works byte by byte; the cast matters because tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up can be where char is signed.
    for (char& c : mText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// String16

String16::String16(const char16_t* text) : mText(text ? std::u16string(text) : std::u16string()) {}
String16::String16(const char16_t* text, size_t length)
    : mText(text ? std::u16string(text, length) : std::u16string()) {}
String16::String16(const String8& text) : mText(utf8ToUtf16(text.c_str(), text.size())) {}
String16::String16(const char* utf8)
    : mText(utf8 ? utf8ToUtf16(utf8, strlen(utf8)) : std::u16string()) {}
String16::String16(const char* utf8, size_t length)
    : mText(utf8 ? utf8ToUtf16(utf8, length) : std::u16string()) {}

status_t String16::setTo(const String16& other) {
    mText = other.mText;
    return OK;
}
status_t String16::setTo(const char16_t* other) {
    mText = other ? std::u16string(other) : std::u16string();
    return OK;
}
status_t String16::setTo(const char16_t* other, size_t length) {
    // Null with length 0 is accepted and clears the text.
    if (other == nullptr && length != 0) return BAD_VALUE;
    mText.assign(other ? other : u"", length);
    return OK;
}
status_t String16::append(const String16& other) {
    mText += other.mText;
    return OK;
}
status_t String16::append(const char16_t* other, size_t length) {
    if (other == nullptr && length != 0) return BAD_VALUE;
    if (length != 0) mText.append(other, length);
    return OK;
}

bool String16::startsWith(const String16& prefix) const {
    // compare clamps the range to the text's own length, so a text shorter than the prefix is
    // simply unequal; an empty prefix matches.
    return mText.compare(0, prefix.size(), prefix.mText) == 0;
}

// Null is never contained; an empty string always is.
bool String16::contains(const char16_t* chars) const {
    return chars != nullptr && mText.find(chars) != std::u16string::npos;
}

// Written as UTF-8, up to the first NUL, since it goes out as a C string.
std::ostream& operator<<(std::ostream& os, const String16& s) { return os << String8(s).c_str(); }

}  // namespace android
