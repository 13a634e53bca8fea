// SPDX-License-Identifier: MIT
// JSON strings and hex byte strings for ixstat, ixdump and ixload.
#include "tools/json_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ixcore {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Without the unsigned cast, a byte such as 0xE9 could be negative as a char and print as
        // ffffffe9 instead of 00e9.
        const auto byte = static_cast<uint8_t>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte > 0x7E) {
            // Six characters of escape and the closing NUL need 7 of these 8 bytes.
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

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// Empty text succeeds with no bytes. On a bad digit, out keeps the pairs decoded before it, so use
// out only after true.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

}  // namespace ixcore

namespace ixcore {

// A linear search in text order, so the first of two members with the same name wins. The pointer
// leads into members and lasts only as long as that vector is left unchanged.
const JsonValue* JsonValue::get(const char* name) const {
    if (kind != Kind::object) return nullptr;
    for (const Member& m : members)
        if (m.name == name) return &m.value;
    return nullptr;
}

namespace {

// A recursive-descent reader over one text; depth is bounded so that a
// hostile line cannot exhaust the stack.
struct JsonReader {
    const std::string& s;
    size_t at = 0;
    std::string why;

    void blanks() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\r' || s[at] == '\n')) ++at;
    }
    bool fail(const char* what) {
        // The column counts bytes from 1 and is taken from at, so call this before moving at past
        // the offending place.
        if (why.empty()) why = std::string(what) + " at column " + std::to_string(at + 1);
        return false;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        // compare stops at the end of s, so a cut-off "tru" is a mismatch and not an overrun.
        if (s.compare(at, n, word) != 0) return fail("an unknown word");
        at += n;
        return true;
    }
    bool string(std::string& out) {
        if (at >= s.size() || s[at] != '"') return fail("a string expected");
        for (++at; at < s.size() && s[at] != '"'; ++at) {
            if (s[at] != '\\') {
                out += s[at];
                continue;
            }
            // A backslash as the last character leaves at at the end, which the check after the
            // loop reports as unterminated.
            if (++at >= s.size()) break;
            const char e = s[at];
            if (e == 'u') {
                std::vector<uint8_t> code;
                if (at + 4 >= s.size() || !parseHexBytes(s.substr(at + 1, 4), code) || code[0] != 0)
                    return fail("a \\u escape beyond one byte");
                out += static_cast<char>(code[1]);
                at += 4;
            } else if (e == 'n') out += '\n';
            else if (e == 't') out += '\t';
            else if (e == 'r') out += '\r';
            else if (e == 'b') out += '\b';
            else if (e == 'f') out += '\f';
            else out += e;
        }
        if (at >= s.size()) return fail("an unterminated string");
        ++at;
        return true;
    }
    bool number(JsonValue& out) {
        const size_t start = at;
        if (at < s.size() && s[at] == '-') ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == start || (at == start + 1 && s[start] == '-')) return fail("a value expected");
        out.kind = JsonValue::Kind::number;
        if (at < s.size() && (s[at] == '.' || s[at] == 'e' || s[at] == 'E')) {
            // A fraction (ixstat's fill ratios): kept in real, not an integer.
            char* end = nullptr;
            // Reads again from start, sign and whole part included. Where strtod stops becomes the
            // new position, so for "1e" the 'e' is left over and the caller rejects it.
            out.real = std::strtod(s.c_str() + start, &end);
            at = static_cast<size_t>(end - s.c_str());
            out.integer = false;
            return true;
        }
        // strtoll sets errno on overflow but never clears it, so an old error would otherwise look
        // like one here.
        errno = 0;
        out.number = std::strtoll(s.c_str() + start, nullptr, 10);
        if (errno != 0) return fail("a number out of range");
        out.real = static_cast<double>(out.number);
        out.kind = JsonValue::Kind::number;
        return true;
    }
    template <typename Item>
    bool sequence(char close, Item item) {
        ++at;
        blanks();
        // An empty list is accepted only here, before the first item. After a comma an item must
        // follow, so "[1,]" fails.
        if (at < s.size() && s[at] == close) return ++at, true;
        while (true) {
            if (!item()) return false;
            blanks();
            if (at < s.size() && s[at] == ',') {
                ++at;
                continue;
            }
            if (at < s.size() && s[at] == close) return ++at, true;
            return fail("a ',' or a closing bracket expected");
        }
    }
    bool value(JsonValue& out, int depth) {
        blanks();
        // The outermost value has depth 0, so 17 brackets may be open at once and a value inside
        // the 17th is refused.
        if (depth > 16) return fail("nesting too deep");
        if (at >= s.size()) return fail("a value expected");
        const char c = s[at];
        if (c == '{') {
            out.kind = JsonValue::Kind::object;
            return sequence('}', [&] {
                std::string key;
                blanks();
                if (!string(key)) return false;
                blanks();
                if (at >= s.size() || s[at] != ':') return fail("a ':' expected");
                ++at;
                // The member is stored first and its value parsed in place. Nested calls grow only
                // that value's own vectors, so the reference from back() stays good.
                out.members.push_back({std::move(key), JsonValue{}});
                return value(out.members.back().value, depth + 1);
            });
        }
        if (c == '[') {
            out.kind = JsonValue::Kind::array;
            return sequence(']', [&] {
                out.items.emplace_back();
                return value(out.items.back(), depth + 1);
            });
        }
        if (c == '"') {
            out.kind = JsonValue::Kind::string;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.kind = JsonValue::Kind::boolean;
            out.flag = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        // Kind is not set here: each out arrives freshly made, with kind null already.
        if (c == 'n') return literal("null");
        return number(out);
    }
};

}  // namespace

bool parseJson(const std::string& text, JsonValue& out, std::string& why) {
    JsonReader reader{text, 0, {}};
    // Clears what an earlier parse left, since the reader appends to text, items and members.
    // After a failure out may hold a partly read value.
    out = JsonValue{};
    bool ok = reader.value(out, 0);
    reader.blanks();
    // Only blanks may follow the value: "1 2" stops at index 2 of 3 and fails at column 3.
    if (ok && reader.at != text.size()) ok = reader.fail("text after the value");
    why = reader.why;
    return ok;
}

}  // namespace ixcore
