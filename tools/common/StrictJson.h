// A strict JSON reader (RFC 8259: no trailing commas, no comments, no NaN, UTF-8 only, no
// duplicate keys) and writer, for files from other processes or from users: nothing in them is
// trusted, and the recursion is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace strictjson {

struct Value {
    enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
    std::string text;  // kString: the decoded string; kNumber and kBool: the token as written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // input order
    size_t offset = 0;  // where the value starts in the text
};

// Parses `text` as one document. False with "offset N: <reason>" in *error, and N in *errorOffset
// when given.
bool parse(const std::string& text, Value* out, std::string* error, size_t* errorOffset = nullptr);

// The 1-based line of `offset` in `text`.
size_t lineOf(const std::string& text, size_t offset);

// The member `name` of an object, or null.
const Value* member(const Value& object, const char* name);

// Appends `v` written compactly.
void write(const Value& v, std::string* out);

}  // namespace strictjson
