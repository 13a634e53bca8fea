// SPDX-License-Identifier: MIT
// The load of a dump through the library: createFileSet, then for each
// record the slots up to its own taken with newRecord, the record written
// and its keys added (what addRecord does, without handing out a new serial
// number: the bytes are the dump's); at the end the slots taken on the way
// are released onto the delete chain and the serial number restored.
#include "tools/set_load.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "files/errors.h"
#include "files/file_control.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "records/records.h"
#include "tools/set_dump.h"
#include "tools/set_stats.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

bool readLine(FILE* in, std::string& line) {
    line.clear();
    int ch = 0;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n') line += static_cast<char>(ch);
    return ch != EOF || !line.empty();
}

struct Loading {
    FileNo data = -1;
    uint64_t firstSlot = 0;
    uint64_t length = 0;
    uint64_t nextSlot = 0;           // slots taken so far
    std::vector<RecordPos> gaps;     // taken on the way, released at the end
};

// Positions are signed 32-bit in the file's header: the largest slot a set
// can hold ends below 2^31.
bool slotFits(const Loading& l, uint64_t slot) { return l.firstSlot + (slot + 1) * l.length <= 0x7FFFFFFFu; }

// Takes slots up to and including slot (a new file hands them out in order
// from the first); all but a record's own slot are gaps.
bool takeSlotsUpTo(Isam& ix, Loading& l, uint64_t slot, bool forRecord, std::string& why) {
    if (!slotFits(l, slot)) {
        why = "slot " + std::to_string(slot) + " lies beyond what a data file can hold";
        return false;
    }
    while (l.nextSlot <= slot) {
        const RecordPos pos = newRecord(ix, l.data);
        if (pos != l.firstSlot + l.nextSlot * l.length) {
            why =
                "slot " + std::to_string(l.nextSlot) + " could not be taken (error " + std::to_string(ix.ioError) + ")";
            return false;
        }
        if (l.nextSlot < slot || !forRecord) l.gaps.push_back(pos);
        ++l.nextSlot;
    }
    return true;
}

bool loadRecords(Isam& ix, Loading& l, FILE* in, uint16_t recordLength, uint64_t slots, std::string& why) {
    std::string text;
    std::vector<uint8_t> bytes;
    uint64_t lineNo = 1;
    while (readLine(in, text)) {
        ++lineNo;
        if (text.empty()) continue;
        JsonValue line;
        uint64_t slot = 0;
        if (!parseJson(text, line, why) || !recordFromLine(line, recordLength, slot, bytes, why)) {
            why = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        if (slot < l.nextSlot) {
            why = "line " + std::to_string(lineNo) + ": slot " + std::to_string(slot) + " does not follow the slots before";
            return false;
        }
        if (!takeSlotsUpTo(ix, l, slot, true, why)) return false;
        const RecordPos pos = static_cast<RecordPos>(l.firstSlot + slot * l.length);
        if (writeRecord(ix, l.data, pos, bytes.data()) != 0 || insertAllKeys(ix, l.data, bytes.data(), pos) != 0) {
            why = "line " + std::to_string(lineNo) + ": the record at slot " + std::to_string(slot) +
                  " could not be stored with its keys (error " +
                  std::to_string(ix.isamError ? ix.isamError : ix.ioError) +
                  (ix.isamError == KEY_EXISTS ? ": its key is already there" : "") + ")";
            return false;
        }
    }
    // The original's deleted slots after its last record.
    return slots == 0 || takeSlotsUpTo(ix, l, slots - 1, false, why);
}

// The gaps released highest first, so the delete chain starts at the lowest.
bool finish(Isam& ix, Loading& l, uint32_t serialNumber, std::string& why) {
    std::sort(l.gaps.begin(), l.gaps.end(), std::greater<>());
    for (const RecordPos pos : l.gaps)
        if (releaseRecord(ix, l.data, pos) != 0) {
            why = "the deleted slot at " + std::to_string(pos) + " could not be released (error " +
                  std::to_string(ix.ioError) + ")";
            return false;
        }
    FileControl* data = getFileControl(ix, l.data);
    if (data == nullptr) return false;
    if (serialNumber != data->header.serialNumber) {
        data->header.serialNumber = std::max(serialNumber, data->header.serialNumber);
        if (markUpdated(ix, data) != 0 || writeHeaders(ix, data) != 0) {
            why = "the data file's serial number could not be written";
            return false;
        }
    }
    return true;
}

}  // namespace

int loadSet(Isam& ix, const std::string& setPath, FILE* in, std::string& why) {
    const std::string base = setBase(setPath);
    std::string text;
    JsonValue header;
    LoadedDefinition loaded;
    if (!readLine(in, text) || !parseJson(text, header, why) || !definitionFromHeader(header, loaded, why)) {
        why = "the first line is not the header of a dump" + (why.empty() ? "" : ": " + why);
        return 2;
    }
    for (const char* ext : {".DAT", ".IDX"})
        if (isRegularFile(base + ext) || isDirectory(base + ext)) {
            why = base + ext + " is already there; ixload writes over nothing";
            return 2;
        }
    const std::string name = baseName(base);
    if (name.size() > 59 || name.find('\\') != std::string::npos) {
        why = "the set's name must have at most 59 characters";
        return 2;
    }
    if (!isDirectory(dirName(base)) || ::chdir(dirName(base).c_str()) != 0) {
        why = dirName(base) + " is not a directory";
        return 2;
    }
    std::vector<char> nameArea(name.begin(), name.end());
    nameArea.push_back('\0');
    loaded.def.setName = nameArea.data();
    if (startIsam(ix, 12, 22, 8) != 0 || createFileSet(ix, &loaded.def) != 0) {
        why = "the set could not be created (error " + std::to_string(ix.isamError) + ")";
        closeAllFiles(ix);
        return 1;
    }
    Loading l;
    l.data = loaded.def.assignedFileNo;
    l.length = loaded.def.dataRecordLength;
    l.firstSlot = firstSlotOf(loaded.def.dataRecordLength);
    const bool ok = loadRecords(ix, l, in, loaded.def.dataRecordLength, loaded.slots, why) &&
                    finish(ix, l, loaded.serialNumber, why);
    const int16_t closed = closeAllFiles(ix);
    if (ok && closed == 0) return 0;
    if (ok) why = "the files could not be closed (error " + std::to_string(closed) + ")";
    ::unlink((name + ".DAT").c_str());
    ::unlink((name + ".IDX").c_str());
    return 1;
}

}  // namespace ixcore
