// The JSON that case files are written in, as the strict reader reads it: every value keeps the
// line it starts on, so a refusal can name it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace camres_testkit {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    size_t line = 0;
    bool boolean = false;
    // Numbers are kept as integers: case files hold no fractions.
    bool integral = false;
    int64_t integer = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;  // in file order, keys unique

    const JsonValue* find(const std::string& key) const;
};

// Parses `text`; false with "<line>: <reason>" in *error.
bool parseJson(const std::string& text, JsonValue* out, std::string* error);

// The lowercase hex SHA-256 of `data`.
std::string sha256Hex(const uint8_t* data, size_t size);

}  // namespace camres_testkit
