// SPDX-License-Identifier: MIT
// JSON strings and hex byte strings for ixstat, ixdump and ixload.
#include "tools/json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

namespace ixcore {

// Turns text and bytes into JSON strings and hex digits, and reads both forms back. Written output
// is plain ASCII, whatever bytes go in. For reading, parseJson lets nlohmann-json build the tree
// while a callback watches the nesting and the keys, and convert then copies the accepted tree
// into a JsonValue. Nothing is kept between calls.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, the byte 0xC3 would otherwise be printed as ffffffc3.
        const auto byte = static_cast<uint8_t>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte > 0x7E) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string hexBytes(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

namespace {

// Takes both cases, although hexBytes writes lower case only; -1 marks any other character.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // An even length is what makes text[i + 1] below a valid digit position. Empty text passes and
    // gives no bytes.
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        // Bytes decoded before the bad digit stay in out, so "3Fzz" returns false with 0x3F in it.
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace ixcore

namespace ixcore {

// The result points into members, so it holds only while they are left unchanged. The first match
// is enough for parsed objects, as parseJson refuses repeated keys.
const JsonValue* JsonValue::get(const char* name) const {
    if (kind != Kind::object) return nullptr;
    for (const Member& m : members)
        if (m.name == name) return &m.value;
    return nullptr;
}

namespace {

// Objects nested deeper than this are refused, so that a hostile line
// cannot exhaust the stack while it is turned into a JsonValue.
constexpr int maxDepth = 16;

// Expects out newly built: each case sets only its own fields and relies on the defaults, such as
// integer being true.
void convert(const nlohmann::json& j, JsonValue& out) {
    switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        out.kind = JsonValue::Kind::null;
        break;
    case nlohmann::json::value_t::boolean:
        out.kind = JsonValue::Kind::boolean;
        out.flag = j.get<bool>();
        break;
    // The parser uses this type for negative integers; those without a minus sign arrive as
    // unsigned below.
    case nlohmann::json::value_t::number_integer:
        out.kind = JsonValue::Kind::number;
        out.number = j.get<int64_t>();
        out.real = static_cast<double>(out.number);
        break;
    case nlohmann::json::value_t::number_unsigned: {
        out.kind = JsonValue::Kind::number;
        const uint64_t v = j.get<uint64_t>();
        // Beyond int64_t: kept in real only, never taken for an integer.
        out.integer = v <= static_cast<uint64_t>(INT64_MAX);
        // 9223372036854775807 still fits; one more gives integer false and number 0.
        out.number = out.integer ? static_cast<int64_t>(v) : 0;
        out.real = static_cast<double>(v);
        break;
    }
    case nlohmann::json::value_t::number_float:
        out.kind = JsonValue::Kind::number;
        // The spelling decides, not the value: 1.0 arrives here and is no integer.
        out.integer = false;
        out.real = j.get<double>();
        break;
    case nlohmann::json::value_t::string:
        out.kind = JsonValue::Kind::string;
        out.text = j.get<std::string>();
        break;
    case nlohmann::json::value_t::array:
        out.kind = JsonValue::Kind::array;
        for (const nlohmann::json& item : j) {
            out.items.emplace_back();
            convert(item, out.items.back());
        }
        break;
    case nlohmann::json::value_t::object:
        out.kind = JsonValue::Kind::object;
        // The library's default object is a sorted map, so members follow key order, not the order
        // in the text.
        for (auto it = j.begin(); it != j.end(); ++it) {
            out.members.push_back({it.key(), JsonValue{}});
            convert(it.value(), out.members.back().value);
        }
        break;
    case nlohmann::json::value_t::binary:
        out.kind = JsonValue::Kind::null;
        break;
    }
}

}  // namespace

bool parseJson(const std::string& text, JsonValue& out, std::string& why) {
    // Clears an earlier result, so a failed parse leaves a null value, and gives convert the
    // defaults it needs.
    out = JsonValue{};
    why.clear();
    // The parser keeps the last of two equal keys; the keys of each open
    // object are kept here so that a repeated one is refused instead.
    std::vector<std::vector<std::string>> open;
    std::string refused;
    const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        // Returning false only discards a value and does not stop the parser, so the first reason
        // is kept and later events are turned away.
        if (!refused.empty()) return false;
        if (depth > maxDepth) {
            refused = "nesting deeper than " + std::to_string(maxDepth) + " levels";
            return false;
        }
        // One key list per open object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        if (event == Event::object_start) open.emplace_back();
        else if (event == Event::object_end && !open.empty()) open.pop_back();
        else if (event == Event::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            std::vector<std::string>& keys = open.back();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                refused = "the key \"" + key + "\" is repeated in one object";
                return false;
            }
            keys.push_back(key);
        }
        return true;
    };
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text, watch);
    } catch (const nlohmann::json::exception& e) {
        // A refusal came earlier in the text than the syntax error, so it is the reason given.
        why = refused.empty() ? std::string(e.what()) : refused;
        return false;
    }
    // Dropping a repeated key can still leave a valid tree, so refused must be tested even after a
    // parse without an exception.
    if (!refused.empty() || parsed.is_discarded()) {
        why = refused.empty() ? "not a JSON value" : refused;
        return false;
    }
    // Runs only on an accepted tree, whose limited depth also bounds convert's recursion.
    convert(parsed, out);
    return true;
}

}  // namespace ixcore
