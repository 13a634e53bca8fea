// SPDX-License-Identifier: MIT
// The three file-set definitions of the board, with every value.
#include "pack/board.h"

#include "isam/keys.h"
#include "isam/library.h"

namespace ixcore {

namespace {

// In the multi-user build the data and index files are opened shared, which is what makes the byte
// locks take effect on them; otherwise each lock call returns 0 and takes nothing.
constexpr uint16_t setMode = multiUser ? modeShared | modePermanent : modePermanent;

constexpr SegmentDef segment(int16_t offset, int16_t length, uint16_t mode) {
    return {.segmentOffset = offset, .segmentLength = length, .segmentMode = mode};
}

// Last name (offset 16) comes before first name (offset 0), so the 32-byte key sorts by surname.
const SegmentDef userIndexSegments[] = {segment(16, 16, SEG_COPY), segment(0, 16, SEG_COPY)};
// The descending level puts the highest level first, and equal levels follow by last name alone.
const SegmentDef levelIndexSegments[] = {segment(102, 2, SEG_SIGNED_INT | SEG_DESCENDING), segment(16, 16, SEG_COPY)};
const SegmentDef handleIndexSegments[] = {segment(32, 15, SEG_UPPERCASE)};
const SegmentDef sequenceIndexSegments[] = {segment(104, 4, SEG_SERIAL)};
// User number, then forum number: with duplicates refused, a user has at most one membership per
// forum.
const SegmentDef usernumIndexSegments[] = {segment(1, 4, SEG_COPY), segment(5, 2, SEG_COPY)};
const SegmentDef forumIndexSegments[] = {segment(5, 2, SEG_COPY)};

// The order is fixed: sequence_index is reached as USERS + 4, so it must stay fourth. Key lengths
// equal the sum of their segments, except where duplicates are allowed: level_index has 2 + 16 and
// 4 bytes more, 22.
const IndexDef usersIndexes[] = {
    {.keyLength = 32, .keyType = 0, .allowDuplicates = 0, .skipNullKeys = 1, .fillChar = ' ',
     .segmentCount = 2, .segmentList = userIndexSegments, .indexName = "user_index"},
    {.keyLength = 22, .keyType = 0, .allowDuplicates = 1, .skipNullKeys = 1, .fillChar = ' ',
     .segmentCount = 2, .segmentList = levelIndexSegments, .indexName = "level_index"},
    {.keyLength = 15, .keyType = 0, .allowDuplicates = 0, .skipNullKeys = 1, .fillChar = ' ',
     .segmentCount = 1, .segmentList = handleIndexSegments, .indexName = "handle_index"},
    {.keyLength = 4, .keyType = 0, .allowDuplicates = 0, .skipNullKeys = 0, .fillChar = 0,
     .segmentCount = 1, .segmentList = sequenceIndexSegments, .indexName = "sequence_index"},
};

// usernum_idx must stay first, since it is addressed as MEMBER + 1 (12 in the multi-user build, 11
// otherwise).
const IndexDef memberIndexes[] = {
    {.keyLength = 6, .keyType = 0, .allowDuplicates = 0, .skipNullKeys = 1, .fillChar = 0,
     .segmentCount = 2, .segmentList = usernumIndexSegments, .indexName = "usernum_idx"},
    {.keyLength = 6, .keyType = 0, .allowDuplicates = 1, .skipNullKeys = 1, .fillChar = 0,
     .segmentCount = 1, .segmentList = forumIndexSegments, .indexName = "forum_idx"},
};

// Shared in both builds, unlike the other two sets, and without any index.
FileSetDef dummylokDef(char* name) {
    return {.setName = name, .dataFileNo = 0, .dataRecordLength = 128, .dataExtension = 0,
             .dataMode = modeShared | modePermanent, .indexCount = 0, .indexExtension = 0,
             .indexMode = 0, .indexList = nullptr, .firstFieldName = "delflag",
             .lastFieldName = "delflag", .assignedFileNo = -1};
}
FileSetDef usersDef(char* name) {
    return {.setName = name, .dataFileNo = usersFileNo, .dataRecordLength = 414,
             .dataExtension = 4096, .dataMode = setMode, .indexCount = 4, .indexExtension = 4096,
             .indexMode = setMode, .indexList = usersIndexes, .firstFieldName = "first",
             .lastFieldName = "fmes", .assignedFileNo = -1};
}
// The length must equal memberRecordLength: with any other the date sieve notes nothing.
FileSetDef memberDef(char* name) {
    return {.setName = name, .dataFileNo = memberFileNo, .dataRecordLength = 26,
             .dataExtension = 4096, .dataMode = setMode, .indexCount = 2, .indexExtension = 4096,
             .indexMode = setMode, .indexList = memberIndexes, .firstFieldName = "seq",
             .lastFieldName = "ljoined", .assignedFileNo = -1};
}

}  // namespace

// The definitions keep pointers to the name areas, so a path written there later is seen through
// setName without rebuilding them.
BoardSets::BoardSets()
    : dummylokSet(dummylokDef(dummylokName)), usersSet(usersDef(usersName)), memberSet(memberDef(memberName)) {}

}  // namespace ixcore
