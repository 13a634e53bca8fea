// The three file-set definitions of the board, with every value.
#include "pack/board.h"

#include "files/build.h"

namespace ixcore {

namespace {

constexpr uint16_t setMode = multiUser ? 3 : 2;   // shared + permanent, or permanent

const SegmentDef userIndexSegments[] = {{16, 16, 0x00}, {0, 16, 0x00}};
const SegmentDef levelIndexSegments[] = {{102, 2, 0x18}, {16, 16, 0x00}};
const SegmentDef handleIndexSegments[] = {{32, 15, 0x02}};
const SegmentDef sequenceIndexSegments[] = {{104, 4, 0x03}};
const SegmentDef usernumIndexSegments[] = {{1, 4, 0x00}, {5, 2, 0x00}};
const SegmentDef forumIndexSegments[] = {{5, 2, 0x00}};

const IndexDef usersIndexes[] = {
    {32, 0, 0, 1, 32, 2, userIndexSegments, "user_index"},
    {22, 0, 1, 1, 32, 2, levelIndexSegments, "level_index"},
    {15, 0, 0, 1, 32, 1, handleIndexSegments, "handle_index"},
    {4, 0, 0, 0, 0, 1, sequenceIndexSegments, "sequence_index"},
};

const IndexDef memberIndexes[] = {
    {6, 0, 0, 1, 0, 2, usernumIndexSegments, "usernum_idx"},
    {6, 0, 1, 1, 0, 1, forumIndexSegments, "forum_idx"},
};

}  // namespace

FileSetDef dummylokSet = {dummylokName, 0, 128, 0, 3, 0, 0, 0, nullptr, "delflag", "delflag", -1};
FileSetDef usersSet = {usersName, multiUser ? 1 : 0, 414, 4096, setMode, 4, 4096, setMode, usersIndexes,
                       "first", "fmes", -1};
FileSetDef memberSet = {memberName, multiUser ? 11 : 10, 26, 4096, setMode, 2, 4096, setMode, memberIndexes,
                        "seq", "ljoined", -1};

}  // namespace ixcore
