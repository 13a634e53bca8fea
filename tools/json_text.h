// The few pieces of JSON the tools write and read: strings with escapes and
// hex byte strings. One object a line, no nesting beyond what they print.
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
