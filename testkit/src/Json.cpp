// The case files' JSON reader and the digest their expectations use.
#include "Json.h"

#include <cstring>

namespace camres_testkit {

// Turns JSON text into a tree of JsonValue nodes by recursive descent, and computes SHA-256
// digests as hex text. parseJson puts a Reader over the text, where value picks a routine by the
// first character, and array and object call value again one level deeper. These routines share
// one position and one line count; one that fails leaves its reason in mError, and document joins
// it to the line. find is a linear search that object also uses to refuse repeated keys, and its
// pointer lasts until the members change. sha256Hex keeps no state between calls.
const JsonValue* JsonValue::find(const std::string& key) const {
    for (const auto& m : members) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

namespace {

// Deeper nesting than any case file needs; stops a hostile file from exhausting the stack.
constexpr int kMaxDepth = 32;

// Holds a reference to the text, so the text must outlive the reader. The position moves forward
// only, so one reader serves one document.
class Reader {
  public:
    explicit Reader(const std::string& t) : mText(t) {}

    // Pass a fresh JsonValue: strings, items and members are appended to what is already there.
    // After false it may hold a partly built tree.
    bool document(JsonValue* out, std::string* error) {
        skipSpace();
        if (!value(out, 0)) {
            *error = std::to_string(mLine) + ": " + mError;
            return false;
        }
        skipSpace();
        // One value must fill the text: "1 2" parses the 1, skips the space and is refused at the
        // 2.
        if (mPos != mText.size()) {
            *error = std::to_string(mLine) + ": text after the end of the document";
            return false;
        }
        return true;
    }

  private:
    bool fail(const std::string& why) {
        mError = why;
        return false;
    }

    // Lines are counted nowhere else. That is enough because a raw newline inside a string is
    // refused as a control character, so accepted newlines stand between tokens.
    void skipSpace() {
        while (mPos < mText.size()) {
            const char c = mText[mPos];
            if (c == '\n') {
                ++mLine;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++mPos;
        }
    }

    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        // A text cut off as "tru" differs from the word and is refused. What follows the word is
        // left to the caller: in "truex" the x fails where a comma, a closing bracket or the end
        // is expected.
        if (mText.compare(mPos, n, word) != 0) return fail("unexpected text");
        mPos += n;
        return true;
    }

    // Expects mPos on the value's first character with space already skipped, so that character
    // decides the kind and mLine is the line the value starts on.
    bool value(JsonValue* out, int depth) {
        // The outermost value has depth 0, so 33 arrays may nest, at depths 0 to 32. A value
        // inside the innermost one has depth 33 and is refused before any further recursion.
        if (depth > kMaxDepth) return fail("nested too deeply");
        if (mPos >= mText.size()) return fail("unexpected end of the file");
        out->line = mLine;
        const char c = mText[mPos];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out->kind = JsonValue::Kind::kString;
            return string(&out->text);
        }
        if (c == 't' || c == 'f') {
            out->kind = JsonValue::Kind::kBool;
            out->boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out->kind = JsonValue::Kind::kNull;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return fail(std::string("unexpected character '") + c + "'");
    }

    // Gathers the digits as an unsigned magnitude and applies the sign last, because the magnitude
    // of INT64_MIN does not fit in int64_t.
    bool number(JsonValue* out) {
        out->kind = JsonValue::Kind::kNumber;
        const size_t start = mPos;
        bool negative = false;
        if (mText[mPos] == '-') {
            negative = true;
            ++mPos;
        }
        if (mPos >= mText.size() || mText[mPos] < '0' || mText[mPos] > '9') return fail("bad number");
        // 0 and -0 pass, while 01 and -01 are refused at the digit after the zero.
        if (mText[mPos] == '0' && mPos + 1 < mText.size() && mText[mPos + 1] >= '0' && mText[mPos + 1] <= '9')
            return fail("a number with a leading zero");
        uint64_t v = 0;
        bool overflow = false;
        while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(mText[mPos] - '0');
            // Tests before multiplying, since the product would wrap silently. With v =
            // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6
            // lowers the bound to 1844674407370955160 and sets the flag.
            if (v > (UINT64_MAX - digit) / 10) overflow = true;
            v = v * 10 + digit;
            ++mPos;
        }
        // Comes before the range check, so a fraction is reported as such however long it is. The
        // message keeps the mark that gave it away: 1.5 is quoted as "1." and the dots.
        if (mPos < mText.size() && (mText[mPos] == '.' || mText[mPos] == 'e' || mText[mPos] == 'E'))
            return fail("number " + mText.substr(start, mPos - start + 1) + "...: only whole numbers are allowed");
        // The bound is one higher for negative numbers: -9223372036854775808 is accepted,
        // 9223372036854775808 is not.
        if (overflow || v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1u : 0u))
            return fail("number " + mText.substr(start, mPos - start) + " is out of range");
        out->integral = true;
        // The subtraction is unsigned, so it wraps without overflow: v = 5 gives 2^64 - 5, which
        // converts to -5. Negating a signed value would overflow for INT64_MIN.
        out->integer = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }

    // Starts on the opening quote and leaves mPos just past the closing one. Bytes outside escapes
    // are copied as they are, so UTF-8 text comes through unchanged.
    bool string(std::string* out) {
        ++mPos;  // the opening quote
        while (mPos < mText.size()) {
            const char c = mText[mPos++];
            if (c == '"') return true;
            // Where char is signed, bytes from 0x80 up are negative and would count as control
            // characters without the cast.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // A backslash as the last character of the text is reported as a string that does not
            // end.
            if (mPos >= mText.size()) break;
            const char e = mText[mPos++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    // Checked once here so that the loop can read four characters without testing
                    // the end.
                    if (mPos + 4 > mText.size()) return fail("a short \\u escape");
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = mText[mPos++];
                        // Each digit moves the earlier ones up four bits: 00e9 goes through 0, 0,
                        // 0xe and 0xe9.
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                        else return fail("a bad \\u escape");
                    }
                    // Names and paths of case files need no more than the first plane.
                    if (cp >= 0xd800 && cp <= 0xdfff) return fail("a surrogate \\u escape");
                    if (cp < 0x80) {
                        out->push_back(static_cast<char>(cp));
                    } else if (cp < 0x800) {
                        // Two UTF-8 bytes, the upper five bits first: 0xe9 becomes 0xc3 0xa9.
                        out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                    } else {
                        // Three UTF-8 bytes with four, six and six bits: 0x20ac becomes 0xe2 0x82
                        // 0xac.
                        out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
                        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
                        out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
                    }
                    break;
                }
                default:
                    return fail(std::string("a bad escape \\") + e);
            }
        }
        return fail("a string that does not end");
    }

    bool array(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kArray;
        ++mPos;
        skipSpace();
        // The empty array is handled before the loop because the loop demands a value after each
        // comma as well as at the start. So [1,] is refused at its bracket.
        if (mPos < mText.size() && mText[mPos] == ']') {
            ++mPos;
            return true;
        }
        for (;;) {
            skipSpace();
            JsonValue item;
            if (!value(&item, depth + 1)) return false;
            out->items.push_back(std::move(item));
            skipSpace();
            if (mPos >= mText.size()) return fail("an array that does not end");
            const char c = mText[mPos++];
            if (c == ']') return true;
            if (c != ',') return fail("expected ',' or ']' in an array");
        }
    }

    bool object(JsonValue* out, int depth) {
        out->kind = JsonValue::Kind::kObject;
        ++mPos;
        skipSpace();
        if (mPos < mText.size() && mText[mPos] == '}') {
            ++mPos;
            return true;
        }
        for (;;) {
            skipSpace();
            if (mPos >= mText.size() || mText[mPos] != '"') return fail("expected a member name in quotes");
            std::string key;
            if (!string(&key)) return false;
            // Compares with the members stored so far, before the new value is parsed. Keys stay
            // unique, so find may stop at its first match.
            if (out->find(key) != nullptr) return fail("member \"" + key + "\" given twice");
            skipSpace();
            if (mPos >= mText.size() || mText[mPos] != ':') return fail("expected ':' after \"" + key + "\"");
            ++mPos;
            skipSpace();
            JsonValue v;
            if (!value(&v, depth + 1)) return false;
            out->members.emplace_back(std::move(key), std::move(v));
            skipSpace();
            if (mPos >= mText.size()) return fail("an object that does not end");
            const char c = mText[mPos++];
            if (c == '}') return true;
            if (c != ',') return fail("expected ',' or '}' in an object");
        }
    }

    const std::string& mText;
    size_t mPos = 0;
    size_t mLine = 1;
    std::string mError;
};

// Rotates right. n must be from 1 to 31, since 0 would shift by 32, which is undefined for a
// 32-bit value; the calls below use 2 to 25.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

bool parseJson(const std::string& text, JsonValue* out, std::string* error) {
    Reader r(text);
    return r.document(out, error);
}

std::string sha256Hex(const uint8_t* data, size_t size) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // A copy, because the padding is appended to the message; the input is held twice in memory
    // meanwhile.
    std::vector<uint8_t> msg(data, data + size);
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    // The marker byte and zeros leave room for an 8-byte length at the end of a 64-byte block. A
    // size of 3 gets 52 zeros and fills one block; a size of 56 no longer fits and takes two.
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    // The length is counted in bits, without the padding, and goes in highest byte first.
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (i * 8)));
    for (size_t off = 0; off < msg.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            const uint8_t* p = &msg[off + static_cast<size_t>(i) * 4];
            // Words are big-endian whatever the host's order. The casts matter because a byte
            // would be promoted to int, and a high one shifted by 24 would reach the sign bit.
            w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        }
        // Stretches 16 words to 64, each built from four earlier ones: w[16] uses w[0], w[1], w[9]
        // and w[14]. The sums must wrap at 32 bits, which uint32_t gives.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = hh + S1 + ch + k[i] + w[i];
            const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = S0 + maj;
            // The variables move along by one place, starting from the last, so that each is read
            // before it is overwritten. e and a take the new sums.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the previous state, not replacing it, chains the blocks, so they must be taken
        // in order.
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h) {
        // Highest four bits first, always eight digits a word, so leading zeros stay and the
        // result has 64 characters.
        for (int i = 7; i >= 0; --i) out.push_back(hex[(v >> (i * 4)) & 0xf]);
    }
    return out;
}

}  // namespace camres_testkit
