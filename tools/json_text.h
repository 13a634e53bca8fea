// SPDX-License-Identifier: MIT
// The JSON the tools write and read: strings with escapes and hex byte
// strings written here, whole texts parsed by nlohmann-json into JsonValue
// (a repeated key in one object refused).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixcore {

// A JSON string literal of text (bytes above 0x7E and controls escaped as \u00XX).
std::string jsonString(const std::string& text);
std::string hexBytes(const uint8_t* bytes, size_t length);
// False unless text is an even number of hex digits.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out);

}  // namespace ixcore

namespace ixcore {

// A parsed JSON value. A number is in real; an integer also in number
// (integer true), the only kind the dump's fields take.
struct JsonValue {
    enum class Kind : uint8_t { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool flag = false;
    bool integer = true;
    int64_t number = 0;
    double real = 0;
    std::string text;
    std::vector<JsonValue> items;
    // A struct of its own, not a std::pair: pair<string, JsonValue> asks,
    // while JsonValue is still incomplete, whether JsonValue can be built,
    // which clang with libstdc++ 12 refuses.
    struct Member;
    std::vector<Member> members;

    // The member of an object by name; nullptr when absent or not an object.
    const JsonValue* get(const char* name) const;
};

struct JsonValue::Member {
    std::string name;
    JsonValue value;
};

// One whole JSON text (a line of a dump); false with why set otherwise: a
// syntax error, nesting deeper than 16 levels, or a key given twice in one
// object (the parser alone would keep the last).
bool parseJson(const std::string& text, JsonValue& out, std::string& why);

}  // namespace ixcore
