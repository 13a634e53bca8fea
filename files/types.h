// SPDX-License-Identifier: MIT
// The small types shared by every layer of the library.
#pragma once

#include <cstdint>

namespace ixcore {

using FileNo = int16_t;       // slot of the file table; a file set takes consecutive numbers
using RecordPos = uint32_t;   // byte offset of a record or space; 0 = none
using NodePos = uint32_t;     // byte offset of an index node; 0 = none

inline constexpr uint32_t maxKeyLength = 64;

}  // namespace ixcore
