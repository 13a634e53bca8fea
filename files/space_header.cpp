// SPDX-License-Identifier: MIT
// The 6-byte header in front of each space of a variable-length data file:
// read, written and checked at the space's position - 6.
#include "files/space_header.h"

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_io.h"

namespace ixcore {

// Moves a space header between its six disk bytes and a SpaceHeader, through blockIo on the host
// entry, since a member has no handle of its own. The position given is that of the data area, so
// position 70 means header bytes 64 to 69. Reading accepts whatever mark it finds; checkSpaceMark
// is the separate test for a known one.
int16_t readSpaceHeader(FileLayer& ix, FileControl* entry, RecordPos pos, SpaceHeader& out) {
    if (pos == 0) return setIoError(ix, VAR_POSITION_ZERO);
    FileControl* host = hostOf(ix, entry);
    if (host->header.fileKind == fixedData) return setIoError(ix, WRONG_FILE_KIND);
    uint8_t bytes[spaceHeaderSize];
    // On an error out keeps its earlier contents, as it is assigned only after a full read.
    if (const int16_t error = blockIo(ix, ioRead, host, pos - spaceHeaderSize, bytes, spaceHeaderSize)) return error;
    out.mark = get16le(bytes);
    out.spaceLength = get16le(bytes + 2);
    out.usedLength = get16le(bytes + 4);
    return 0;
}

int16_t writeSpaceHeader(FileLayer& ix, FileControl* entry, RecordPos pos, const SpaceHeader& header) {
    if (pos == 0) return setIoError(ix, VAR_POSITION_ZERO);
    uint8_t bytes[spaceHeaderSize];
    put16le(bytes, header.mark);
    put16le(bytes + 2, header.spaceLength);
    put16le(bytes + 4, header.usedLength);
    return blockIo(ix, ioWrite, hostOf(ix, entry), pos - spaceHeaderSize, bytes, spaceHeaderSize);
}

int16_t checkSpaceMark(FileLayer& ix, const SpaceHeader& header) {
    if (header.mark == markUsed || header.mark == markFree || header.mark == markNode) return 0;
    return setIoError(ix, BAD_SPACE_MARK);
}

}  // namespace ixcore
