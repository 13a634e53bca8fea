// SPDX-License-Identifier: MIT
// The repair: every set of the job locked for exclusive use, each damaged set
// planned in memory, its original files kept, the files it changes marked,
// written and unmarked, and the result checked by the checker.
#include "tools/repair_board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "files/bytes.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/insert.h"
#include "index/node.h"
#include "isam/isam.h"
#include "isam/keys.h"
#include "pack/board.h"
#include "pack/board_files.h"
#include "platform/dos.h"
#include "platform/process.h"
#include "records/records.h"
#include "tools/check_board.h"
#include "tools/library_guard.h"
#include "tools/tool_files.h"

namespace ixcore {

namespace {

// Largest transfer of one DOS read or write.
constexpr uint32_t ioChunk = 32768;
// Unchanged blocks of this size are not written again.
constexpr uint32_t compareBlock = 4096;
// Problems of the final check that are listed; the rest are counted.
constexpr size_t listedLimit = 20;

struct Context {
    RepairReport* report = nullptr;
    FILE* progress = nullptr;
    const BoardSets* sets = nullptr;   // the definitions the jobs' def point into
};

void say(Context& c, const std::string& line) {
    c.report->done.push_back(line);
    if (c.progress != nullptr) {
        std::fprintf(c.progress, "ixrepair: %s\n", line.c_str());
        std::fflush(c.progress);
    }
}

std::string num(uint64_t v) { return std::to_string(v); }

// A fault of the disk under a file, never of a record: the file, what
// failed, the system's words for the cause and the library's number.
std::string diskFault(const std::string& file, const std::string& what, int cause, int16_t error) {
    std::string line = what + " " + file;
    if (cause != 0) line += ": " + std::string(dosErrorText(cause));
    if (error != 0) line += " (error " + num(static_cast<uint16_t>(error)) + ")";
    return line;
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// --- The set's own files, through the DOS layer ----------------------------------

struct SetFile {
    std::string path;    // as opened
    std::string label;   // as named to the user
    int16_t handle = -1;
    std::vector<uint8_t> bytes;
};

struct SetJob {
    std::string base;    // path without extension, as opened
    std::string label;   // as named to the user
    const FileSetDef* def = nullptr;
    bool hasIndex = false;
    SetFile data, index;
};

// An exclusive open is what packsolo takes and what packnet's shared open
// refuses, and the reverse: while the handle is held no other program of
// the board can open the file.
bool lockFile(SetFile& f, std::string& why) {
    why = boardFileProblem(f.path, f.label);
    if (!why.empty()) return false;
    f.handle = dosOpen(f.path.c_str(), DosAccess::readWrite, DosSharing::denyReadWrite);
    if (f.handle >= 0) return true;
    const std::string cause = openRefusalCause(f.path.c_str());
    why = cause.find(": held by another program") != std::string::npos || cause.empty()
              ? f.label + " is in use: another program has it open, and the repair needs the set to itself"
              : f.label + " cannot be opened for reading and writing: " + cause.substr(cause.find(": ") + 2);
    return false;
}

void unlockFile(SetFile& f) {
    if (f.handle >= 0) dosClose(f.handle);
    f.handle = -1;
}

bool readWhole(SetFile& f, std::string& why) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) != 0) {
        why = "cannot read " + f.label + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > 0x7FFFFFFFu) {
        why = f.label + " is larger than any offset of the format";
        return false;
    }
    f.bytes.assign(static_cast<size_t>(st.st_size), 0);
    for (uint32_t at = 0; at < f.bytes.size();) {
        const uint16_t n = static_cast<uint16_t>(std::min<size_t>(ioChunk, f.bytes.size() - at));
        errno = 0;
        if (dosReadAt(f.handle, at, f.bytes.data() + at, n) != n) {
            why = "cannot read " + f.label + (errno != 0 ? ": " + std::string(std::strerror(errno)) : ": it reads short");
            return false;
        }
        at += n;
    }
    return true;
}

bool writeAt(int16_t handle, uint32_t at, const uint8_t* bytes, uint32_t length) {
    while (length > 0) {
        const uint16_t n = static_cast<uint16_t>(std::min(ioChunk, length));
        if (dosWriteAt(handle, at, bytes, n) != n) return false;
        at += n;
        bytes += n;
        length -= n;
    }
    return true;
}

// Writes the bytes of image from `from` on that differ from what the file
// held, in runs of whole compare blocks.
bool writeChanged(int16_t handle, const std::vector<uint8_t>& old, const std::vector<uint8_t>& image, uint32_t from) {
    auto differs = [&](uint32_t at) {
        const uint32_t end = static_cast<uint32_t>(std::min<size_t>(image.size(), size_t{at} + compareBlock));
        if (end > old.size()) return true;
        return std::memcmp(old.data() + at, image.data() + at, end - at) != 0;
    };
    uint32_t at = from;
    while (at < image.size()) {
        if (!differs(at)) {
            at = (at / compareBlock + 1) * compareBlock;
            continue;
        }
        uint32_t end = at;
        do {
            end = static_cast<uint32_t>(std::min<size_t>(image.size(), (size_t{end} / compareBlock + 1) * compareBlock));
        } while (end < image.size() && end - at < ioChunk && differs(end));
        if (!writeAt(handle, at, image.data() + at, end - at)) return false;
        at = end;
    }
    return true;
}

// --- Sets ----------------------------------------------------------------------

void prepareJob(SetJob& job, const std::string& base, const std::string& label, const FileSetDef* def) {
    job.base = base;
    job.label = label;
    job.def = def;
    job.hasIndex = def != nullptr ? def->indexCount > 0 : isRegularFile(base + ".IDX");
    job.data.path = base + ".DAT";
    job.data.label = label + ".DAT";
    job.index.path = base + ".IDX";
    job.index.label = label + ".IDX";
}

bool lockJobs(std::vector<SetJob>& jobs, std::string& why) {
    for (SetJob& job : jobs) {
        if (!lockFile(job.data, why) || (job.hasIndex && !lockFile(job.index, why))) return false;
    }
    return true;
}

void unlockJobs(std::vector<SetJob>& jobs) {
    for (SetJob& job : jobs) {
        unlockFile(job.data);
        unlockFile(job.index);
    }
}

// --- The data file -------------------------------------------------------------

struct DataPlan {
    FileHeader before{}, after{};
    std::vector<uint8_t> image;   // the file as it is to be, header included
    uint32_t firstSlot = 0;
    uint32_t slots = 0;
    uint32_t active = 0;
    uint32_t deleted = 0;
    uint32_t unchained = 0;       // deleted slots the old chain did not reach
    uint32_t beyondEnd = 0;       // records past the old logicalEnd taken in
    // Of those, the ones no index entry names, taken in on their own fields
    // alone (ascending): a key another record holds still drops them.
    std::vector<uint32_t> tentative;
    // Of those, the ones only the header's entryCount proves.
    uint32_t countProven = 0;
    // Slots past the old logicalEnd that hold bytes but no record the files
    // prove, with why: left as they are.
    std::vector<std::string> notRecords;
    bool changed = false;
};

// What proves the bytes of a slot past logicalEnd to be a record: an index
// entry naming it, or the record's own fields checked against the board.
struct Witnesses {
    std::set<uint32_t> named;                  // positions leaf entries name past the slots
    std::map<uint32_t, std::string> refused;   // slots whose keys another record holds
    bool boardRead = false;
    std::string boardUnread;                   // why the board's other files could not be read
    std::set<uint32_t> users;                  // sequence numbers of the users' active records
    uint64_t forums = 0;
};

bool isSlot(const DataPlan& p, uint32_t pos) {
    return pos >= p.firstSlot && (pos - p.firstSlot) % p.before.recordLength == 0 &&
           (pos - p.firstSlot) / p.before.recordLength < p.slots;
}

// The serial-number field of a set's records, or -1.
int serialOffsetOf(const FileSetDef* def) {
    if (def == nullptr) return -1;
    for (int i = 0; i < def->indexCount; ++i)
        for (int g = 0; g < def->indexList[i].segmentCount; ++g)
            if ((def->indexList[i].segmentList[g].segmentMode & segModeMask) == SEG_SERIAL)
                return def->indexList[i].segmentList[g].segmentOffset;
    return -1;
}

// The users and forums a membership may name: USERS.DAT's active records up
// to its logicalEnd and FORUM.DAT's whole records, beside the set.
void readBoardWitnesses(const SetJob& job, Witnesses& w) {
    if (w.boardRead) return;
    w.boardRead = true;
    const std::string dir = dirName(job.base);
    std::vector<uint8_t> users, forums;
    if (!loadFile(joinPath(dir, "USERS.DAT"), users) || users.size() < fileHeaderSize) {
        w.boardUnread = "USERS.DAT beside it cannot be read to tell its user";
        return;
    }
    if (!loadFile(joinPath(dir, "FORUM.DAT"), forums)) {
        w.boardUnread = "FORUM.DAT beside it cannot be read to tell its forum";
        return;
    }
    FileHeader h;
    decodeHeader(users.data(), h);
    if (h.recordLength != userRecordLength) {
        w.boardUnread = "USERS.DAT beside it is not a file of users";
        return;
    }
    const uint64_t end = std::min<uint64_t>(uint64_t{h.logicalEnd} + 1, users.size());
    for (uint64_t pos = firstSlotOf(userRecordLength); pos + userRecordLength <= end; pos += userRecordLength)
        if (users[pos] != deletedMark) w.users.insert(get32le(users.data() + pos + userSequenceOffset));
    w.forums = forums.size() / forumRecordLength;
}

// Why the bytes of the slot at pos, past logicalEnd and named by no index
// entry, are not a record of the set; "" when they pass every check a record
// passes: the set's own fields, a serial number the file handed out, keys
// no other record holds (the rebuild tells that, through `refused`).
std::string notARecord(const SetJob& job, const BoardSets& sets, const DataPlan& p, uint32_t pos, Witnesses& w) {
    const uint8_t* r = p.image.data() + pos;
    if (job.def == nullptr || job.def->indexCount == 0)
        return "no index entry names it, and nothing else of the set tells a record from other bytes";
    if (const auto it = w.refused.find(pos); it != w.refused.end()) return it->second;
    bool checked = false;
    const int serialAt = serialOffsetOf(job.def);
    if (serialAt >= 0 && static_cast<uint32_t>(serialAt) + 4 <= p.before.recordLength) {
        const uint32_t serial = get32le(r + serialAt);
        if (serial == 0 || serial > p.before.serialNumber)
            return "its serial number " + num(serial) + " is not one the file handed out (serialNumber " +
                   num(p.before.serialNumber) + ")";
        checked = true;
    }
    if (job.def == &sets.memberSet) {
        readBoardWitnesses(job, w);
        if (!w.boardUnread.empty()) return w.boardUnread;
        const uint32_t user = get32le(r + memberUserNumberOffset);
        const uint16_t forum = get16le(r + memberForumNumberOffset);
        if (w.users.count(user) == 0) return "user " + num(user) + " is not a user of the board";
        if (forum >= w.forums) return "forum " + num(forum) + " is not a forum of the board";
        checked = true;
    }
    return checked ? "" : "no index entry names it, and nothing else of the set tells a record from other bytes";
}

// The data file's header as read, held to what a stopped run can leave: a
// fixed-length data file of this format whose records are the set's.
bool readDataHeader(const SetJob& job, DataPlan& p, std::string& why) {
    const std::vector<uint8_t>& b = job.data.bytes;
    const std::string& file = job.data.label;
    if (b.size() < fileHeaderSize) {
        why = file + " is " + num(b.size()) + " bytes, shorter than its 64-byte header";
        return false;
    }
    decodeHeader(b.data(), p.before);
    const FileHeader& h = p.before;
    if (h.formatMarker != formatMarkerValue) {
        why = file + ": formatMarker is " + num(h.formatMarker) + ", not 97: not a file of this format";
        return false;
    }
    if (h.fileKind == variableData) {
        why = file + " is a variable-length data file, whose spaces ixrepair does not rebuild";
        return false;
    }
    if (h.fileKind != fixedData) {
        why = file + ": fileKind is " + num(static_cast<uint16_t>(h.fileKind)) + ", not a data file";
        return false;
    }
    if (h.nodeSize != 0 || h.keyType != 0 || h.keyLength != 0 || h.memberCount != 0 || h.memberIndex != 0) {
        why = file + ": its header carries index fields (node size, key, members), which no stopped run writes";
        return false;
    }
    const uint16_t wanted = job.def != nullptr ? job.def->dataRecordLength : 0;
    if (h.recordLength < 5 || (wanted != 0 && h.recordLength != wanted)) {
        why = file + ": recordLength is " + num(h.recordLength) +
              (wanted != 0 ? ", the set's records are " + num(wanted) + " bytes" : ", below the 5 bytes of a slot");
        return false;
    }
    return true;
}

// A file cut short has lost what its header says it held; nothing tells
// which records were there, so the set is refused whatever the shortfall:
// the bytes up to each end, and the slots that entryCount and the index
// entries name, must all be in the file.
bool holdsWhatItsHeaderProves(const SetJob& job, const DataPlan& p, const Witnesses& w, std::string& why) {
    const FileHeader& h = p.before;
    const uint64_t size = job.data.bytes.size();
    const std::string cut = job.data.label + " is " + num(size) + " bytes, shorter than its header proves: ";
    if (uint64_t{h.logicalEnd} + 1 > size) {
        why = cut + "logicalEnd " + num(h.logicalEnd) + " needs " + num(uint64_t{h.logicalEnd} + 1) + " bytes";
        return false;
    }
    if (uint64_t{h.physicalEnd} + 1 > size) {
        why = cut + "physicalEnd " + num(h.physicalEnd) + " needs " + num(uint64_t{h.physicalEnd} + 1) + " bytes";
        return false;
    }
    const uint64_t need = p.firstSlot + uint64_t{h.entryCount} * h.recordLength;
    if (need > size) {
        why = cut + "entryCount " + num(h.entryCount) + " needs " + num(need) + " bytes";
        return false;
    }
    for (const uint32_t pos : w.named)
        if (uint64_t{pos} + h.recordLength > size) {
            why = cut + "an index entry names the slot at " + num(pos);
            return false;
        }
    return true;
}

// The slots the file is to have. logicalEnd is taken down to the end of a
// whole slot (a damaged one may end inside a slot or the header area), then
// raised over the records past it that the files prove: no run lowers it,
// and space past it is handed out as 0xFF, but a single-user run that
// stopped wrote records there before its header. A partial last slot is
// never a record. Bytes past the end that nothing proves a record are left
// as they are and reported; when they lie below a proven record, the
// header's entryCount must count them in, or the set is refused.
bool layOutSlots(const SetJob& job, const BoardSets& sets, DataPlan& p, Witnesses& w, std::string& why) {
    const std::vector<uint8_t>& b = job.data.bytes;
    const FileHeader& h = p.before;
    const uint32_t length = h.recordLength;
    const uint64_t claimed = uint64_t{h.logicalEnd} + 1;
    const uint64_t end = claimed < p.firstSlot ? p.firstSlot
                                               : p.firstSlot + (claimed - p.firstSlot) / length * length;
    p.image = b;
    p.slots = static_cast<uint32_t>((end - p.firstSlot) / length);
    uint64_t activeBelow = 0;
    for (uint32_t slot = 0; slot < p.slots; ++slot) activeBelow += p.image[p.firstSlot + slot * length] != deletedMark;
    const uint64_t whole = b.size() > p.firstSlot ? (b.size() - p.firstSlot) / length : 0;
    std::vector<std::pair<uint32_t, std::string>> unproven;
    uint32_t top = p.slots;
    for (uint64_t slot = p.slots; slot < whole; ++slot) {
        const uint32_t pos = static_cast<uint32_t>(p.firstSlot + slot * length);
        if (p.image[pos] == deletedMark) continue;
        if (w.named.count(pos) == 0) {
            std::string reason = notARecord(job, sets, p, pos, w);
            if (!reason.empty()) {
                unproven.emplace_back(pos, std::move(reason));
                continue;
            }
            p.tentative.push_back(pos);
        }
        ++p.beyondEnd;
        top = static_cast<uint32_t>(slot + 1);
    }
    const std::string past = " past logicalEnd " + num(h.logicalEnd);
    // The header's count of active records proves the rest, when it counts
    // exactly the records below the end, those proven past it and these.
    const bool counted = !unproven.empty() && activeBelow + p.beyondEnd + unproven.size() == h.entryCount &&
                         std::none_of(unproven.begin(), unproven.end(),
                                      [&](const auto& u) { return w.refused.count(u.first) != 0; });
    if (counted) {
        for (const auto& [pos, reason] : unproven) {
            p.tentative.push_back(pos);
            top = std::max(top, (pos - p.firstSlot) / length + 1);
        }
        p.beyondEnd += static_cast<uint32_t>(unproven.size());
        std::sort(p.tentative.begin(), p.tentative.end());
        p.countProven = static_cast<uint32_t>(unproven.size());
        p.slots = top;
        return true;
    }
    const uint32_t topPos = p.firstSlot + top * length;
    for (const auto& [pos, reason] : unproven) {
        if (pos < topPos) {
            why = job.data.label + ": the slot at " + num(pos) + past + " lies below records the files prove, and " +
                  "nothing proves it a record (" + reason + ") nor counts it in (entryCount " + num(h.entryCount) +
                  ")";
            return false;
        }
        p.notRecords.push_back("the slot at " + num(pos) + past + " is not a record: " + reason +
                               "; left as it is, past the end");
    }
    p.slots = top;
    return true;
}

// Counts the slots and links every deleted one into the delete chain; returns
// the chain, its first slot first.
std::vector<uint32_t> rebuildDeleteChain(DataPlan& p) {
    const FileHeader& h = p.before;
    std::vector<uint8_t> reached(p.slots, 0);
    std::vector<uint32_t> walked;
    for (uint32_t pos = h.freeListHead; pos != 0 && isSlot(p, pos);) {
        const uint32_t slot = (pos - p.firstSlot) / h.recordLength;
        if (reached[slot] || p.image[pos] != deletedMark) break;
        reached[slot] = 1;
        walked.push_back(pos);
        pos = get32le(p.image.data() + pos + 1);
    }
    std::vector<uint32_t> chain;
    for (uint32_t slot = 0; slot < p.slots; ++slot) {
        const uint32_t pos = p.firstSlot + slot * h.recordLength;
        if (p.image[pos] != deletedMark) {
            ++p.active;
            continue;
        }
        ++p.deleted;
        if (!reached[slot]) chain.push_back(pos);
    }
    p.unchained = static_cast<uint32_t>(chain.size());
    chain.insert(chain.end(), walked.begin(), walked.end());
    for (size_t i = 0; i < chain.size(); ++i)
        put32le(p.image.data() + chain[i] + 1, i + 1 < chain.size() ? chain[i + 1] : 0);
    return chain;
}

// The header the mended file is to carry, written into its image.
void planDataHeader(const SetJob& job, DataPlan& p, const std::vector<uint32_t>& chain) {
    const FileHeader& h = p.before;
    p.after = h;
    p.after.updateFlag = 0;
    p.after.logicalEnd = static_cast<uint32_t>(p.firstSlot + uint64_t{p.slots} * h.recordLength - 1);
    p.after.physicalEnd = std::max(h.physicalEnd, p.after.logicalEnd);
    p.after.entryCount = p.active;
    p.after.freeListHead = chain.empty() ? 0 : chain.front();
    // No record may carry a serial number the file has not handed out yet;
    // the number is raised to what the records hold, never past it.
    const int serialAt = serialOffsetOf(job.def);
    if (serialAt >= 0 && static_cast<uint32_t>(serialAt) + 4 <= h.recordLength) {
        for (uint32_t slot = 0; slot < p.slots; ++slot) {
            const uint32_t pos = p.firstSlot + slot * h.recordLength;
            if (p.image[pos] == deletedMark) continue;
            p.after.serialNumber = std::max(p.after.serialNumber, get32le(p.image.data() + pos + serialAt));
        }
    }
    encodeHeader(p.after, p.image.data());
}

// Slots, delete chain and counts from the slots themselves. The chain keeps
// what the old one reaches in its order; the deleted slots it does not reach
// (released by a run that stopped before the header followed) go in front,
// so that a slot whose release was cut short reads as a release completed.
bool planData(const SetJob& job, const BoardSets& sets, Witnesses& w, DataPlan& p, std::string& why) {
    if (!readDataHeader(job, p, why)) return false;
    p.firstSlot = firstSlotOf(p.before.recordLength);
    if (!holdsWhatItsHeaderProves(job, p, w, why)) return false;
    if (!layOutSlots(job, sets, p, w, why)) return false;
    const std::vector<uint32_t> chain = rebuildDeleteChain(p);
    planDataHeader(job, p, chain);
    p.changed = p.image != job.data.bytes;
    return true;
}

// packnet creates the lock-file set when it is missing; a creation stopped
// before its header reached the disk leaves the file empty or holding only
// the zero filler of its header area. Such a file holds nothing of anyone's,
// and it is made again exactly as the library's creation makes it.
bool stoppedCreation(const BoardSets& sets, const SetJob& job) {
    const std::vector<uint8_t>& b = job.data.bytes;
    if (job.def != &sets.dummylokSet || b.size() > firstSlotOf(sets.dummylokSet.dataRecordLength)) return false;
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// The library makes a scratch file by a name of at most 59 characters, so it
// works in the set's own directory; here is the way back, for fchdir.
bool enterSetDirectory(const SetJob& job, const std::string& scratch, const char* what, int& here,
                       std::string& why) {
    if (scratch.size() >= fileNameSize) {
        why = std::string("the set's name is too long for the ") + what + " " + scratch;
        return false;
    }
    here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || ::chdir(dirName(job.base).c_str()) != 0) {
        if (here >= 0) ::close(here);
        why = "cannot work in the directory of " + job.label;
        return false;
    }
    return true;
}

bool planCreation(Isam& ix, const SetJob& job, DataPlan& p, std::string& why) {
    const std::string scratch = baseName(job.base) + ".DAT.rebuild";
    int here = -1;
    if (!enterSetDirectory(job, scratch, "scratch file", here, why)) return false;
    bool ok = startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) == 0;
    if (ok && dosExistsPath(scratch.c_str())) dosRemove(scratch.c_str());
    errno = 0;
    int16_t error = 0;
    const bool created = ok && createDataFile(ix, 0, scratch.c_str(), job.def->dataRecordLength, job.def->dataExtension,
                                              job.def->dataMode) == 0;
    if (ok && !created) error = ix.ioError;
    ok = created && closeFile(ix, 0, job.def->dataMode) == 0 && loadFile(scratch, p.image);
    if (created && !ok) error = ix.ioError;
    const int cause = errno;
    closeAllFiles(ix);
    // Removed whatever failed: a creation cut short by a full disk leaves it.
    if (dosExistsPath(scratch.c_str())) dosRemove(scratch.c_str());
    if (::fchdir(here) != 0) ok = false;
    ::close(here);
    if (!ok) {
        why = diskFault(job.data.label + ".rebuild", "cannot make the lock file again through the scratch file", cause,
                        error);
        return false;
    }
    decodeHeader(p.image.data(), p.after);
    p.firstSlot = firstSlotOf(p.after.recordLength);
    p.changed = true;
    return true;
}

std::string describeData(const SetJob& job, const DataPlan& p) {
    std::string line = job.data.label + ": " + num(p.active) + " active and " + num(p.deleted) + " deleted slot(s)";
    std::vector<std::string> what;
    if (p.unchained != 0) what.push_back(num(p.unchained) + " deleted slot(s) put on the delete chain");
    if (p.before.freeListHead != p.after.freeListHead)
        what.push_back("freeListHead " + num(p.before.freeListHead) + " -> " + num(p.after.freeListHead));
    if (p.beyondEnd != 0)
        what.push_back("logicalEnd " + num(p.before.logicalEnd) + " -> " + num(p.after.logicalEnd) + " to keep " +
                       num(p.beyondEnd) + " slot(s) past it that hold records" +
                       (p.tentative.empty() ? "" : " (" + num(p.tentative.size()) +
                                                       " of them named by no index entry, proven by their fields" +
                                                       (p.countProven == 0 ? std::string()
                                                                           : " or by entryCount (" +
                                                                                 num(p.countProven) + ")") +
                                                       ")"));
    else if (p.before.logicalEnd != p.after.logicalEnd)
        what.push_back("logicalEnd " + num(p.before.logicalEnd) + " -> " + num(p.after.logicalEnd));
    if (p.before.physicalEnd != p.after.physicalEnd)
        what.push_back("physicalEnd " + num(p.before.physicalEnd) + " -> " + num(p.after.physicalEnd));
    if (p.before.entryCount != p.after.entryCount)
        what.push_back("entryCount " + num(p.before.entryCount) + " -> " + num(p.after.entryCount));
    if (p.before.serialNumber != p.after.serialNumber)
        what.push_back("serialNumber " + num(p.before.serialNumber) + " -> " + num(p.after.serialNumber));
    if (p.before.updateFlag != 0) what.push_back("updateFlag " + hex2(p.before.updateFlag) + " cleared");
    if (what.empty()) return line + "; unchanged";
    line += ";";
    for (size_t i = 0; i < what.size(); ++i) line += (i == 0 ? " " : ", ") + what[i];
    return line;
}

// --- The index file ------------------------------------------------------------

struct IndexPlan {
    std::vector<uint8_t> image;
    uint32_t headerBytes = 0;     // 64 per index
    uint32_t nodeSize = 0;
    uint32_t nodes = 0;
    std::vector<uint64_t> keys;   // per index
    std::string shapeNote;        // a header field the rebuild did not take as it stood
};

// Key types the comparison accepts (as the checker has them).
bool keyTypeUsable(uint8_t keyType) {
    const uint8_t t = keyType & static_cast<uint8_t>(~0x10);
    return t == 0 || t == 4 || t == 8 || t == 12 || t == 1;
}

// Creation derives every index header's four node limits from the node
// size and that index's key, so they witness the node size: the host's own
// when the limits of all headers fit it, else the one size they all fit,
// else 0 (the node size cannot be told).
uint16_t nodeSizeOfLimits(const std::vector<uint8_t>& b, uint32_t count, uint16_t claimed) {
    auto fitsAll = [&](uint16_t size) {
        for (uint32_t k = 0; k < count; ++k) {
            FileHeader m, want{};
            decodeHeader(b.data() + 64u * k, m);
            setNodeLimits(want, size, m.keyLength, m.keyType, m.duplicateFlag);
            if (m.leafMaxBytes != want.leafMaxBytes || m.interiorMaxBytes != want.interiorMaxBytes ||
                m.leafMaxEntries != want.leafMaxEntries || m.interiorMaxEntries != want.interiorMaxEntries)
                return false;
        }
        return true;
    };
    const bool claimedUsable = claimed >= 128 && claimed <= 1024 && claimed % 128 == 0;
    if (claimedUsable && fitsAll(claimed)) return claimed;
    uint16_t found = 0;
    for (uint16_t size = 128; size <= 1024; size = static_cast<uint16_t>(size + 128))
        if (size != claimed && fitsAll(size)) {
            if (found != 0) return claimedUsable ? claimed : 0;
            found = size;
        }
    // With damaged limits as well, the host's own size, when it can be one.
    return found != 0 ? found : claimedUsable ? claimed : 0;
}

// The headers the rebuilt index takes its shape from: what the file says,
// as far as a stopped run can have left it, and what the definition needs.
bool checkIndexShape(const SetJob& job, std::vector<FileHeader>& headers, uint32_t& headerArea, std::string& shapeNote,
                     std::string& why) {
    const std::vector<uint8_t>& b = job.index.bytes;
    const std::string& file = job.index.label;
    const FileSetDef& def = *job.def;
    if (b.size() < fileHeaderSize) {
        why = file + " is " + num(b.size()) + " bytes, shorter than its 64-byte header";
        return false;
    }
    FileHeader host;
    decodeHeader(b.data(), host);
    if (host.formatMarker != formatMarkerValue || host.fileKind != indexFile || host.memberIndex != 0) {
        why = file + ": the host header is not that of an index file (formatMarker " + num(host.formatMarker) +
              ", fileKind " + num(static_cast<uint16_t>(host.fileKind)) + ")";
        return false;
    }
    if (host.memberCount != def.indexCount - 1) {
        why = file + " holds " + num(static_cast<uint16_t>(host.memberCount) + 1u) + " index(es), the set has " +
              num(static_cast<unsigned>(def.indexCount));
        return false;
    }
    const uint32_t count = static_cast<uint32_t>(def.indexCount);
    if (b.size() < 64u * count) {
        why = file + " is " + num(b.size()) + " bytes, shorter than its " + num(count) + " headers";
        return false;
    }
    for (const auto& [field, value] : {std::pair{"logicalEnd", host.logicalEnd}, std::pair{"physicalEnd", host.physicalEnd}})
        if (uint64_t{value} + 1 > b.size()) {
            why = file + " is " + num(b.size()) + " bytes, shorter than its header proves: " + field + " " +
                  num(value) + " needs " + num(uint64_t{value} + 1) + " bytes";
            return false;
        }
    const uint16_t nodeSize = nodeSizeOfLimits(b, count, host.nodeSize);
    if (nodeSize == 0) {
        why = file + ": nodeSize is " + num(host.nodeSize) +
              ", and no node size from 128 to 1024 gives the node limits its index headers hold";
        return false;
    }
    if (nodeSize != host.nodeSize) shapeNote = file + ": nodeSize " + num(host.nodeSize) + " -> " + num(nodeSize) +
                                               ", the size every index header's node limits are made for";
    host.nodeSize = nodeSize;
    headers.assign(count, FileHeader{});
    for (uint32_t k = 0; k < count; ++k) {
        FileHeader& m = headers[k];
        decodeHeader(b.data() + 64u * k, m);
        if (k == 0) m.nodeSize = nodeSize;
        const IndexDef& id = def.indexList[k];
        const std::string name = std::string(id.indexName);
        if (k > 0 && (m.formatMarker != formatMarkerValue || m.fileKind != indexFile ||
                      m.memberIndex != static_cast<int16_t>(k))) {
            why = file + ": the header of " + name + " is not that of member " + num(k);
            return false;
        }
        if (m.keyLength != id.keyLength || m.duplicateFlag != (id.allowDuplicates == 1 ? 1 : 0)) {
            why = file + ": " + name + " has keys of " + num(static_cast<uint16_t>(m.keyLength)) +
                  " bytes and duplicateFlag " + num(m.duplicateFlag) + ", the index's are " + num(id.keyLength) +
                  " bytes and " + num(id.allowDuplicates == 1 ? 1 : 0);
            return false;
        }
        if (!keyTypeUsable(m.keyType)) {
            why = file + ": " + name + " has keyType " + hex2(m.keyType) + ", which no comparison accepts";
            return false;
        }
    }
    headerArea = (64u * count + host.nodeSize - 1) / host.nodeSize * host.nodeSize;
    return true;
}

// The scratch file an index is rebuilt in, beside the set, and the directory
// to return to once it is gone.
struct ScratchIndex {
    std::string name;    // in the set's directory, where the library makes it
    std::string label;   // as named to the user
    int here = -1;
    bool created = false;
};

// The rebuilt index as read back from its scratch file.
struct BuiltIndex {
    std::vector<uint8_t> bytes;
    FileHeader host{};
    uint64_t end = 0;   // its logical end plus one
};

// Closes the library's files, removes the scratch file and returns to the
// directory of the start; `ok` and the failure that stopped the build, if
// any, decide what is left in `why`.
bool endScratch(Isam& ix, bool ok, const std::string& failure, const ScratchIndex& s, std::string& why) {
    if (ix.fileTable != nullptr && s.created && ix.fileTable[1].state != stateFree) closeFile(ix, 1, modePermanent);
    closeAllFiles(ix);
    // A creation that failed part way (a full disk) may have left the file.
    if (dosExistsPath(s.name.c_str())) dosRemove(s.name.c_str());
    if (::fchdir(s.here) != 0 && ok) {
        ok = false;
        why = "cannot return to the directory ixrepair was started in";
    }
    ::close(s.here);
    if (!ok && !failure.empty()) why = failure;
    return ok;
}

// Starts the library, creates the empty scratch index with the set's
// members, and fills the ISAM tables as an open of the set does; returns
// why it could not, empty when it could.
std::string startScratchIndex(Isam& ix, ScratchIndex& s, const std::vector<FileHeader>& headers, const FileSetDef& def,
                              const DataPlan& data, const std::string& where) {
    const FileHeader& host = headers[0];
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, static_cast<int16_t>(host.nodeSize / 128)) != 0)
        return "the ixcore library cannot start (error " + num(static_cast<uint16_t>(ix.isamError)) + ")";
    // A scratch file is only ever left behind by a repair that was stopped.
    if (dosExistsPath(s.name.c_str())) dosRemove(s.name.c_str());
    const int16_t members = static_cast<int16_t>(def.indexCount - 1);
    errno = 0;
    if (createIndexFile(ix, 1, s.name.c_str(), host.keyLength, host.keyType, host.duplicateFlag, members,
                        host.extensionSize, modePermanent) != 0)
        return diskFault(s.label, "cannot create the scratch index", errno, ix.ioError);
    s.created = true;
    for (int16_t k = 1; k <= members; ++k) {
        const FileHeader& m = headers[static_cast<size_t>(k)];
        errno = 0;
        if (addIndexMember(ix, 1, m.keyLength, m.keyType, m.duplicateFlag, k) != 0)
            return diskFault(s.label, "cannot add index " + num(static_cast<unsigned>(k)) + " to the scratch index",
                             errno, ix.ioError);
    }
    // The ISAM tables as an open of the set fills them; the data file's
    // entry only lends its header to the key construction.
    FileSetDef tables = def;
    tables.assignedFileNo = 0;
    ix.fileTable[0].header = data.after;
    for (int16_t i = 0; i < def.indexCount; ++i)
        if (registerIndex(ix, i, &tables) != 0)
            return where + def.indexList[i].indexName + " does not match its definition (error " +
                   num(static_cast<uint16_t>(ix.isamError)) + ")";
    if (def.indexCount < maxIndexes) dataState(ix, 0).indexFilesOf[def.indexCount] = -1;
    return "";
}

// Enters the key of every active record into index i of the scratch file,
// in key order; `count` is left as the number entered. Returns why it could
// not, empty when it could.
std::string addKeysInOrder(Isam& ix, int16_t i, const FileSetDef& def, const DataPlan& data, const std::string& where,
                           const std::string& scratch, Witnesses& w, bool& retry, uint64_t& count) {
    const uint32_t recordLength = data.after.recordLength;
    const FileNo x = static_cast<FileNo>(1 + i);
    const FileControl* index = &ix.fileTable[x];
    const size_t length = static_cast<size_t>(index->header.keyLength);
    std::vector<uint8_t> keys;
    std::vector<RecordPos> records;
    uint8_t key[maxKeyLength];
    for (uint32_t slot = 0; slot < data.slots; ++slot) {
        const RecordPos pos = data.firstSlot + slot * recordLength;
        if (data.image[pos] == deletedMark) continue;
        if (buildKey(ix, x, data.image.data() + pos, key, pos) == 0) continue;   // a null key is not entered
        keys.insert(keys.end(), key, key + length);
        records.push_back(pos);
    }
    std::vector<uint32_t> order(records.size());
    for (uint32_t e = 0; e < order.size(); ++e) order[e] = e;
    const auto keyAt = [&](uint32_t e) { return keys.data() + size_t{e} * length; };
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return compareKeys(keyAt(a), keyAt(b), index) < 0; });
    const auto tentative = [&](RecordPos pos) {
        return std::binary_search(data.tentative.begin(), data.tentative.end(), pos);
    };
    for (size_t e = 1; e < order.size(); ++e) {
        if (compareKeys(keyAt(order[e - 1]), keyAt(order[e]), index) != 0) continue;
        const RecordPos a = records[order[e - 1]], b = records[order[e]];
        // Bytes past the end that only their fields made a record yield to
        // the record that holds the key; of two such, the later one yields.
        if (tentative(a) || tentative(b)) {
            const RecordPos dropped = tentative(b) && (!tentative(a) || b > a) ? b : a;
            w.refused.emplace(dropped, std::string("its key of ") + def.indexList[i].indexName +
                                           " is the record's at " + num(dropped == a ? b : a));
            retry = true;
            continue;
        }
        return where + def.indexList[i].indexName + " allows no duplicates, but the records at " + num(a) + " and " +
               num(b) + " have the same key; no record is dropped, so neither is chosen";
    }
    if (retry) return "the slots past logicalEnd are weighed again";
    for (const uint32_t e : order) {
        errno = 0;
        if (addKey(ix, x, keyAt(e), records[e], 1) == 0) continue;
        const int16_t error = ix.ioError;
        if (error == SEEK_FAILED || error == READ_SHORT || error == WRITE_SHORT || error == FILE_TOO_LARGE ||
            error == HANDLE_REOPEN_FAILED)
            return diskFault(scratch, "cannot write the scratch index", errno, error);
        return where + "adding the key of the record at " + num(records[e]) + " to " + def.indexList[i].indexName +
               " failed (error " + num(static_cast<uint16_t>(error)) + ")";
    }
    count = order.size();
    return "";
}

// Closes the scratch index and reads it back whole; returns why it could
// not, empty when it could.
std::string readBackScratch(Isam& ix, const ScratchIndex& s, uint32_t headerArea, uint32_t nodeSize,
                            BuiltIndex& built) {
    errno = 0;
    if (closeFile(ix, 1, modePermanent) != 0)
        return diskFault(s.label, "cannot write the scratch index", errno, ix.ioError);
    if (!loadFile(s.name, built.bytes) || built.bytes.size() < headerArea)
        return diskFault(s.label, "cannot read back the scratch index", errno, 0);
    decodeHeader(built.bytes.data(), built.host);
    built.end = uint64_t{built.host.logicalEnd} + 1;
    if (built.end < headerArea || built.end > built.bytes.size() || (built.end - headerArea) % nodeSize != 0)
        return "the scratch index " + s.label + " does not end where its header says";
    return "";
}

// The set's own header area (headers and filler) with the fields the new
// tree decides; the new nodes; the rest of the old file as reserved
// space, 0xFF, which the file's growth hands out before it extends.
void layOutIndexImage(const SetJob& job, const std::vector<FileHeader>& headers, uint32_t headerArea,
                      const BuiltIndex& built, IndexPlan& p) {
    const std::vector<uint8_t>& old = job.index.bytes;
    const uint64_t builtEnd = built.end;
    const uint64_t size = std::max<uint64_t>({builtEnd, old.size(), uint64_t{built.host.physicalEnd} + 1});
    p.image.assign(static_cast<size_t>(size), 0xFF);
    std::fill(p.image.begin(), p.image.begin() + headerArea, uint8_t{0});
    std::copy(old.begin(), old.begin() + std::min<size_t>(old.size(), headerArea), p.image.begin());
    std::copy(built.bytes.begin() + headerArea, built.bytes.begin() + static_cast<ptrdiff_t>(builtEnd),
              p.image.begin() + headerArea);
    for (size_t k = 0; k < headers.size(); ++k) {
        FileHeader h = headers[k];
        FileHeader fresh;
        decodeHeader(built.bytes.data() + 64 * k, fresh);
        h.updateFlag = 0;
        h.rootNode = fresh.rootNode;
        h.leafMaxBytes = fresh.leafMaxBytes;
        h.interiorMaxBytes = fresh.interiorMaxBytes;
        h.leafMaxEntries = fresh.leafMaxEntries;
        h.interiorMaxEntries = fresh.interiorMaxEntries;
        if (k == 0) {
            h.freeListHead = 0;
            h.logicalEnd = static_cast<uint32_t>(builtEnd - 1);
            h.physicalEnd = static_cast<uint32_t>(size - 1);
        }
        encodeHeader(h, p.image.data() + 64 * k);
    }
    p.nodes = static_cast<uint32_t>((builtEnd - headerArea) / p.nodeSize);
}

// Every index of the set built afresh by the library itself, into a scratch
// file beside the set (the set's own files are held by this process's
// exclusive handles): keys from the active records in key order, each
// split leaving the left node 6/7 full. The scratch file's nodes then
// replace the old ones behind the set's own header area.
bool planIndex(Isam& ix, const SetJob& job, const DataPlan& data, Witnesses& w, bool& retry, IndexPlan& p,
               std::string& why) {
    std::vector<FileHeader> headers;
    uint32_t headerArea = 0;
    if (!checkIndexShape(job, headers, headerArea, p.shapeNote, why)) return false;
    const FileSetDef& def = *job.def;
    p.nodeSize = headers[0].nodeSize;
    p.headerBytes = 64u * static_cast<uint32_t>(def.indexCount);

    ScratchIndex scratch{baseName(job.base) + ".IDX.rebuild", job.index.label + ".rebuild"};
    if (!enterSetDirectory(job, scratch.name, "scratch index", scratch.here, why)) return false;
    const std::string where = job.index.label + ": ";
    std::string failure = startScratchIndex(ix, scratch, headers, def, data, where);
    if (failure.empty()) p.keys.assign(static_cast<size_t>(def.indexCount), 0);
    for (int16_t i = 0; failure.empty() && i < def.indexCount; ++i)
        failure = addKeysInOrder(ix, i, def, data, where, scratch.label, w, retry, p.keys[static_cast<size_t>(i)]);
    BuiltIndex built;
    if (failure.empty()) failure = readBackScratch(ix, scratch, headerArea, p.nodeSize, built);
    if (!endScratch(ix, failure.empty(), failure, scratch, why)) return false;
    layOutIndexImage(job, headers, headerArea, built, p);
    return true;
}

std::string describeIndex(const SetJob& job, const IndexPlan& p) {
    std::string line = job.index.label + ": rebuilt";
    for (size_t i = 0; i < p.keys.size(); ++i)
        line += std::string(i == 0 ? " " : ", ") + job.def->indexList[i].indexName + " (" + num(p.keys[i]) + " keys)";
    line += " in " + num(p.nodes) + " node(s) of " + num(p.nodeSize) + " bytes";
    return p.shapeNote.empty() ? line : line + " (" + p.shapeNote + ")";
}

// --- Carrying out a plan ----------------------------------------------------------

// One copy written whole under its temporary name and made durable: 0, or
// the errno of the failure (and nothing is left of the copy).
int writeCopy(const SetFile& f, const std::string& temporary) {
    // Only ixrepair makes such names: one left behind by a stopped repair.
    if (dosExistsPath(temporary.c_str())) dosRemove(temporary.c_str());
    errno = 0;
    const int16_t handle = dosCreateNew(temporary.c_str());
    if (handle < 0) return errno != 0 ? errno : EIO;
    bool ok = writeAt(handle, 0, f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
    int error = ok ? 0 : (errno != 0 ? errno : ENOSPC);
    if (ok) dosDiskReset();
    if (dosClose(handle) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) dosRemove(temporary.c_str());
    return error;
}

// The names of a set's directory made durable after the copies' links.
void syncDirectory(const std::string& path) {
    const int fd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies of the files about to change, under the first number free for
// both names. Each is written whole under a temporary name and only then
// linked to its kept name (a link never replaces a file), so a kept name
// always holds a whole copy; the two files of a set get the same number, or
// neither is kept and nothing of the set is changed.
bool keepOriginals(Context& c, const SetJob& job, bool data, bool index, std::string& why) {
    std::vector<const SetFile*> files;
    if (data) files.push_back(&job.data);
    if (index) files.push_back(&job.index);
    for (unsigned n = 1; n < 1000; ++n) {
        const std::string suffix = ".kept" + num(n);
        if (dosExistsPath((job.data.path + suffix).c_str()) || dosExistsPath((job.index.path + suffix).c_str()))
            continue;
        std::vector<std::string> written, linked;
        auto undo = [&] {
            for (const std::string& p : linked) ::unlink(p.c_str());
            for (const std::string& p : written) ::unlink(p.c_str());
        };
        for (const SetFile* f : files) {
            const std::string temporary = f->path + suffix + ".partial";
            const int error = writeCopy(*f, temporary);
            if (error != 0) {
                undo();
                why = "cannot write a copy of " + f->label + " as " + f->label + suffix + " (" +
                      dosErrorText(error) + "); no copy was kept and nothing of the set was changed";
                return false;
            }
            written.push_back(temporary);
        }
        bool taken = false;
        for (size_t i = 0; i < files.size() && !taken; ++i) {
            const std::string kept = files[i]->path + suffix;
            if (::link(written[i].c_str(), kept.c_str()) == 0) {
                linked.push_back(kept);
                continue;
            }
            if (errno != EEXIST) {
                const int error = errno;
                undo();
                why = "cannot name the copy of " + files[i]->label + " " + files[i]->label + suffix + " (" +
                      dosErrorText(error) + "); no copy was kept and nothing of the set was changed";
                return false;
            }
            taken = true;   // made by someone else meanwhile: the next number
        }
        if (taken) {
            undo();
            continue;
        }
        for (const std::string& p : written) ::unlink(p.c_str());
        syncDirectory(job.data.path);
        for (const SetFile* f : files) say(c, f->label + " kept as " + f->label + suffix);
        return true;
    }
    why = "no free name for a copy of the original files";
    return false;
}

// Marked first, so that a stop of the repair itself leaves the set refused
// by every program until the repair is run again; then the contents, then
// the headers that clear the marks.
bool writePlan(SetJob& job, const DataPlan& d, const IndexPlan* x, std::string& why) {
    const uint8_t mark = updateUnderWay;
    const bool data = d.changed;
    const bool index = x != nullptr && x->image != job.index.bytes;
    // Each write names its file and the system's cause.
    const auto wrote = [&](const SetFile& f, bool ok) {
        if (!ok)
            why = diskFault(f.label, "cannot write the repaired", errno != 0 ? errno : EIO, 0) +
                  "; the set stays marked, and running ixrepair again repairs it";
        return ok;
    };
    errno = 0;
    if (data && job.data.bytes.size() >= fileHeaderSize && job.data.bytes[16] == 0 &&
        !wrote(job.data, writeAt(job.data.handle, 16, &mark, 1))) return false;
    if (index && job.index.bytes[16] == 0 && !wrote(job.index, writeAt(job.index.handle, 16, &mark, 1))) return false;
    dosDiskReset();
    if (data && !wrote(job.data, writeChanged(job.data.handle, job.data.bytes, d.image, fileHeaderSize))) return false;
    if (index && !wrote(job.index, writeChanged(job.index.handle, job.index.bytes, x->image, x->headerBytes)))
        return false;
    dosDiskReset();
    if (index && !wrote(job.index, writeAt(job.index.handle, 0, x->image.data(), x->headerBytes))) return false;
    if (data && !wrote(job.data, writeAt(job.data.handle, 0, d.image.data(), fileHeaderSize))) return false;
    dosDiskReset();
    return true;
}

void repairSet(Isam& ix, Context& c, SetJob& job) {
    auto refuse = [&](const std::string& why) {
        c.report->unrepaired.push_back(job.label + " cannot be repaired: " + why + "; it is left as it was");
    };
    const CheckReport before = checkFileSet(ix, job.base, ExclusiveHolder::theCaller);
    if (checkExitCode(before) == checkCannotRun) {
        refuse("the checker cannot read it (" + before.cannotRun + ")");
        return;
    }
    if (checkExitCode(before) == checkSound) {
        say(c, job.label + ": sound, left as it is");
        return;
    }
    say(c, job.label + ": " + num(before.problemCount) + " problem(s) found; repairing");
    if (job.hasIndex && job.def == nullptr) {
        refuse("the keys of its index file cannot be built without the set's definition (ixrepair knows USERS, "
               "MEMBER and DUMMYLOK)");
        return;
    }
    std::string why;
    if (!readWhole(job.data, why) || (job.hasIndex && !readWhole(job.index, why))) {
        refuse(why);
        return;
    }
    DataPlan d;
    IndexPlan x;
    Witnesses w;
    w.named.insert(before.namedPastSlots.begin(), before.namedPastSlots.end());
    const bool remake = stoppedCreation(*c.sets, job);
    bool planned = false;
    const int stopped = runCatchingFatalStops(ix, "repairing " + job.label, [&] {
        if (remake) {
            planned = planCreation(ix, job, d, why);
            return;
        }
        // Each round drops the slots past the end whose keys other records
        // hold, so it ends within as many rounds as there are such slots.
        for (bool retry = true; retry;) {
            retry = false;
            d = DataPlan{};
            x = IndexPlan{};
            planned = planData(job, *c.sets, w, d, why) &&
                      (!job.hasIndex || planIndex(ix, job, d, w, retry, x, why));
        }
    });
    if (stopped != 0) {
        // The library wrote nothing more; its scratch files are ours alone.
        for (const char* scratch : {".DAT.rebuild", ".IDX.rebuild"})
            ::unlink((job.base + scratch).c_str());
        why = fatalStopText(stopped) + " while the library rebuilt the set";
    }
    if (!planned || stopped != 0) {
        refuse(why);
        return;
    }
    constexpr size_t listedNotRecords = 10;
    for (size_t i = 0; i < d.notRecords.size() && i < listedNotRecords; ++i)
        say(c, job.data.label + ": " + d.notRecords[i]);
    if (d.notRecords.size() > listedNotRecords)
        say(c, job.data.label + ": " + num(d.notRecords.size() - listedNotRecords) +
                   " further slot(s) past logicalEnd that hold no record");
    const bool indexChanges = job.hasIndex && x.image != job.index.bytes;
    if (!d.changed && !indexChanges) {
        refuse("its problems are not ones the rebuild changes");
        return;
    }
    if (!keepOriginals(c, job, d.changed, indexChanges, why) || !writePlan(job, d, job.hasIndex ? &x : nullptr, why)) {
        c.report->unrepaired.push_back(job.label + ": " + why);
        return;
    }
    say(c, remake ? job.data.label + ": a creation stopped before its header was written; made again as creation "
                                     "makes it"
                  : describeData(job, d));
    if (job.hasIndex) say(c, describeIndex(job, x));
}

void finalCheck(RepairReport& report, const CheckReport& after) {
    if (checkExitCode(after) == checkCannotRun) {
        report.remaining.push_back("the final check cannot run: " + after.cannotRun);
        report.remainingCount = 1;
        return;
    }
    for (const CheckProblem& p : after.problems) {
        if (report.remaining.size() == listedLimit) break;
        report.remaining.push_back(formatProblem(p));
    }
    report.remainingCount = after.problemCount;
}

}  // namespace

int repairExitCode(const RepairReport& report) {
    if (!report.cannotRun.empty()) return repairCannotRun;
    return report.unrepaired.empty() && report.remainingCount == 0 ? repairSound : repairFailed;
}

RepairReport repairFileSet(Isam& ix, const std::string& setPath, FILE* progress) {
    RepairReport report;
    Context c;
    c.report = &report;
    c.progress = progress;
    const BoardSets sets;
    c.sets = &sets;
    std::string base = setPath;
    for (const char* ext : {".DAT", ".IDX", ".dat", ".idx"})
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ext) == 0 && isRegularFile(base))
            base.resize(base.size() - 4);
    std::vector<SetJob> jobs(1);
    prepareJob(jobs[0], base, base, boardSetDefinition(sets, base));
    if (!lockJobs(jobs, report.cannotRun)) {
        unlockJobs(jobs);
        return report;
    }
    repairSet(ix, c, jobs[0]);
    finalCheck(report, checkFileSet(ix, base, ExclusiveHolder::theCaller));
    unlockJobs(jobs);
    return report;
}

RepairReport repairBoard(Isam& ix, const std::string& dir, FILE* progress) {
    RepairReport report;
    Context c;
    c.report = &report;
    c.progress = progress;
    if (!isDirectory(dir)) {
        report.cannotRun = dir + " is not a directory";
        return report;
    }
    // The data directory as the pack programs find it, refused as they
    // refuse it.
    BoardDirectory board;
    if (!findBoardDirectory(dir, board, report.cannotRun)) return report;
    const std::string& dataLabel = board.label;
    const std::string& dataHost = board.hostPath;

    std::vector<SetJob> jobs;
    const BoardSets sets;
    c.sets = &sets;
    for (const FileSetDef* def : {&sets.memberSet, &sets.usersSet, &sets.dummylokSet}) {
        const std::string name = def == &sets.memberSet ? "MEMBER" : def == &sets.usersSet ? "USERS" : "DUMMYLOK";
        if (def == &sets.dummylokSet && !pathTaken(joinPath(dataHost, "DUMMYLOK.DAT"))) continue;
        jobs.emplace_back();
        prepareJob(jobs.back(), joinPath(dataHost, name), joinPath(dataLabel, name), def);
    }
    // Every set is held before any is changed: a board in use is refused whole.
    if (!lockJobs(jobs, report.cannotRun)) {
        unlockJobs(jobs);
        return report;
    }
    for (SetJob& job : jobs) repairSet(ix, c, job);
    finalCheck(report, checkBoard(ix, dir, ExclusiveHolder::theCaller));
    unlockJobs(jobs);
    return report;
}

RepairReport repairPath(Isam& ix, const std::string& path, FILE* progress) {
    return isDirectory(path) ? repairBoard(ix, path, progress) : repairFileSet(ix, path, progress);
}

}  // namespace ixcore
