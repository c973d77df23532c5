// The strict JSON reader and writer shared by the trace merger and the test kit's case files.
#include "StrictJson.h"

#include <cstdint>

namespace strictjson {
namespace {

// Bounds the recursion, so a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// A recursive descent parser over one text. parseValue looks at the first character and hands over
// to the method for that type; parseArray and parseObject call it back with depth + 1. They all
// share the cursor mPos. A method that returns false has set mError and left mPos where reading
// stopped, so callers just pass the false up to parseDocument, which builds the message.
class Parser {
public:
    explicit Parser(const std::string& text) : mText(text) {}

    // After a failed parseDocument this is the same position that the error message names.
    size_t offset() const { return mPos; }

    // Space is skipped on both sides of the root here because parseValue itself skips none.
    bool parseDocument(Value* out, std::string* error) {
        skipSpace();
        if (!parseValue(out, 0)) return report(error);
        skipSpace();
        // Without this check "1 2" would pass as the number 1.
        if (mPos != mText.size()) {
            mError = "unexpected data after the end of the document";
            return report(error);
        }
        return true;
    }

private:
    // Dereferences `error` unchecked, so callers must pass a string. Returns false so that a
    // failing caller can report and return in one statement.
    bool report(std::string* error) {
        *error = "offset " + std::to_string(mPos) + ": " + mError;
        return false;
    }
    bool fail(const char* message) {
        mError = message;
        return false;
    }

    void skipSpace() {
        while (mPos < mText.size() && (mText[mPos] == ' ' || mText[mPos] == '\t' ||
                                       mText[mPos] == '\n' || mText[mPos] == '\r')) {
            ++mPos;
        }
    }

    // compare() clips at the end of the text, so a cut-off "tru" is a mismatch and not an overrun.
    // What follows the word is left to the caller: "nullx" passes here and fails at the x.
    bool literal(const char* word) {
        const std::string w(word);
        if (mText.compare(mPos, w.size(), w) != 0) return fail("invalid literal");
        mPos += w.size();
        return true;
    }

    // Expects the cursor on the value's first character, so that `offset` names the value and not
    // the space before it. `out` must be a fresh Value, since strings, items and members are
    // appended to it.
    bool parseValue(Value* out, int depth) {
        out->offset = mPos;
        // The root has depth 0 and depth 64 is still accepted. So 65 nested arrays parse if the
        // innermost is empty, but a value inside that one would be at depth 65 and is refused.
        if (depth > kMaxDepth) return fail("nested too deeply");
        if (mPos >= mText.size()) return fail("unexpected end of input");
        switch (mText[mPos]) {
            case '{':
                return parseObject(out, depth);
            case '[':
                return parseArray(out, depth);
            case '"':
                out->type = Value::Type::kString;
                return parseString(&out->text);
            case 't':
                out->type = Value::Type::kBool;
                out->text = "true";
                return literal("true");
            case 'f':
                out->type = Value::Type::kBool;
                out->text = "false";
                return literal("false");
            case 'n':
                out->type = Value::Type::kNull;
                return literal("null");
            // Anything else is tried as a number, so a stray character such as ']' or '+' ends as
            // "invalid value" in parseNumber.
            default:
                out->type = Value::Type::kNumber;
                return parseNumber(&out->text);
        }
    }

    bool parseArray(Value* out, int depth) {
        out->type = Value::Type::kArray;
        ++mPos;
        skipSpace();
        // The empty array is handled before the loop, because the loop demands a value after '['
        // and after each comma. That is also what refuses "[1,]".
        if (mPos < mText.size() && mText[mPos] == ']') {
            ++mPos;
            return true;
        }
        for (;;) {
            skipSpace();
            // The item is parsed in place. The pointer to it stays valid during the recursion,
            // which appends to the item's own vectors and not to this one.
            out->items.emplace_back();
            if (!parseValue(&out->items.back(), depth + 1)) return false;
            skipSpace();
            if (mPos >= mText.size()) return fail("unterminated array");
            const char c = mText[mPos++];
            if (c == ']') return true;
            if (c != ',') return fail("expected ',' or ']'");
        }
    }

    bool parseObject(Value* out, int depth) {
        out->type = Value::Type::kObject;
        ++mPos;
        skipSpace();
        if (mPos < mText.size() && mText[mPos] == '}') {
            ++mPos;
            return true;
        }
        for (;;) {
            skipSpace();
            // Also refuses a trailing comma, as in {"a":1,}, because after a comma the loop
            // insists on another name.
            if (mPos >= mText.size() || mText[mPos] != '"') return fail("expected a member name");
            std::string key;
            if (!parseString(&key)) return false;
            for (const auto& member : out->members) {
                if (member.first == key) return fail("duplicate member name");
            }
            skipSpace();
            if (mPos >= mText.size() || mText[mPos] != ':') return fail("expected ':'");
            ++mPos;
            skipSpace();
            Value v;
            if (!parseValue(&v, depth + 1)) return false;
            out->members.emplace_back(std::move(key), std::move(v));
            skipSpace();
            if (mPos >= mText.size()) return fail("unterminated object");
            const char c = mText[mPos++];
            if (c == '}') return true;
            if (c != ',') return fail("expected ',' or '}'");
        }
    }

    // Reads four hex digits, the highest first: 00e9 gives 0, 0, 0xe, then 0xe9. `out` is written
    // only on success.
    bool hex4(uint32_t* out) {
        // The subtraction cannot wrap, since mPos never passes the end of the text.
        if (mText.size() - mPos < 4) return fail("truncated \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = mText[mPos++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return fail("invalid \\u escape");
            }
        }
        *out = v;
        return true;
    }

    // Encodes a code point in one to four bytes, for example U+20AC as e2 82 ac. It does no
    // checking itself: parseString has already rejected lone surrogates, and a pair cannot exceed
    // U+10FFFF.
    static void appendUtf8(uint32_t cp, std::string* out) {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xc0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xe0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            *out += static_cast<char>(0xf0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            *out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Copies one raw UTF-8 sequence, refusing overlong forms, surrogates and bytes past U+10FFFF.
    bool copyUtf8(std::string* out) {
        // Reads past the end give 0, which is below every allowed continuation byte, so a sequence
        // cut off by the end of the text fails the range checks below.
        const auto byte = [&](size_t i) -> unsigned {
            return mPos + i < mText.size() ? static_cast<unsigned char>(mText[mPos + i]) : 0u;
        };
        const unsigned c = byte(0);
        size_t len = 0;
        // The range allowed for the second byte. It is narrowed for four lead bytes: e0 and f0
        // would otherwise admit overlong forms, ed the surrogates (ed a0 80 is U+D800) and f4
        // values above U+10FFFF.
        unsigned lo = 0x80, hi = 0xbf;
        // c0 and c1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return fail("invalid UTF-8");
        }
        if (byte(1) < lo || byte(1) > hi) return fail("invalid UTF-8");
        for (size_t i = 2; i < len; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xbf) return fail("invalid UTF-8");
        }
        out->append(mText, mPos, len);
        mPos += len;
        return true;
    }

    // Appends the decoded string to `out`, with the cursor on the opening quote at entry and past
    // the closing one on success. Also used for member names.
    bool parseString(std::string* out) {
        ++mPos;  // the opening quote
        for (;;) {
            if (mPos >= mText.size()) return fail("unterminated string");
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be
            // taken for control characters.
            const unsigned char c = static_cast<unsigned char>(mText[mPos]);
            if (c == '"') {
                ++mPos;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c >= 0x80) {
                if (!copyUtf8(out)) return false;
                continue;
            }
            ++mPos;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (mPos >= mText.size()) return fail("unterminated string");
            const char e = mText[mPos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(&cp)) return false;
                    // A low half may only come second, so one met here has no partner.
                    if (cp >= 0xdc00 && cp <= 0xdfff) return fail("unpaired surrogate");
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        uint32_t low = 0;
                        if (mText.compare(mPos, 2, "\\u") != 0) return fail("unpaired surrogate");
                        mPos += 2;
                        if (!hex4(&low)) return false;
                        if (low < 0xdc00 || low > 0xdfff) return fail("unpaired surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    appendUtf8(cp, out);
                    break;
                }
                default:
                    return fail("invalid escape");
            }
        }
    }

    // Checks the grammar and keeps the token as written, with no conversion. Long integers
    // therefore lose no digits, and 1.0 stays 1.0 when written back.
    bool parseNumber(std::string* out) {
        const size_t start = mPos;
        const auto digitAt = [&](size_t i) {
            return i < mText.size() && mText[i] >= '0' && mText[i] <= '9';
        };
        if (mPos < mText.size() && mText[mPos] == '-') ++mPos;
        if (!digitAt(mPos)) return fail("invalid value");
        // A leading zero ends the integer part, so "01" stops after the 0 and the caller then
        // fails on the 1.
        if (mText[mPos] == '0') {
            ++mPos;
        } else {
            while (digitAt(mPos)) ++mPos;
        }
        if (mPos < mText.size() && mText[mPos] == '.') {
            ++mPos;
            if (!digitAt(mPos)) return fail("invalid number");
            while (digitAt(mPos)) ++mPos;
        }
        if (mPos < mText.size() && (mText[mPos] == 'e' || mText[mPos] == 'E')) {
            ++mPos;
            if (mPos < mText.size() && (mText[mPos] == '+' || mText[mPos] == '-')) ++mPos;
            if (!digitAt(mPos)) return fail("invalid number");
            while (digitAt(mPos)) ++mPos;
        }
        *out = mText.substr(start, mPos - start);
        return true;
    }

    // A reference, so the text must outlive the parser.
    const std::string& mText;
    size_t mPos = 0;
    std::string mError;
};

void writeString(const std::string& s, std::string* out) {
    *out += '"';
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += ch;
        } else if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            *out += "\\u00";
            *out += kHex[c >> 4];
            *out += kHex[c & 0xf];
        } else {
            *out += ch;
        }
    }
    *out += '"';
}

// Numbers and booleans go out as their stored token and members in their stored order, so a parsed
// document changes only in its spacing and string escapes. The recursion is as deep as the tree,
// which parse() keeps within kMaxDepth.
void writeValue(const Value& v, std::string* out) {
    switch (v.type) {
        case Value::Type::kNull:
            *out += "null";
            break;
        case Value::Type::kBool:
        case Value::Type::kNumber:
            *out += v.text;
            break;
        case Value::Type::kString:
            writeString(v.text, out);
            break;
        case Value::Type::kArray:
            *out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i != 0) *out += ',';
                writeValue(v.items[i], out);
            }
            *out += ']';
            break;
        case Value::Type::kObject:
            *out += '{';
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i != 0) *out += ',';
                writeString(v.members[i].first, out);
                *out += ':';
                writeValue(v.members[i].second, out);
            }
            *out += '}';
            break;
    }
}

}  // namespace

// On failure `out` may hold the part read so far. `errorOffset` is left untouched on success.
bool parse(const std::string& text, Value* out, std::string* error, size_t* errorOffset) {
    Parser p(text);
    if (p.parseDocument(out, error)) return true;
    if (errorOffset != nullptr) *errorOffset = p.offset();
    return false;
}

size_t lineOf(const std::string& text, size_t offset) {
    size_t line = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
    }
    return line;
}

// The result points into `object` and lasts only as long as its members are unchanged. A parsed
// value of another type has no members and so gives null.
const Value* member(const Value& object, const char* name) {
    for (const auto& m : object.members) {
        if (m.first == name) return &m.second;
    }
    return nullptr;
}


void write(const Value& v, std::string* out) { writeValue(v, out); }

}  // namespace strictjson
