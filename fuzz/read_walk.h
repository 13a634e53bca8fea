// SPDX-License-Identifier: MIT
// The read side the harnesses share: what fuzz_read does to each open set.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "isam/defs.h"
#include "isam/isam.h"

namespace ixfuzz {

// Walks every index of the open set both ways, looks up targets (0x00 and
// 0xFF keys, the first key, keys from the params part) with equal, at-least
// and at-most and steps around them, and scans the data file both ways. A
// walk longer than limit steps is a finding.
void readSet(ixcore::Isam& ix, const ixcore::FileSetDef& def, const Board& board, uint32_t limit);

}  // namespace ixfuzz
