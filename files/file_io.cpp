// SPDX-License-Identifier: MIT
// DOS handles under the open-handle limit, opening and closing files with
// their headers, and positioned block I/O.
#include "files/file_io.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "files/build.h"
#include "files/create.h"
#include "files/errors.h"
#include "platform/dos.h"

namespace ixcore {

namespace {

// Access and sharing of a handle opened for the given FileMode. Shared and
// read-only together is a reader beside the running board (the pack run's
// preview): read-only, deny none, in both builds, so that it neither writes
// nor keeps out packnet or the board's programs.
void chooseOpenMode(uint16_t mode, DosAccess& access, DosSharing& sharing) {
    const bool sharedReader = (mode & modeShared) && (mode & modeReadOnly);
    if constexpr (multiUser) {
        if (mode & modeShared) {
            access = sharedReader ? DosAccess::readOnly : DosAccess::readWrite;
            sharing = DosSharing::denyNone;
        } else if (mode & modeReadOnly) {
            access = DosAccess::readOnly;
            sharing = DosSharing::denyWrite;
        } else {
            access = DosAccess::readWrite;
            sharing = DosSharing::denyReadWrite;
        }
    } else {
        access = sharedReader ? DosAccess::readOnly : DosAccess::readWrite;
        sharing = sharedReader ? DosSharing::denyNone : DosSharing::compatibility;
    }
}

bool isReserved(FileState state) { return state == stateReserved || state == stateSuspendedReserved; }

// Reads the host header and, for an index file, its member headers into
// images[] without touching the table, so that a refused open leaves every
// entry (also those of other files) as it was.
int16_t readHeaderImages(FileLayer& ix, FileControl* host, FileHeader* images) {
    uint8_t bytes[fileHeaderSize];
    if (const int16_t error = blockIo(ix, ioRead, host, 0, bytes, fileHeaderSize)) return error;
    decodeHeader(bytes, images[0]);
    if (images[0].fileKind != indexFile || images[0].memberCount <= 0 || images[0].memberCount > 31) return 0;
    for (int16_t k = 1; k <= images[0].memberCount; ++k) {
        if (const int16_t error = blockIo(ix, ioRead, host, 64u * static_cast<uint32_t>(k), bytes, fileHeaderSize))
            return error;
        decodeHeader(bytes, images[k]);
    }
    return 0;
}

}  // namespace

bool keyTypeComparable(uint8_t keyType) {
    // Bits 0x04 and 0x08 are the lead and trail compression of plain keys,
    // 0x01 reversed bytes (never compressed), and 0x10 is ignored.
    const uint8_t t = keyType & static_cast<uint8_t>(~0x10);
    return t == 0 || t == 0x04 || t == 0x08 || t == 0x0C || t == 0x01;
}

int16_t checkHeaderImages(const FileHeader* images, int16_t sectorsPerNode, int16_t membersAllowed, HeaderRefusal& why) {
    why = HeaderRefusal{};
    auto refuse = [&](int16_t error, int16_t header, const char* field, unsigned offset, uint32_t value) {
        why = HeaderRefusal{error, header, field, offset, value};
        return error;
    };
    auto u16 = [](int16_t v) { return static_cast<uint32_t>(static_cast<uint16_t>(v)); };
    const FileHeader& h = images[0];
    // In the order the error numbers take precedence.
    if (h.fileKind != fixedData && h.fileKind != indexFile && h.fileKind != variableData)
        return refuse(BAD_FILE_KIND, 0, "fileKind", headerAtFileKind, u16(h.fileKind));
    if (h.nodeSize > 128u * static_cast<uint16_t>(sectorsPerNode))
        return refuse(NODE_SIZE_TOO_BIG, 0, "nodeSize", headerAtNodeSize, h.nodeSize);
    if (h.formatMarker != formatMarkerValue)
        return refuse(BAD_FORMAT_MARKER, 0, "formatMarker", headerAtFormatMarker, h.formatMarker);
    // A negative key length is as unusable as one above 64.
    if (static_cast<uint16_t>(h.keyLength) > maxKeyLength)
        return refuse(KEY_TOO_LONG, 0, "keyLength", headerAtKeyLength, u16(h.keyLength));
    if (h.updateFlag == updateFlaggedC) return refuse(FILE_FLAGGED, 0, "updateFlag", headerAtUpdateFlag, h.updateFlag);
    // Every entry finds its host memberIndex slots before it, so a host must
    // carry exactly 0 there.
    if (h.memberCount < 0 || h.memberCount > 31)
        return refuse(BAD_MEMBER, 0, "memberCount", headerAtMemberCount, u16(h.memberCount));
    if (h.memberIndex != 0) return refuse(BAD_MEMBER, 0, "memberIndex", headerAtMemberIndex, u16(h.memberIndex));
    if (h.updateFlag != 0) return refuse(FILE_NOT_CLEAN, 0, "updateFlag", headerAtUpdateFlag, h.updateFlag);
    if (h.fileKind != indexFile && h.memberCount > 0)
        return refuse(FILE_NOT_CLEAN, 0, "memberCount", headerAtMemberCount, u16(h.memberCount));
    if (h.memberCount > membersAllowed)
        return refuse(BAD_FILE_NUMBER, 0, "memberCount", headerAtMemberCount, u16(h.memberCount));
    for (int16_t k = 0; k <= h.memberCount; ++k) {
        const FileHeader& m = images[k];
        if (m.keyType == 2 || m.keyType == 3) return refuse(BAD_KEY_TYPE, k, "keyType", headerAtKeyType, m.keyType);
        if (k == 0) continue;
        if (static_cast<uint16_t>(m.keyLength) > maxKeyLength)
            return refuse(KEY_TOO_LONG, k, "keyLength", headerAtKeyLength, u16(m.keyLength));
        if (m.memberIndex != k) return refuse(BAD_MEMBER, k, "memberIndex", headerAtMemberIndex, u16(m.memberIndex));
    }
    // A fixed-length file's slots need room for the deleted mark and the
    // chain's link, and its header carries no index fields.
    if (h.fileKind == fixedData) {
        if (h.recordLength < 5) return refuse(RECORD_TOO_SHORT, 0, "recordLength", headerAtRecordLength, h.recordLength);
        if (h.nodeSize != 0) return refuse(BAD_HEADER_FIELD, 0, "nodeSize", headerAtNodeSize, h.nodeSize);
        if (h.keyType != 0) return refuse(BAD_KEY_TYPE, 0, "keyType", headerAtKeyType, h.keyType);
        if (h.keyLength != 0) return refuse(BAD_HEADER_FIELD, 0, "keyLength", headerAtKeyLength, u16(h.keyLength));
        return 0;
    }
    // Nodes are read and written nodeSize bytes at a time (a transfer of 0
    // would be one of recordLength bytes), and their entries placed by the
    // key length: an index, or a variable-length file's space index, must be
    // one that creation could have made.
    for (int16_t k = 0; k <= h.memberCount; ++k) {
        const FileHeader& m = images[k];
        if (m.keyLength < 1) return refuse(KEY_TOO_LONG, k, "keyLength", headerAtKeyLength, u16(m.keyLength));
        FileHeader limits;
        setNodeLimits(limits, h.nodeSize, m.keyLength, m.keyType, m.duplicateFlag);
        if (limits.interiorMaxEntries < 3) return refuse(NODE_TOO_SMALL, k, "nodeSize", headerAtNodeSize, h.nodeSize);
    }
    if (h.fileKind != indexFile) return 0;
    // An index file is one a creation made: nodes of 128-byte sectors, every
    // member an index header in its place, each key of a type the comparison
    // takes, and the node limits its node size and key give (the node
    // buffers hold that much and no more).
    if (h.nodeSize % 128 != 0) return refuse(BAD_HEADER_FIELD, 0, "nodeSize", headerAtNodeSize, h.nodeSize);
    for (int16_t k = 0; k <= h.memberCount; ++k) {
        const FileHeader& m = images[k];
        if (k > 0) {
            if (m.formatMarker != formatMarkerValue)
                return refuse(BAD_FORMAT_MARKER, k, "formatMarker", headerAtFormatMarker, m.formatMarker);
            if (m.fileKind != indexFile) return refuse(BAD_FILE_KIND, k, "fileKind", headerAtFileKind, u16(m.fileKind));
            if (m.updateFlag != 0) return refuse(FILE_NOT_CLEAN, k, "updateFlag", headerAtUpdateFlag, m.updateFlag);
        }
        if (!keyTypeComparable(m.keyType)) return refuse(BAD_KEY_TYPE, k, "keyType", headerAtKeyType, m.keyType);
        if (m.duplicateFlag > 1)
            return refuse(BAD_HEADER_FIELD, k, "duplicateFlag", headerAtDuplicateFlag, m.duplicateFlag);
        // Limits other than creation's only move the moment a node splits;
        // limits past the node's entry area would fill it beyond its buffer.
        const uint16_t area = h.nodeSize > 14 ? static_cast<uint16_t>(h.nodeSize - 14) : 0;   // past the node header
        if (m.leafMaxBytes > area)
            return refuse(BAD_HEADER_FIELD, k, "leafMaxBytes", headerAtLeafMaxBytes, m.leafMaxBytes);
        if (m.interiorMaxBytes > area)
            return refuse(BAD_HEADER_FIELD, k, "interiorMaxBytes", headerAtInteriorMaxBytes, m.interiorMaxBytes);
    }
    return 0;
}

int16_t checkHeaderBytes(const uint8_t* bytes, size_t size, int16_t sectorsPerNode, HeaderRefusal& why) {
    why = HeaderRefusal{};
    FileHeader images[32];
    if (size < fileHeaderSize) {
        why.error = READ_SHORT;
        return READ_SHORT;
    }
    decodeHeader(bytes, images[0]);
    if (images[0].fileKind == indexFile && images[0].memberCount > 0 && images[0].memberCount <= 31) {
        if (size < fileHeaderSize * (static_cast<size_t>(images[0].memberCount) + 1)) {
            why.error = READ_SHORT;
            return READ_SHORT;
        }
        for (int16_t k = 1; k <= images[0].memberCount; ++k) decodeHeader(bytes + fileHeaderSize * k, images[k]);
    }
    return checkHeaderImages(images, sectorsPerNode, 31, why);
}

void describeHeaderRefusal(const HeaderRefusal& why, char* out, size_t size) {
    if (size == 0) return;
    if (why.field == nullptr) {
        std::snprintf(out, size, "its headers cannot be read whole (error %d)", static_cast<int>(why.error));
        return;
    }
    const unsigned byte = fileHeaderSize * static_cast<unsigned>(why.header) + why.offset;
    char member[32] = "";
    if (why.header > 0) std::snprintf(member, sizeof member, " of index %d", static_cast<int>(why.header));
    // One-byte fields are flags and types: their bits tell more in hex.
    const bool oneByte = why.offset == headerAtUpdateFlag || why.offset == headerAtKeyType ||
                         why.offset == headerAtDuplicateFlag;
    if (oneByte)
        std::snprintf(out, size, "header field %s%s (byte %u) is 0x%02X (error %d)", why.field, member, byte,
                      static_cast<unsigned>(why.value), static_cast<int>(why.error));
    else
        std::snprintf(out, size, "header field %s%s (byte %u) is %u (error %d)", why.field, member, byte,
                      static_cast<unsigned>(why.value), static_cast<int>(why.error));
}

namespace {

// Copies a path into the entry; false when it does not fit the 63 characters.
bool storeName(FileControl* entry, const char* name) {
    const size_t length = std::strlen(name);
    if (length >= fileNameSize) return false;
    std::memcpy(entry->fileName, name, length + 1);
    return true;
}

}  // namespace

int16_t openDosFile(FileLayer& ix, FileControl* entry, uint16_t mode) {
    DosAccess access;
    DosSharing sharing;
    chooseOpenMode(mode, access, sharing);
    const bool counted = (mode & modePermanent) == 0;
    if (counted && ix.openHandleCount >= maxOpenHandles) suspendLeastRecentFile(ix);
    int16_t handle = dosOpen(entry->fileName, access, sharing);
    if (handle < 0 && suspendLeastRecentFile(ix) == 1) handle = dosOpen(entry->fileName, access, sharing);
    if (counted && handle >= 0) ++ix.openHandleCount;
    return handle;
}

int16_t createDosFile(FileLayer& ix, FileControl* entry) {
    const bool counted = (entry->header.fileMode & modePermanent) == 0;
    if (counted && ix.openHandleCount >= maxOpenHandles) suspendLeastRecentFile(ix);
    int16_t handle = dosCreateNew(entry->fileName);
    // A file that exists is an answer, not a want of handles: no retry.
    if (handle == dosFailed && suspendLeastRecentFile(ix) == 1) handle = dosCreateNew(entry->fileName);
    if (counted && handle >= 0) ++ix.openHandleCount;
    return handle;
}

int16_t reopenDosFile(FileLayer& ix, FileControl* entry) {
    if (closeHandle(ix, entry) != 0) {
        entry->handle = -1;
        return setIoError(ix, HANDLE_REOPEN_FAILED);
    }
    // While its handle is closed the entry must not be chosen for suspension
    // by the open below: that would close it a second time.
    const uint16_t stamp = entry->lastUse;
    entry->lastUse = 0;
    entry->handle = openDosFile(ix, entry, entry->header.fileMode);
    entry->lastUse = stamp;
    if (entry->handle < 0) return setIoError(ix, HANDLE_REOPEN_FAILED);
    return 0;
}

int16_t closeHandle(FileLayer& ix, FileControl* entry) {
    if ((entry->header.fileMode & modePermanent) == 0 && ix.openHandleCount > 0) --ix.openHandleCount;
    return dosClose(entry->handle) == 0 ? 0 : -1;
}

int16_t suspendLeastRecentFile(FileLayer& ix) {
    FileControl* chosen = nullptr;
    for (int16_t i = 0; i < ix.fileCount; ++i) {
        FileControl& e = ix.fileTable[i];
        if (e.state != stateOpen || e.header.memberIndex != 0 || (e.header.fileMode & modePermanent) ||
            e.lastUse == 0)
            continue;
        // On equal stamps the higher file number wins.
        if (chosen == nullptr || e.lastUse <= chosen->lastUse) chosen = &e;
    }
    if (chosen == nullptr) return 0;
    if (closeFile(ix, static_cast<FileNo>(chosen - ix.fileTable), chosen->header.fileMode) != 0) return 0;
    chosen->lastUse = 0;
    for (int16_t k = 0; k <= chosen->header.memberCount; ++k) {
        FileControl& e = chosen[k];
        e.state = e.state == stateReserved ? stateSuspendedReserved : stateSuspended;
    }
    return 1;
}

int16_t openFile(FileLayer& ix, FileNo fileNo, const char* name, uint16_t mode) {
    ix.ioError = 0;
    ix.headerRefusal = HeaderRefusal{};
    ix.headerRefusalFile[0] = '\0';
    if (fileNo < 0 || fileNo >= ix.fileCount) return setIoError(ix, BAD_FILE_NUMBER);
    FileControl* entry = &ix.fileTable[fileNo];
    if (entry->state != stateFree) return setIoError(ix, FILE_NUMBER_IN_USE);

    // Until the headers are accepted the free entry's header only says how
    // the handle was opened, so closing it again keeps the handle count true.
    entry->header = FileHeader{};
    entry->header.fileMode = mode;
    if (!storeName(entry, name)) return setIoError(ix, OPEN_FAILED);
    entry->lastUse = 0;
    entry->handle = openDosFile(ix, entry, mode);
    if (entry->handle < 0) return setIoError(ix, OPEN_FAILED);

    FileHeader images[32];
    int16_t error = readHeaderImages(ix, entry, images);
    if (error != 0) {
        ix.headerRefusal.error = error;
    } else {
        error = checkHeaderImages(images, ix.sectorsPerNode, static_cast<int16_t>(ix.fileCount - fileNo - 1),
                                  ix.headerRefusal);
    }
    if (ix.headerRefusal.error != 0) std::memcpy(ix.headerRefusalFile, entry->fileName, fileNameSize);
    const int16_t members = error == 0 ? images[0].memberCount : 0;
    for (int16_t k = 1; error == 0 && k <= members; ++k) {
        const FileState state = entry[k].state;
        if (state != stateFree && !isReserved(state)) error = FILE_NUMBER_IN_USE;
    }
    if (error != 0) {
        closeHandle(ix, entry);
        entry->handle = -1;
        return setIoError(ix, error);
    }

    if (images[0].fileKind == variableData) mode = static_cast<uint16_t>(mode | modeVariable);
    for (int16_t k = 0; k <= members; ++k) entry[k].header = images[k];
    if (mode != entry->header.fileMode) {
        entry->header.fileMode = mode;
        if ((mode & modeReadOnly) == 0) {
            error = writeHeaders(ix, entry);
            if (error != 0) {
                closeHandle(ix, entry);
                entry->handle = -1;
                return setIoError(ix, error);
            }
        }
    }

    entry->fileNumber = fileNo;
    entry->lastUse = stampUse(ix, entry);
    entry->serialOffset = 0;
    for (int16_t k = 0; k <= members; ++k) {
        FileControl& e = entry[k];
        e.fileNumber = static_cast<FileNo>(fileNo + k);
        e.currentNode = 0;
        e.currentSlot = 0;
        e.state = stateOpen;
        if (k > 0) e.handle = -1;
    }
    return 0;
}

int16_t closeFile(FileLayer& ix, FileNo fileNo, uint16_t mode) {
    (void)mode;
    ix.ioError = 0;
    if (fileNo < 0 || fileNo >= ix.fileCount) return setIoError(ix, BAD_FILE_NUMBER);
    FileControl* host = &ix.fileTable[fileNo];
    if (host->state == stateFree) return setIoError(ix, FILE_NOT_OPEN);
    // A reserved slot's placeholder header claims memberIndex 0, yet the slot
    // is a member: closing it as a host would close a handle it never had.
    if (host->header.memberIndex > 0 || isReserved(host->state)) return setIoError(ix, BAD_MEMBER);
    const int16_t members = host->header.memberCount;

    if (host->state == stateSuspended) {
        for (int16_t k = 0; k <= members; ++k) host[k].state = stateFree;
        return 0;
    }
    if (host->header.fileKind != fixedData) {
        // An open file means the tables, and with them the pool, were started:
        // the handle is the index layer's, whose write-back this reaches.
        if (const int16_t error = ix.writeBackPooledNodes(host)) return error;
    }
    for (int16_t k = 0; k <= members; ++k) {
        if (host[k].state != stateReserved) host[k].state = stateFree;
    }
    // Every change durable before the mark goes, and its clearing durable
    // before the close counts as done.
    bool durable = true;
    if (host->header.updateFlag != 0) {
        if (dosSyncData(host->handle) != 0) return setIoError(ix, CLOSE_FAILED);
        host->header.updateFlag = 0;
        if (const int16_t error = writeHeaders(ix, host)) return error;
        durable = dosSyncData(host->handle) == 0;
    }
    const int16_t closed = closeHandle(ix, host);
    host->handle = -1;
    if (closed != 0 || !durable) return setIoError(ix, CLOSE_FAILED);
    return 0;
}

namespace {

// Moves length bytes (0: the whole fixed part) at position by transfer,
// which carries the position itself. A handle that is not open, or a
// position DOS cannot reach, is a failed seek, as DOS would report it.
template <typename Transfer>
int16_t transferAt(FileLayer& ix, FileControl* entry, uint32_t position, uint16_t length, int16_t shortError,
                   Transfer transfer) {
    if (!dosPositionable(entry->handle, position)) return setIoError(ix, SEEK_FAILED);
    if (length == 0) length = entry->header.recordLength;
    if (transfer(length) != static_cast<int32_t>(length)) return setIoError(ix, shortError);
    return 0;
}

}  // namespace

int16_t blockIo(FileLayer& ix, IoDirection direction, FileControl* entry, uint32_t position, void* buffer,
                uint16_t length) {
    const bool writing = direction == ioWrite;
    return transferAt(ix, entry, position, length, writing ? WRITE_SHORT : READ_SHORT, [&](uint16_t n) {
        return writing ? dosWriteAt(entry->handle, position, buffer, n)
                       : dosReadAt(entry->handle, position, buffer, n);
    });
}

int16_t passingRead(FileLayer& ix, FileControl* entry, uint32_t position, void* buffer, uint16_t length) {
    return transferAt(ix, entry, position, length, READ_SHORT,
                      [&](uint16_t n) { return dosReadPassingAt(entry->handle, position, buffer, n); });
}

void flushDiskBuffers() { dosDiskReset(); }
void startDiskWrites() { dosStartWriteOuts(); }

int16_t deleteFile(FileLayer& ix, const char* path) {
    if (dosRemove(path) != 0) return setIoError(ix, DELETE_FAILED);
    return 0;
}

}  // namespace ixcore
