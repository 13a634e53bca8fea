// SPDX-License-Identifier: MIT
// The load of a dump through the library. The whole dump is read and held
// to what ixcheck asks of a set before anything is made; the set is then
// built in a directory of its own beside the target (createFileSet, each
// record at its slot with its keys, the slots between released, the serial
// number restored), checked, and only a complete and sound set takes its
// final names. No refusal, fatal stop or SIGTERM, SIGINT or SIGHUP
// leaves a file behind.
#include "tools/set_load.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "isam/maintain.h"
#include "pack/board.h"
#include "platform/process.h"
#include "records/records.h"
#include "tools/check_board.h"
#include "tools/library_guard.h"
#include "tools/set_dump.h"
#include "tools/set_stats.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

// --- What a stop must remove ------------------------------------------------------

// The scratch directory and the two files that may be in it, as absolute
// paths; the platform removes them if a stop comes before they are placed
// (dosArmScratch).
struct ScratchPaths {
    std::string dir;
    std::string data;
    std::string index;
};
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void blockStopSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : stopSignals) sigaddset(&set, s);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// A directory of its own beside the target, under a name only ixload
// makes; the set is built there under its final base name, so that the
// checker knows its definition.
bool makeScratch(const std::string& dir, const std::string& name, ScratchPaths& scratch, std::string& why) {
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) == nullptr) {
        why = "cannot find " + dir + ": " + std::strerror(errno);
        return false;
    }
    std::string pattern = std::string(real) + "/.ixload-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        why = "cannot make a scratch directory in " + dir + ": " + std::strerror(errno);
        return false;
    }
    scratch = {pattern, pattern + "/" + name + ".DAT", pattern + "/" + name + ".IDX"};
    const char* const files[] = {scratch.data.c_str(), scratch.index.c_str()};
    if (!dosArmScratch(scratch.dir.c_str(), files, 2)) {
        ::rmdir(scratch.dir.c_str());
        why = "the path of " + dir + " is too long";
        return false;
    }
    return true;
}

// --- The dump, read whole and judged -----------------------------------------------

bool readLine(FILE* in, std::string& line) {
    line.clear();
    int ch = 0;
    while ((ch = std::fgetc(in)) != EOF && ch != '\n') line += static_cast<char>(ch);
    return ch != EOF || !line.empty();
}

struct DumpRecords {
    std::vector<uint64_t> slots;
    std::vector<uint8_t> bytes;   // recordLength per slot, in order
};

// Key types the comparison accepts: plain or reversed bytes, compression
// only with plain bytes; bit 0x10 is ignored.
bool keyTypeUsable(uint16_t keyType) {
    const uint16_t t = keyType & static_cast<uint16_t>(~0x10u);
    return t == 0 || t == 1 || t == 4 || t == 8 || t == 12;
}

bool segmentModeUsable(uint16_t mode) {
    if ((mode & ~static_cast<uint16_t>(segModeMask | SEG_DESCENDING)) != 0) return false;   // translation: no table
    const uint16_t m = mode & segModeMask;
    return m == SEG_COPY || m == SEG_REVERSED || m == SEG_UPPERCASE || m == SEG_SERIAL || m == SEG_VAR_FIELD ||
           m == SEG_VAR_FIELD_UPPER || m == SEG_SIGNED_INT || m == SEG_FLOAT;
}

// The definition held to what ixcheck asks of a set: each segment inside
// the record with a mode the key construction has, key types a comparison
// takes, at least one index, and for a board set its own definition,
// every index present as the board defines it.
bool checkDefinition(const LoadedDefinition& loaded, const FileSetDef* board, std::string& why) {
    const FileSetDef& d = loaded.def;
    if (d.dataRecordLength < 5) {
        why = "recordLength " + std::to_string(d.dataRecordLength) + " is below the 5 bytes of a slot";
        return false;
    }
    const uint64_t end = firstSlotOf(d.dataRecordLength) + loaded.slots * d.dataRecordLength;
    if (end > 0x7FFFFFFFu) {
        why = "\"slots\" " + std::to_string(loaded.slots) + " lies beyond what a data file can hold";
        return false;
    }
    const bool lockSet = board != nullptr && board->indexCount == 0;
    if (d.indexCount == 0 && !lockSet) {
        why = "\"indexes\" is empty: a set of records needs at least one index";
        return false;
    }
    for (int16_t i = 0; i < d.indexCount; ++i) {
        const IndexDef& x = d.indexList[i];
        const std::string name = "index " + std::string(x.indexName);
        if (!keyTypeUsable(x.keyType)) {
            why = name + ": keyType " + std::to_string(x.keyType) + " is one no key comparison takes";
            return false;
        }
        for (int16_t k = 0; k < x.segmentCount; ++k) {
            const SegmentDef& g = x.segmentList[k];
            if (static_cast<uint32_t>(g.segmentOffset) + static_cast<uint32_t>(g.segmentLength) > d.dataRecordLength) {
                why = name + ": segment " + std::to_string(k + 1) + " (offset " + std::to_string(g.segmentOffset) +
                      ", length " + std::to_string(g.segmentLength) + ") reaches past the " +
                      std::to_string(d.dataRecordLength) + "-byte record";
                return false;
            }
            if (!segmentModeUsable(g.segmentMode)) {
                why = name + ": segment " + std::to_string(k + 1) + " has mode " + std::to_string(g.segmentMode) +
                      ", which no key construction has";
                return false;
            }
        }
    }
    if (board == nullptr) return true;
    // A board set: as the board defines it, the key types aside (files may
    // carry the compression bits, and the dump carries the file's).
    const auto sameIndex = [](const IndexDef& a, const IndexDef& b) {
        if (std::strcmp(a.indexName, b.indexName) != 0 || a.keyLength != b.keyLength ||
            a.allowDuplicates != b.allowDuplicates || a.skipNullKeys != b.skipNullKeys || a.fillChar != b.fillChar ||
            a.segmentCount != b.segmentCount)
            return false;
        for (int16_t k = 0; k < a.segmentCount; ++k)
            if (a.segmentList[k].segmentOffset != b.segmentList[k].segmentOffset ||
                a.segmentList[k].segmentLength != b.segmentList[k].segmentLength ||
                a.segmentList[k].segmentMode != b.segmentList[k].segmentMode)
                return false;
        return true;
    };
    if (d.dataRecordLength != board->dataRecordLength) {
        why = "recordLength " + std::to_string(d.dataRecordLength) + ", the set's records are " +
              std::to_string(board->dataRecordLength) + " bytes";
        return false;
    }
    for (int16_t i = 0; i < board->indexCount; ++i) {
        const IndexDef& want = board->indexList[i];
        if (i >= d.indexCount) {
            why = "index " + std::string(want.indexName) + " of the set is missing";
            return false;
        }
        if (!sameIndex(d.indexList[i], want)) {
            why = "index " + std::to_string(i + 1) + " (" + d.indexList[i].indexName + ") is not the set's " +
                  want.indexName + " as the board defines it";
            return false;
        }
    }
    if (d.indexCount > board->indexCount) {
        why = "index " + std::string(d.indexList[board->indexCount].indexName) + " is not one of the set's";
        return false;
    }
    return true;
}

// The serial-number field of the definition's records, or -1.
int serialOffsetOf(const FileSetDef& d) {
    for (int16_t i = 0; i < d.indexCount; ++i)
        for (int16_t k = 0; k < d.indexList[i].segmentCount; ++k)
            if ((d.indexList[i].segmentList[k].segmentMode & segModeMask) == SEG_SERIAL)
                return d.indexList[i].segmentList[k].segmentOffset;
    return -1;
}

// Every record line, each at a slot after the one before and within the
// header's slots, none with a serial number the file never handed out,
// and as many as the header line says are active.
bool readRecords(FILE* in, const LoadedDefinition& loaded, int64_t active, DumpRecords& out, std::string& why) {
    const uint16_t length = loaded.def.dataRecordLength;
    const int serialAt = serialOffsetOf(loaded.def);
    std::string text;
    std::vector<uint8_t> bytes;
    uint64_t lineNo = 1;
    while (readLine(in, text)) {
        ++lineNo;
        if (text.empty()) continue;
        const std::string at = "line " + std::to_string(lineNo) + ": ";
        JsonValue line;
        uint64_t slot = 0;
        if (!parseJson(text, line, why) || !recordFromLine(line, length, slot, bytes, why)) {
            why = at + why;
            return false;
        }
        if (!out.slots.empty() && slot <= out.slots.back()) {
            why = at + "slot " + std::to_string(slot) + " does not follow the slots before";
            return false;
        }
        if (slot >= loaded.slots) {
            why = at + "slot " + std::to_string(slot) + " is past the header line's " + std::to_string(loaded.slots) +
                  " slot(s)";
            return false;
        }
        if (serialAt >= 0 && static_cast<uint32_t>(serialAt) + 4 <= length) {
            const uint32_t serial = get32le(bytes.data() + serialAt);
            if (serial > loaded.serialNumber) {
                why = at + "the record at slot " + std::to_string(slot) + " has serial number " +
                      std::to_string(serial) + ", above the header line's serialNumber " +
                      std::to_string(loaded.serialNumber);
                return false;
            }
        }
        out.slots.push_back(slot);
        out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
    }
    if (std::ferror(in)) {
        why = "the dump could not be read: " + std::string(std::strerror(errno));
        return false;
    }
    if (static_cast<int64_t>(out.slots.size()) != active) {
        why = "the dump holds " + std::to_string(out.slots.size()) + " record(s), its header line says \"active\":" +
              std::to_string(active) + " (a dump cut short?)";
        return false;
    }
    return true;
}

// --- Building ----------------------------------------------------------------------------

struct Loading {
    FileNo data = -1;
    uint64_t firstSlot = 0;
    uint64_t length = 0;
    uint64_t nextSlot = 0;           // slots taken so far
    std::vector<RecordPos> gaps;     // taken on the way, released at the end
};

// Takes slots up to and including slot (a new file hands them out in order
// from the first); all but a record's own slot are gaps.
bool takeSlotsUpTo(Isam& ix, Loading& l, uint64_t slot, bool forRecord, std::string& why) {
    while (l.nextSlot <= slot) {
        const RecordPos pos = newRecord(ix, l.data);
        if (pos != l.firstSlot + l.nextSlot * l.length) {
            why = "slot " + std::to_string(l.nextSlot) + " could not be taken (error " + std::to_string(ix.ioError) +
                  (errno != 0 ? ": " + std::string(std::strerror(errno)) : std::string()) + ")";
            return false;
        }
        if (l.nextSlot < slot || !forRecord) l.gaps.push_back(pos);
        ++l.nextSlot;
    }
    return true;
}

bool storeRecords(Isam& ix, Loading& l, const DumpRecords& records, uint64_t slots, std::string& why) {
    for (size_t i = 0; i < records.slots.size(); ++i) {
        const uint64_t slot = records.slots[i];
        errno = 0;
        if (!takeSlotsUpTo(ix, l, slot, true, why)) return false;
        const RecordPos pos = static_cast<RecordPos>(l.firstSlot + slot * l.length);
        std::vector<uint8_t> bytes(records.bytes.begin() + static_cast<ptrdiff_t>(i * l.length),
                                   records.bytes.begin() + static_cast<ptrdiff_t>((i + 1) * l.length));
        if (writeRecord(ix, l.data, pos, bytes.data()) != 0 || insertAllKeys(ix, l.data, bytes.data(), pos) != 0) {
            why = "the record at slot " + std::to_string(slot) + " could not be stored with its keys (error " +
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

// Builds the set in the scratch directory (the library works by names
// relative to it); false with why set when it could not.
bool build(Isam& ix, LoadedDefinition& loaded, const DumpRecords& records, const std::string& name,
           const ScratchPaths& scratch, std::string& why) {
    std::vector<char> nameArea(name.begin(), name.end());
    nameArea.push_back('\0');
    loaded.def.setName = nameArea.data();
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || ::chdir(scratch.dir.c_str()) != 0) {
        why = "cannot work in the scratch directory " + scratch.dir;
        if (here >= 0) ::close(here);
        return false;
    }
    bool ok = false;
    const int stopped = runCatchingFatalStops(ix, "loading the set", [&] {
        errno = 0;
        if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0 ||
            createFileSet(ix, &loaded.def) != 0) {
            why = "the set could not be created (error " + std::to_string(ix.isamError) +
                  (errno != 0 ? ": " + std::string(std::strerror(errno)) : std::string()) + ")";
            closeAllFiles(ix);
            return;
        }
        Loading l;
        l.data = loaded.def.assignedFileNo;
        l.length = loaded.def.dataRecordLength;
        l.firstSlot = firstSlotOf(loaded.def.dataRecordLength);
        ok = storeRecords(ix, l, records, loaded.slots, why) && finish(ix, l, loaded.serialNumber, why);
        const int16_t closed = closeAllFiles(ix);
        if (ok && closed != 0) {
            ok = false;
            why = "the files could not be closed (error " + std::to_string(closed) + ")";
        }
    });
    if (stopped != 0) {
        ok = false;
        why = fatalStopText(stopped) + " while the set was built";
    }
    if (::fchdir(here) != 0 && ok) {
        ok = false;
        why = "cannot return to the directory ixload was started in";
    }
    ::close(here);
    return ok;
}

// Gives the file at `from` the name `to`, never replacing a file there: a
// rename that refuses to replace, else (a file system without it) a link.
bool placeFile(const char* from, const std::string& to, std::string& why) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        if (::link(from, to.c_str()) == 0) return true;
    }
    why = "cannot make " + to + ": " + std::strerror(errno);
    return false;
}

// The built set given its final names with the stop signals held back, so
// that either both names are there, complete, or neither.
bool placeSet(const std::string& base, bool hasIndex, const ScratchPaths& scratch, std::string& why) {
    blockStopSignals(true);
    const std::string finalData = base + ".DAT", finalIndex = base + ".IDX";
    bool ok = placeFile(scratch.data.c_str(), finalData, why);
    if (ok && hasIndex && !placeFile(scratch.index.c_str(), finalIndex, why)) {
        ::unlink(finalData.c_str());
        ok = false;
    }
    if (ok) {
        const int fd = ::open(dirName(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    dosRemoveScratch();
    blockStopSignals(false);
    return ok;
}

}  // namespace

int loadSet(Isam& ix, const std::string& setPath, FILE* in, std::string& why) {
    const std::string base = setBase(setPath);
    std::string text;
    JsonValue header;
    LoadedDefinition loaded;
    if (!readLine(in, text) || !parseJson(text, header, why) || !definitionFromHeader(header, loaded, why)) {
        why = "the first line is not the header of a dump" + (why.empty() ? "" : ": line 1: " + why);
        return 2;
    }
    const BoardSets sets;
    const FileSetDef* board = boardSetDefinition(sets, base);
    if (board == nullptr && header.get("set") != nullptr && header.get("set")->kind == JsonValue::Kind::string)
        board = boardSetDefinition(sets, header.get("set")->text);
    if (!checkDefinition(loaded, board, why)) {
        why = "line 1: the dump's definition is not that of a sound set: " + why;
        return 2;
    }
    const JsonValue* active = header.get("active");
    if (active == nullptr || active->kind != JsonValue::Kind::number || !active->integer || active->number < 0 ||
        static_cast<uint64_t>(active->number) > loaded.slots) {
        why = "line 1: \"active\" missing or above \"slots\"";
        return 2;
    }
    for (const char* ext : {".DAT", ".IDX"})
        if (pathTaken(base + ext)) {
            why = base + ext + " is already there; ixload writes over nothing";
            return 2;
        }
    const std::string name = baseName(base);
    if (name.size() > 59 || name.find('\\') != std::string::npos) {
        why = "the set's name must have at most 59 characters";
        return 2;
    }
    if (!isDirectory(dirName(base))) {
        why = dirName(base) + " is not a directory";
        return 2;
    }
    DumpRecords records;
    if (!readRecords(in, loaded, active->number, records, why)) return 1;
    ScratchPaths scratch;
    if (!makeScratch(dirName(base), name, scratch, why)) return 1;
    if (!build(ix, loaded, records, name, scratch, why)) {
        dosRemoveScratch();
        return 1;
    }
    // What was built is what ixcheck would call sound, or nothing is kept.
    const std::string scratchBase = scratch.dir + "/" + name;
    const CheckReport check = checkFileSet(ix, scratchBase);
    if (checkExitCode(check) != checkSound) {
        why = "the set built is not sound: " +
              (check.problems.empty() ? check.cannotRun : formatProblem(check.problems.front()));
        dosRemoveScratch();
        return 1;
    }
    return placeSet(base, loaded.def.indexCount > 0, scratch, why) ? 0 : 1;
}

}  // namespace ixcore
