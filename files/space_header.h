// SPDX-License-Identifier: MIT
// The 6-byte header in front of every space of a variable-length data file.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

// On disk, little-endian, at the space's position - 6:
//
// | Offset | Size | Field       | Meaning                                                |
// |--------|------|-------------|--------------------------------------------------------|
// | 0      | 2    | mark        | 0xFAFA record, 0xFDFD free space, 0xFBFB space-index node |
// | 2      | 2    | spaceLength | bytes of the data area after the header                |
// | 4      | 2    | usedLength  | bytes of record data; 0 free or just handed out; nodeSize for a node |
struct SpaceHeader {
    uint16_t mark = 0;
    uint16_t spaceLength = 0;
    uint16_t usedLength = 0;
};

inline constexpr unsigned spaceHeaderSize = 6;
inline constexpr uint16_t markUsed = 0xFAFA;
inline constexpr uint16_t markFree = 0xFDFD;
inline constexpr uint16_t markNode = 0xFBFB;

int16_t readSpaceHeader(FileLayer& ix, FileControl* entry, RecordPos pos, SpaceHeader& out);
int16_t writeSpaceHeader(FileLayer& ix, FileControl* entry, RecordPos pos, const SpaceHeader& header);
int16_t checkSpaceMark(FileLayer& ix, const SpaceHeader& header);

}  // namespace ixcore
