// SPDX-License-Identifier: MIT
// The file table's small operations: look-up with reopening of suspended
// files, use stamps, header transfer, the update flag and file growth.
#include "files/file_control.h"

#include <cassert>
#include <cstring>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_io.h"
#include "platform/dos.h"

namespace ixcore {

FileLayer::~FileLayer() { releaseBlock(fileTable); }

int16_t FileLayer::writeBackPooledNodes(FileControl*) {
    // Only the index layer starts the tables, and it overrides this.
    assert(false && "file table started without a node pool");
    return 0;
}

namespace {

bool isReservedState(FileState state) { return state == stateReserved || state == stateSuspendedReserved; }

// Members that lie inside the table: a header read from a damaged file must
// never make a transfer walk past the last entry.
constexpr int16_t maxHeaderMembers = 31;

int16_t membersInTable(FileLayer& ix, const FileControl* host) {
    const int16_t count = host->header.memberCount;
    if (count <= 0) return 0;
    const long room = static_cast<long>(ix.fileCount) - 1 - (host - ix.fileTable);
    return static_cast<int16_t>(count < room ? count : room);
}

// Members whose headers travel with the host's in one transfer; an index
// file holds at most 31 of them.
int16_t headerRunMembers(FileLayer& ix, const FileControl* host) {
    const int16_t members = membersInTable(ix, host);
    return members < maxHeaderMembers ? members : maxHeaderMembers;
}

}  // namespace

FileControl* hostOf(FileLayer& ix, FileControl* entry) {
    // A reserved slot still carries its all-zero placeholder header, so its
    // memberIndex says nothing: the host is the nearest defined entry before
    // it whose member range covers it.
    if (isReservedState(entry->state)) {
        for (FileControl* p = entry - 1; p >= ix.fileTable; --p) {
            if (isReservedState(p->state)) continue;
            FileControl* host = p - p->header.memberIndex;
            if (host >= ix.fileTable && host + host->header.memberCount >= entry) return host;
            break;
        }
        return entry;
    }
    return entry - entry->header.memberIndex;
}

FileControl* getFileControl(FileLayer& ix, FileNo fileNo) {
    ix.ioError = 0;
    if (ix.fileCount == 0) {
        setIoError(ix, NOT_STARTED);
        return nullptr;
    }
    if (fileNo < 0 || fileNo >= ix.fileCount) {
        setIoError(ix, BAD_FILE_NUMBER);
        return nullptr;
    }
    FileControl* entry = &ix.fileTable[fileNo];
    switch (entry->state) {
        case stateOpen:
            entry->lastUse = stampUse(ix, entry);
            return entry;
        case stateFree:
            setIoError(ix, FILE_NOT_OPEN);
            return nullptr;
        case stateSuspended:
        case stateSuspendedReserved: {
            FileControl* host = hostOf(ix, entry);
            host->lastUse = 0;
            const int16_t handle = openDosFile(ix, host, host->header.fileMode);
            if (handle < 0) {
                setIoError(ix, REOPEN_FAILED);
                return nullptr;
            }
            host->handle = handle;
            host->lastUse = stampUse(ix, entry);
            for (int16_t k = 0; k <= host->header.memberCount && host + k < ix.fileTable + ix.fileCount; ++k) {
                FileControl* e = host + k;
                e->state = e->state == stateSuspendedReserved ? stateReserved : stateOpen;
            }
            return entry;
        }
        default:
            fatalStop(FATAL_BAD_STATE);
    }
}

uint16_t stampUse(FileLayer& ix, FileControl* entry) {
    if (hostOf(ix, entry)->header.fileMode & modePermanent) return 0;
    ++ix.fileUseCounter;
    if (ix.fileUseCounter != 0) {
        entry->lastUse = ix.fileUseCounter;
        return ix.fileUseCounter;
    }
    // The counter wrapped: move every stamp down so the oldest host stamp
    // becomes 1, keeping the order by age that the suspension choice reads.
    uint16_t least = 0xFFFF;
    for (int16_t i = 0; i < ix.fileCount; ++i) {
        const FileControl& e = ix.fileTable[i];
        if (e.header.memberIndex == 0 && e.lastUse != 0 && e.lastUse < least) least = e.lastUse;
    }
    if (least > 1) {
        const uint16_t shift = static_cast<uint16_t>(least - 1);
        ix.fileUseCounter = static_cast<uint16_t>(0xFFFF - shift);
        for (int16_t i = 0; i < ix.fileCount; ++i) {
            FileControl& e = ix.fileTable[i];
            if (e.lastUse != 0) e.lastUse = static_cast<uint16_t>(e.lastUse - shift);
        }
    } else {
        // The oldest stamp is already 1, so a shift frees nothing and the
        // counter would hand out 0 ("no stamp"). Renumber the host stamps by
        // rank instead: same order, values 1..n, counter at n.
        uint16_t rank = 0;
        uint16_t previous = 0;
        for (;;) {
            uint16_t next = 0;
            for (int16_t i = 0; i < ix.fileCount; ++i) {
                const FileControl& e = ix.fileTable[i];
                if (e.header.memberIndex == 0 && e.lastUse > previous && (next == 0 || e.lastUse < next))
                    next = e.lastUse;
            }
            if (next == 0) break;
            ++rank;
            for (int16_t i = 0; i < ix.fileCount; ++i) {
                FileControl& e = ix.fileTable[i];
                // Stamps already renumbered are at most rank - 1 < next, so
                // they are never taken again.
                if (e.header.memberIndex == 0 && e.lastUse == next) e.lastUse = rank;
            }
            previous = rank;
        }
        ix.fileUseCounter = rank;
    }
    ++ix.fileUseCounter;
    entry->lastUse = ix.fileUseCounter;
    return ix.fileUseCounter;
}

int16_t readHeaders(FileLayer& ix, FileControl* host) {
    // The host and its members in one transfer: the member count of an open
    // file is fixed when it is opened, so the table says how many follow.
    const int16_t members = host->header.fileKind == indexFile ? headerRunMembers(ix, host) : 0;
    const uint16_t length = static_cast<uint16_t>(fileHeaderSize * (1u + static_cast<unsigned>(members)));
    uint8_t bytes[fileHeaderSize * (1 + maxHeaderMembers)];
    if (const int16_t error = blockIo(ix, ioRead, host, 0, bytes, length)) return error;
    // The stored fileMode is whoever opened the file last; ours says how our
    // handle was opened (permanence, read-only, sharing) and must stay.
    const uint16_t ownMode = host->header.fileMode;
    decodeHeader(bytes, host->header);
    if (host->state != stateFree) host->header.fileMode = ownMode;
    for (int16_t k = 1; k <= members; ++k) decodeHeader(bytes + fileHeaderSize * static_cast<unsigned>(k), host[k].header);
    return 0;
}

int16_t writeHeaders(FileLayer& ix, FileControl* entry) {
    FileControl* host = hostOf(ix, entry);
    const int16_t members = headerRunMembers(ix, host);
    const uint16_t length = static_cast<uint16_t>(fileHeaderSize * (1u + static_cast<unsigned>(members)));
    uint8_t bytes[fileHeaderSize * (1 + maxHeaderMembers)];
    encodeHeader(host->header, bytes);
    for (int16_t k = 1; k <= members; ++k) encodeHeader(host[k].header, bytes + fileHeaderSize * static_cast<unsigned>(k));
    return blockIo(ix, ioWrite, host, 0, bytes, length);
}

int16_t markUpdated(FileLayer& ix, FileControl* entry) {
    if constexpr (multiUser) {
        // Changes reach the disk at once under the header lock; the flag stays 0.
        (void)entry;
        return 0;
    } else {
        FileControl* host = hostOf(ix, entry);
        if (host->header.updateFlag != 0) return 0;
        host->header.updateFlag = updateUnderWay;
        // Durable before any change of the file reaches it, or a power cut
        // could keep changes and lose the mark. Until then the file is not
        // marked: a mark that did not become durable is taken back (the file
        // holds no change yet), and the next change tries again.
        if (const int16_t error = writeHeaders(ix, host)) {
            host->header.updateFlag = 0;
            return error;
        }
        if (dosSyncData(host->handle) == 0) return 0;
        host->header.updateFlag = 0;
        writeHeaders(ix, host);
        return setIoError(ix, WRITE_SHORT);
    }
}

int16_t checkWritable(FileLayer& ix, FileControl* entry) {
    if (hostOf(ix, entry)->header.fileMode & modeReadOnly) return setIoError(ix, READ_ONLY);
    return 0;
}

uint32_t extendFile(FileLayer& ix, FileControl* entry, uint16_t length) {
    FileControl* host = hostOf(ix, entry);
    FileHeader& h = host->header;
    const uint32_t start = h.logicalEnd + 1;
    const uint64_t newEnd = static_cast<uint64_t>(h.logicalEnd) + length;
    if (newEnd > 0x7FFFFFFFu) {
        setIoError(ix, FILE_TOO_LARGE);
        return 0;
    }
    h.logicalEnd = static_cast<uint32_t>(newEnd);
    if (h.logicalEnd <= h.physicalEnd) return start;
    if (h.extensionSize <= length) {
        h.physicalEnd = h.logicalEnd;
        return start;
    }
    const uint32_t oldPhysical = h.physicalEnd;
    if (static_cast<uint32_t>(h.extensionSize - 1) > h.physicalEnd)
        h.physicalEnd = static_cast<uint32_t>(h.extensionSize - 1);
    else
        h.physicalEnd += h.extensionSize;
    if (h.logicalEnd > h.physicalEnd) {
        h.physicalEnd = h.logicalEnd;
        return start;
    }

    // Reserve the extension on disk: it reads as 0xFF until it is written.
    uint8_t fill[512];
    std::memset(fill, 0xFF, sizeof fill);
    const uint32_t span = h.physicalEnd - oldPhysical;
    uint32_t at = oldPhysical + 1;
    bool failed = false;
    for (uint32_t i = 0; i < span / 512 && !failed; ++i, at += 512)
        failed = blockIo(ix, ioWrite, host, at, fill, 512) != 0;
    if (!failed && span % 512 != 0)
        failed = blockIo(ix, ioWrite, host, at, fill, static_cast<uint16_t>(span % 512)) != 0;
    if (failed) {
        // The space is still handed out; it grows on disk when written.
        ix.ioError = 0;
        h.physicalEnd = h.logicalEnd;
        return start;
    }
    if (reopenDosFile(ix, host) != 0) return 0;
    return start;
}

uint32_t fileSerialNumber(FileLayer& ix, FileNo fileNo) {
    FileControl* entry = getFileControl(ix, fileNo);
    if (entry == nullptr) return 0;
    FileControl* host = hostOf(ix, entry);
    if constexpr (multiUser) {
        if ((host->header.fileMode & modeShared) && readHeaders(ix, host) != 0) return 0;
    }
    return host->header.serialNumber;
}

}  // namespace ixcore
