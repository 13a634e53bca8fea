// SPDX-License-Identifier: MIT
// A file set as text and back: one JSON object a line, a header line with
// the set's definition (record length, extensions, serial number, slots, and
// every index with its key segments), then one line per active record with
// its slot and bytes. The board's own sets (USERS, MEMBER, DUMMYLOK) are the
// ones whose definitions are known, since the files do not hold segments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "isam/defs.h"
#include "tools/json_text.h"

namespace ixcore {

inline constexpr int64_t dumpFormat = 1;

// Writes the dump of the set to out; false with why set when it cannot.
bool dumpSet(const std::string& setPath, FILE* out, std::string& why);

// A definition read back from a header line, owning its lists.
struct LoadedDefinition {
    FileSetDef def{};
    std::vector<IndexDef> indexes;
    std::vector<std::vector<SegmentDef>> segments;
    std::vector<std::string> indexNames;
    uint32_t serialNumber = 0;
    uint64_t slots = 0;
};

bool definitionFromHeader(const JsonValue& header, LoadedDefinition& out, std::string& why);

// One record line: its slot number and bytes.
bool recordFromLine(const JsonValue& line, uint16_t recordLength, uint64_t& slot, std::vector<uint8_t>& bytes,
                    std::string& why);

}  // namespace ixcore
