// SPDX-License-Identifier: MIT
// ixrepair as a program on real files: what it rebuilds and carries, what it
// refuses and leaves alone, its kept copies, and a repair that is itself
// stopped before any of its writes.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "files/bytes.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "records/records.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* frozenClock = "2026-12-22 12:00:00";

using Files = ixtest::FileTree;   // path under the board -> bytes

void restore(const std::string& dir, const Files& files) {
    fs::remove_all(dir);
    for (const auto& [name, bytes] : files) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        ixtest::writeFile(dir + "/" + name, bytes);
    }
}

ixtest::RunResult ixrepair(const std::string& cwd, const std::vector<std::string>& args = {"."},
                           const std::vector<std::string>& env = {}) {
    return ixtest::runProgram(ixtest::toolPath("ixrepair"), args, cwd, env);
}

int ixcheck(const std::string& cwd, const std::string& target = ".") {
    return ixtest::runProgram(ixtest::toolPath("ixcheck"), {target}, cwd).exitCode;
}

ixtest::RunResult pack(const std::string& dir, const std::vector<std::string>& env = {}) {
    std::vector<std::string> withZone = env;
    withZone.push_back("TZ=UTC");
    return ixtest::runProgram(ixtest::packPath(), {"30"}, dir, withZone, frozenClock);
}

// The fixture board in dir, without its notes.
void smallBoard(const std::string& dir) {
    ixtest::copyFixture("board-small", dir);
    for (const char* name : {"README.md", "expected-30.txt", "deleted-30.txt", "remaining-30.txt"})
        fs::remove(dir + "/" + name);
}

void markFile(const std::string& path) { ixtest::patchFile(path, 16, {0xFF}); }

std::vector<uint32_t> activeSlots(const std::vector<uint8_t>& dat) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(dat.data(), h);
    std::vector<uint32_t> out;
    for (uint64_t pos = ixcore::firstSlotOf(h.recordLength); pos + h.recordLength <= uint64_t{h.logicalEnd} + 1;
         pos += h.recordLength)
        if (dat[pos] != ixcore::deletedMark) out.push_back(static_cast<uint32_t>(pos));
    return out;
}

// --- The data file ----------------------------------------------------------------

// A release cut short after its slot write (0xFF and the old head) and
// before its header write: the repair puts the slot at the head, as the
// release would have, and changes no other byte of the file.
TEST(Repair, CutShortReleaseBecomesACompletedOne) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    const std::string datPath = board + "/DATA/MEMBER.DAT";
    std::vector<uint8_t> dat = ixtest::readFile(datPath);
    ixcore::FileHeader h;
    ixcore::decodeHeader(dat.data(), h);
    const std::vector<uint32_t> active = activeSlots(dat);
    ASSERT_GT(active.size(), 3u);
    const uint32_t victim = active[active.size() / 2];
    dat[victim] = ixcore::deletedMark;
    ixcore::put32le(dat.data() + victim + 1, h.freeListHead);
    ixtest::writeFile(datPath, dat);
    ASSERT_EQ(ixcheck(board), 1);

    const ixtest::RunResult r = ixrepair(board);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("DATA/MEMBER.DAT kept as DATA/MEMBER.DAT.kept1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DATA/USERS: sound, left as it is"), std::string::npos) << r.out;
    EXPECT_EQ(ixcheck(board), 0);
    const std::vector<uint8_t> after = ixtest::readFile(datPath);
    EXPECT_TRUE(ixtest::readFile(datPath + ".kept1") == dat);
    ixcore::FileHeader ha;
    ixcore::decodeHeader(after.data(), ha);
    EXPECT_EQ(ha.freeListHead, victim);
    EXPECT_EQ(ha.entryCount, h.entryCount - 1);
    ASSERT_EQ(after.size(), dat.size());
    for (size_t i = 0; i < dat.size(); ++i)
        if (i < 20 || i >= 28) {
            ASSERT_EQ(after[i], dat[i]) << "byte " << i;
        }
}

// A serial number handed out whose header never followed: the file's
// serialNumber is raised to it, so the next add cannot repeat it.
TEST(Repair, SerialNumberRaisedToTheHighestHandedOut) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    const std::string usersPath = board + "/DATA/USERS.DAT";
    std::vector<uint8_t> dat = ixtest::readFile(usersPath);
    uint32_t highest = 0;
    for (const uint32_t pos : activeSlots(dat))
        highest = std::max(highest, ixcore::get32le(dat.data() + pos + ixcore::userSequenceOffset));
    ASSERT_GT(highest, 1u);
    ixcore::put32le(dat.data() + 36, highest - 1);
    ixtest::writeFile(usersPath, dat);
    ASSERT_EQ(ixcheck(board), 1);
    const ixtest::RunResult r = ixrepair(board);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("serialNumber " + std::to_string(highest - 1) + " -> " + std::to_string(highest)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ixcore::get32le(ixtest::readFile(usersPath).data() + 36), highest);
    EXPECT_EQ(ixcheck(board), 0);
}

// --- The index file -----------------------------------------------------------------

struct ShapeCase {
    const char* name;
    uint16_t keyType;
    int16_t sectors;   // nodes of 128 x sectors bytes
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RepairShape : public ::testing::TestWithParam<ShapeCase> {};

// A MEMBER set whose indexes use compression and smaller nodes than the
// board's: the rebuilt index keeps the key types, node size, extension size
// and every header byte the tree does not decide, holds the keys of exactly
// the active records (a few were released by hand), and reads back through
// the library in order. The old file's space past the new tree stays
// reserved: the file never shrinks.
TEST_P(RepairShape, RebuiltIndexKeepsTheFilesShape) {
    ixcore::Isam ix;
    using namespace ixcore;
    const ShapeCase& c = GetParam();
    ixtest::TempDir tmp;
    const std::string base = tmp / "MEMBER";
    static char nameArea[setNameAreaSize];
    std::snprintf(nameArea, sizeof nameArea, "%s", base.c_str());
    const BoardSets board;
    IndexDef indexes[2] = {board.memberSet.indexList[0], board.memberSet.indexList[1]};
    indexes[0].keyType = c.keyType;
    indexes[1].keyType = c.keyType;
    FileSetDef def = board.memberSet;
    def.setName = nameArea;
    def.dataFileNo = -1;
    def.dataMode = modePermanent;
    def.indexMode = modePermanent;
    def.indexList = indexes;
    def.assignedFileNo = -1;
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, c.sectors), 0);
    ASSERT_EQ(createFileSet(ix, &def), 0) << ix.isamError;
    // Keys rich in spaces, so that both compressions take bytes away.
    const uint8_t alphabet[] = {0x20, 0x41, 0x7A};
    const uint16_t forums[] = {0x2020, 0x2041, 0x4120, 0x0001};
    static uint8_t rec[memberRecordLength];
    unsigned added = 0;
    for (unsigned u = 0; u < 81; ++u)
        for (const uint16_t forum : forums) {
            std::memset(rec, 0x3C, sizeof rec);
            rec[0] = 'M';
            for (unsigned b = 0, v = u; b < 4; ++b, v /= 3) rec[1 + b] = alphabet[v % 3];
            put16le(rec + 5, forum);
            ASSERT_EQ(addRecord(ix, def.assignedFileNo, rec), 0) << ix.isamError;
            ++added;
        }
    ASSERT_EQ(closeAllFiles(ix), 0);
    ASSERT_EQ(ixcheck(tmp.path, base), 0);

    // A stop in the middle of deletions: three slots released without their
    // keys, both files marked.
    std::vector<uint8_t> dat = ixtest::readFile(base + ".DAT");
    const std::vector<uint32_t> active = activeSlots(dat);
    for (const size_t i : {size_t{0}, active.size() / 2, active.size() - 1}) dat[active[i]] = deletedMark;
    dat[16] = 0xFF;
    ixtest::writeFile(base + ".DAT", dat);
    std::vector<uint8_t> idx = ixtest::readFile(base + ".IDX");
    idx[16] = 0xFF;
    idx[12] = 0x5A;   // a reserved byte, carried
    ixtest::writeFile(base + ".IDX", idx);

    const ixtest::RunResult r = ixrepair(tmp.path, {base + ".IDX"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ixcheck(tmp.path, base), 0) << ixtest::runProgram(ixtest::toolPath("ixcheck"), {base}, "").out;
    const std::vector<uint8_t> rebuilt = ixtest::readFile(base + ".IDX");
    EXPECT_TRUE(ixtest::readFile(base + ".IDX.kept1") == idx);
    ASSERT_GE(rebuilt.size(), idx.size());
    for (unsigned k = 0; k < 2; ++k) {
        FileHeader was, now;
        decodeHeader(idx.data() + 64 * k, was);
        decodeHeader(rebuilt.data() + 64 * k, now);
        EXPECT_EQ(now.updateFlag, 0);
        EXPECT_EQ(now.keyType, c.keyType);
        EXPECT_EQ(now.nodeSize, 128u * static_cast<unsigned>(c.sectors));
        EXPECT_EQ(now.extensionSize, was.extensionSize);
        EXPECT_EQ(now.fileMode, was.fileMode);
        EXPECT_EQ(std::memcmp(now.reserved12, was.reserved12, 4), 0);
        EXPECT_EQ(std::memcmp(now.reserved44, was.reserved44, 6), 0);
        EXPECT_NE(now.rootNode, 0u);
    }
    const FileHeader host = [&] {
        FileHeader h;
        decodeHeader(rebuilt.data(), h);
        return h;
    }();
    EXPECT_EQ(host.freeListHead, 0u);
    EXPECT_EQ(uint64_t{host.physicalEnd} + 1, rebuilt.size());
    EXPECT_TRUE(std::all_of(rebuilt.begin() + host.logicalEnd + 1, rebuilt.end(), [](uint8_t b) { return b == 0xFF; }));

    // Both indexes lead to every active record, in ascending key order.
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, c.sectors), 0);
    ASSERT_EQ(openFileSet(ix, &def), 0) << ix.isamError;
    const FileNo n = def.assignedFileNo;
    for (FileNo index : {FileNo(n + 1), FileNo(n + 2)}) {
        std::set<uint32_t> seen;
        std::vector<uint8_t> last;
        for (int16_t e = firstRecord(ix, index, rec); e == 0; e = nextRecord(ix, index, rec)) {
            const std::vector<uint8_t> key = index == n + 1 ? std::vector<uint8_t>(rec + 1, rec + 7)
                                                            : std::vector<uint8_t>(rec + 5, rec + 7);
            EXPECT_TRUE(last <= key || index != n + 1);
            last = key;
            seen.insert(dataState(ix, n).currentRecord);
        }
        EXPECT_EQ(seen.size(), added - 3) << "index " << index;
    }
    EXPECT_EQ(closeAllFiles(ix), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RepairShape,
                         ::testing::Values(ShapeCase{"plain", 0, 8}, ShapeCase{"lead", 4, 8}, ShapeCase{"trail", 8, 8},
                                           ShapeCase{"both", 12, 8}, ShapeCase{"both_256", 12, 2},
                                           ShapeCase{"plain_128", 0, 1}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// --- Kept copies ------------------------------------------------------------------------

// Each repair keeps what it changes under the first number free for both
// names; nothing of an earlier repair, nor a file of that name made by
// someone else, is replaced.
TEST(Repair, KeptCopiesAreNeverOverwritten) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    const std::string idx = board + "/DATA/MEMBER.IDX";
    const std::vector<uint8_t> foreign = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
    ixtest::writeFile(board + "/DATA/MEMBER.DAT.kept3", foreign);
    std::vector<std::vector<uint8_t>> marked;
    for (const char* n : {"1", "2", "4"}) {
        markFile(idx);
        marked.push_back(ixtest::readFile(idx));
        const ixtest::RunResult r = ixrepair(board);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("DATA/MEMBER.IDX kept as DATA/MEMBER.IDX.kept" + std::string(n)), std::string::npos)
            << r.out;
        // Only the index was marked: the data file does not change and is not kept.
        EXPECT_EQ(r.out.find("MEMBER.DAT kept"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(ixtest::readFile(idx + ".kept1") == marked[0]);
    EXPECT_TRUE(ixtest::readFile(idx + ".kept2") == marked[1]);
    EXPECT_TRUE(ixtest::readFile(idx + ".kept4") == marked[2]);
    EXPECT_FALSE(ixtest::fileExists(idx + ".kept3"));
    EXPECT_TRUE(ixtest::readFile(board + "/DATA/MEMBER.DAT.kept3") == foreign);
    EXPECT_EQ(ixcheck(board), 0);
}

// A disk that fills while the copies are written (a file-size limit stands
// in for it): whether the data file's copy or the index's fails, no kept
// name is left, partial or whole, nothing of the set changes, the message
// names the real files, and the next repair takes number 1 for both.
TEST(RepairOnAFullDisk, KeptCopiesAreWholeOrNotThere) {
    ixtest::TempDir tmp;
    const std::string dir = tmp / "work";
    fs::create_directories(dir);
    ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("mkboard"),
                                 {"--users", "2000", "--forums", "50", "--members", "50000", "B"}, dir)
                  .exitCode,
              0);
    const std::string board = dir + "/B";
    markFile(board + "/DATA/MEMBER.DAT");
    markFile(board + "/DATA/MEMBER.IDX");
    const Files before = ixtest::snapshotTree(board);
    ASSERT_EQ(before.at("DATA/MEMBER.DAT").size(), 1302528u);
    ASSERT_EQ(before.at("DATA/MEMBER.IDX").size(), 1343488u);
    const struct {
        unsigned limitBlocks;   // of 512 bytes
        const char* failed;
    } limits[] = {{2048, "DATA/MEMBER.DAT"}, {2560, "DATA/MEMBER.IDX"}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.failed);
        const ixtest::RunResult r = ixtest::runProgram(
            "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(l.limitBlocks) + "; exec \"$0\" .",
                        ixtest::toolPath("ixrepair")},
            board);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("cannot write a copy of ") + l.failed + " as " + l.failed + ".kept1"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("nothing of the set was changed"), std::string::npos) << r.err;
        EXPECT_TRUE(ixtest::snapshotTree(board) == before) << "a partial copy or a change was left";
    }
    const ixtest::RunResult r = ixrepair(board);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("DATA/MEMBER.DAT kept as DATA/MEMBER.DAT.kept1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DATA/MEMBER.IDX kept as DATA/MEMBER.IDX.kept1"), std::string::npos) << r.out;
    EXPECT_TRUE(ixtest::readFile(board + "/DATA/MEMBER.DAT.kept1") == before.at("DATA/MEMBER.DAT"));
    EXPECT_TRUE(ixtest::readFile(board + "/DATA/MEMBER.IDX.kept1") == before.at("DATA/MEMBER.IDX"));
    EXPECT_FALSE(ixtest::fileExists(board + "/DATA/MEMBER.DAT.kept1.partial"));
}

// A small file system of its own (tmpfs), mounted for the test and gone
// after it; empty path when it cannot be had (not root, no mount).
struct SmallFileSystem {
    std::string path;
    std::string why;
    SmallFileSystem(const std::string& at, uint64_t bytes) {
        fs::create_directories(at);
        if (::geteuid() != 0) {
            why = "mounting a small tmpfs needs root";
            return;
        }
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        path = at;
    }
    ~SmallFileSystem() {
        if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    // Fills the file system up to `left` free bytes with the file named.
    void leave(uint64_t left, const std::string& filler) const {
        fs::remove(filler);
        struct statvfs v;
        ASSERT_EQ(::statvfs(path.c_str(), &v), 0);
        const uint64_t free = uint64_t{v.f_bavail} * v.f_frsize;
        ASSERT_GT(free, left);
        std::vector<uint8_t> block(1 << 16, 0x5A);
        FILE* f = std::fopen(filler.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (uint64_t put = 0; put < free - left;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), free - left - put));
            if (std::fwrite(block.data(), 1, n, f) != n) break;
            put += n;
        }
        std::fclose(f);
    }
};

// A disk that fills while the index is rebuilt or its copies are written,
// on a real file system that runs out: the message names the file and the
// system's cause, blames no record, no scratch or partial file is left, and
// nothing of the board changes; with room again, the repair goes through.
TEST(RepairOnAFullDisk, TheMessageNamesTheFileAndNoScratchIsLeft) {
    ixtest::TempDir tmp;
    const SmallFileSystem disk(tmp / "disk", 12u << 20);
    if (disk.path.empty()) GTEST_SKIP() << disk.why;
    ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("mkboard"),
                                 {"--users", "2000", "--forums", "50", "--members", "50000", "B"}, disk.path)
                  .exitCode,
              0);
    const std::string board = disk.path + "/B";
    markFile(board + "/DATA/MEMBER.DAT");
    markFile(board + "/DATA/MEMBER.IDX");
    const std::string filler = disk.path + "/filler";
    const struct {
        const char* what;
        uint64_t left;        // free bytes when the repair starts
        const char* said;
    } cases[] = {
        {"no room at all", 0, "the scratch index DATA/MEMBER.IDX.rebuild: No space left on device"},
        {"no room for the scratch index", 64u << 10,
         "cannot write the scratch index DATA/MEMBER.IDX.rebuild: No space left on device"},
        {"no room for the kept copies", 1800u << 10, "(No space left on device); no copy was kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk.leave(c.left, filler);
        const Files before = ixtest::snapshotTree(board);
        const ixtest::RunResult r = ixrepair(board);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("record at"), std::string::npos) << r.err;
        EXPECT_TRUE(ixtest::snapshotTree(board) == before) << "a scratch file, a copy or a change was left";
    }
    fs::remove(filler);
    const ixtest::RunResult r = ixrepair(board);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ixcheck(board), 0);
}

// --- Refusals ------------------------------------------------------------------------------

struct Refusal {
    const char* name;
    const char* file;            // under DATA/
    size_t offset;
    std::vector<uint8_t> bytes;  // written there (on top of a marked MEMBER.IDX)
    const char* reason;          // on standard error
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RepairRefusal : public ::testing::TestWithParam<Refusal> {};

// What no stopped run leaves is not guessed at: exit 1 with the reason, and
// not a byte of the board changes.
TEST_P(RepairRefusal, LeavesTheBoardAsItWas) {
    const Refusal& c = GetParam();
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    markFile(board + "/DATA/MEMBER.IDX");
    std::vector<uint8_t> file = ixtest::readFile(board + "/DATA/" + c.file);
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<ptrdiff_t>(c.offset));
    ixtest::writeFile(board + "/DATA/" + c.file, file);
    const Files before = ixtest::snapshotTree(board);

    const ixtest::RunResult r = ixrepair(board);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("DATA/MEMBER cannot be repaired: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_TRUE(ixtest::snapshotTree(board) == before);
}

std::vector<Refusal> refusals() {
    // The second active slot of board-small's MEMBER.DAT takes the user and
    // forum of the first: two records with one key of usernum_idx.
    const std::vector<uint8_t> dat = ixtest::readFile(ixtest::fixturesDir() + "/board-small/DATA/MEMBER.DAT");
    const std::vector<uint32_t> active = activeSlots(dat);
    const std::vector<uint8_t> firstKey(dat.begin() + active[0] + 1, dat.begin() + active[0] + 7);
    return {
        {"same_unique_key", "MEMBER.DAT", active[1] + 1, firstKey, "allows no duplicates"},
        {"record_length", "MEMBER.DAT", 4, {27, 0}, "recordLength is 27"},
        {"index_count", "MEMBER.IDX", 60, {2, 0}, "holds 3 index(es)"},
        {"key_length", "MEMBER.IDX", 64 + 58, {7, 0}, "forum_idx has keys of 7 bytes"},
        {"key_type", "MEMBER.IDX", 17, {3}, "keyType 0x03"},
        {"not_an_index", "MEMBER.IDX", 0, {0, 0}, "not that of an index file"},
    };
}

INSTANTIATE_TEST_SUITE_P(Damage, RepairRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// --- Header fields the repair does not take on trust ---------------------------------

// Every record of a file, as bytes, in slot order: active slots found
// anywhere in the file, past logicalEnd too.
std::multiset<std::vector<uint8_t>> recordsIn(const std::vector<uint8_t>& dat) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(dat.data(), h);
    std::multiset<std::vector<uint8_t>> out;
    for (uint64_t pos = ixcore::firstSlotOf(h.recordLength); pos + h.recordLength <= dat.size(); pos += h.recordLength)
        if (dat[pos] != ixcore::deletedMark)
            out.insert(std::vector<uint8_t>(dat.begin() + static_cast<ptrdiff_t>(pos),
                                            dat.begin() + static_cast<ptrdiff_t>(pos + h.recordLength)));
    return out;
}

struct HeaderDamage {
    const char* name;
    const char* file;            // under B/DATA/
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* said;            // in the repair's report
};

void PrintTo(const HeaderDamage& c, std::ostream* os) { *os << c.name; }

class RepairHeaderField : public ::testing::TestWithParam<HeaderDamage> {};

// Each header field the rebuild relies on is damaged in turn: the repair
// derives it from the file's contents, keeps every record the data file
// holds (past a lowered logicalEnd too), and leaves a sound board.
TEST_P(RepairHeaderField, IsDerivedFromTheContentsAndNoRecordIsLost) {
    const HeaderDamage& c = GetParam();
    ixtest::TempDir tmp;
    const std::string dir = tmp / "work";
    fs::create_directories(dir);
    ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("mkboard"),
                                 {"--users", "40", "--forums", "8", "--members", "300", "--now", "1798188304", "B"},
                                 dir)
                  .exitCode,
              0);
    const std::string board = dir + "/B";
    const std::string datPath = board + "/DATA/MEMBER.DAT";
    const auto records = recordsIn(ixtest::readFile(datPath));
    ASSERT_EQ(records.size(), 300u);
    std::vector<uint8_t> file = ixtest::readFile(board + "/DATA/" + c.file);
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<ptrdiff_t>(c.offset));
    ixtest::writeFile(board + "/DATA/" + c.file, file);
    ASSERT_EQ(ixcheck(board), 1);

    const ixtest::RunResult r = ixrepair(board);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(ixcheck(board), 0);
    EXPECT_TRUE(recordsIn(ixtest::readFile(datPath)) == records);
    ixcore::FileHeader h;
    ixcore::decodeHeader(ixtest::readFile(datPath).data(), h);
    EXPECT_EQ(h.entryCount, 300u);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RepairHeaderField,
    ::testing::Values(
        // 7929 -> 7669: ten memberships past the end the header gives.
        HeaderDamage{"logical_end_lowered", "MEMBER.DAT", 28, {0xF5, 0x1D, 0, 0}, "to keep 10 slot(s) past it"},
        HeaderDamage{"logical_end_inside_a_slot", "MEMBER.DAT", 28, {0xF0, 0x1E, 0, 0}, "logicalEnd 7920 -> 7929"},
        HeaderDamage{"logical_end_in_the_header", "MEMBER.DAT", 28, {0x10, 0, 0, 0}, "to keep 300 slot(s)"},
        HeaderDamage{"physical_end_below_logical", "MEMBER.DAT", 32, {0x00, 0x01, 0, 0}, "physicalEnd 256 ->"},
        HeaderDamage{"entry_count", "MEMBER.DAT", 20, {0x07, 0, 0, 0}, "entryCount 7 -> 300"},
        HeaderDamage{"delete_chain_head", "MEMBER.DAT", 24, {0x40, 0, 0, 0}, "freeListHead 64 -> 0"},
        HeaderDamage{"index_root", "MEMBER.IDX", 64 + 40, {0x00, 0x30, 0, 0}, "rebuilt usernum_idx (299 keys)"},
        HeaderDamage{"free_node_list", "MEMBER.IDX", 24, {0x00, 0x04, 0, 0}, "rebuilt usernum_idx (299 keys)"},
        HeaderDamage{"node_size", "MEMBER.IDX", 2, {0x80, 0}, "nodeSize 128 -> 1024"}),
    [](const ::testing::TestParamInfo<HeaderDamage>& info) { return std::string(info.param.name); });

// --- Random damage -----------------------------------------------------------------------

// Every record of a MEMBER.DAT by its 26-byte slots, past any end too: what
// ixcheck can see of the set, whatever its header says.
std::multiset<std::vector<uint8_t>> memberRecordsIn(const std::vector<uint8_t>& dat) {
    std::multiset<std::vector<uint8_t>> out;
    for (uint64_t pos = ixcore::firstSlotOf(26); pos + 26 <= dat.size(); pos += 26)
        if (dat[pos] != ixcore::deletedMark)
            out.insert(std::vector<uint8_t>(dat.begin() + static_cast<ptrdiff_t>(pos),
                                            dat.begin() + static_cast<ptrdiff_t>(pos + 26)));
    return out;
}

// One random damage of MEMBER.DAT or MEMBER.IDX: a bit flip (half of them
// in the headers), a cut, a header field overwritten, the delete chain or
// free-node list redirected, a key type changed. Returns what was done.
std::string damageAtRandom(std::mt19937& rng, const std::string& data) {
    const bool index = rng() % 2 == 0;
    const std::string path = data + (index ? "/MEMBER.IDX" : "/MEMBER.DAT");
    std::vector<uint8_t> b = ixtest::readFile(path);
    const std::string file = index ? "MEMBER.IDX" : "MEMBER.DAT";
    const unsigned headers = index ? 128 : 64;
    auto any = [&](uint64_t n) { return static_cast<size_t>(rng() % n); };
    std::string what;
    switch (rng() % 5) {
    case 0: {
        const size_t at = rng() % 2 == 0 ? any(headers) : any(b.size());
        b[at] ^= static_cast<uint8_t>(1u << any(8));
        what = "bit flip at " + std::to_string(at);
        break;
    }
    case 1: {
        const size_t size = any(b.size());
        b.resize(size);
        what = "cut to " + std::to_string(size);
        break;
    }
    case 2: {
        static const unsigned fields[] = {2, 4, 20, 24, 28, 32, 36, 40, 50, 52, 54, 56, 58, 60};
        const unsigned at = fields[any(std::size(fields))] + (index && rng() % 2 == 0 ? 64 : 0);
        const uint32_t value = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(any(b.size()));
        const unsigned width = at % 64 >= 50 || at % 64 <= 4 ? 2 : 4;
        for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        what = "header field at " + std::to_string(at) + " = " + std::to_string(value);
        break;
    }
    case 3: {
        const uint32_t to = index ? static_cast<uint32_t>(any(b.size() / 1024) * 1024)
                                  : static_cast<uint32_t>(ixcore::firstSlotOf(26) + any(b.size() / 26) * 26);
        ixcore::put32le(b.data() + 24, to);
        what = "chain head = " + std::to_string(to);
        break;
    }
    default: {
        static const uint8_t types[] = {0, 1, 2, 3, 4, 8, 12, 0x10, 0x1C, 0x05, 0xFF};
        const uint8_t type = types[any(std::size(types))];
        const unsigned at = index ? (rng() % 2 == 0 ? 17u : 64u + 17u) : 17u;
        b[at] = type;
        if (index && rng() % 2 == 0) b[at == 17 ? 64 + 17 : 17] = type;
        what = "key type at " + std::to_string(at) + " = " + std::to_string(type);
        break;
    }
    }
    // A damaged set is also marked half the time, as a stopped run leaves it.
    if (b.size() > 16 && rng() % 2 == 0) b[16] = 0xFF;
    ixtest::writeFile(path, b);
    return file + ": " + what;
}

// Random damage of small and 50,000-membership boards ends either in a
// repair that keeps every record the damaged data file holds up to its
// logicalEnd, adds none it does not hold, and leaves a sound board, or in a refusal that says why and changes nothing of the
// set; never exit 0 with a record missing, never a crash.
// IXCORE_REPAIR_DAMAGES sets the number of damages (the default is a sample
// that fits the suite's time; 500 for the full proof), IXCORE_REPAIR_SEED
// the seed.
TEST(RepairRandomDamage, KeepsEveryRecordOrRefusesWithAReason) {
    ixcore::Isam ix;
    const char* wanted = std::getenv("IXCORE_REPAIR_DAMAGES");
    const int count = wanted != nullptr ? std::atoi(wanted) : 40;
    ixtest::TempDir tmp;
    const std::string work = tmp / "work";
    fs::create_directories(work);
    std::map<bool, Files> boards;
    for (const bool large : {false, true}) {
        const std::string name = large ? "large" : "small";
        const std::vector<std::string> args =
            large ? std::vector<std::string>{"--users", "2000", "--forums", "50", "--members", "50000", name}
                  : std::vector<std::string>{"--users", "40", "--forums", "8", "--members", "300", name};
        const ixtest::RunResult made = ixtest::runProgram(ixtest::toolPath("mkboard"), args, work);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        boards[large] = ixtest::snapshotTree(work + "/" + name);
    }
    const char* seed = std::getenv("IXCORE_REPAIR_SEED");
    std::mt19937 rng(seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261225u);
    int repaired = 0, refused = 0, sound = 0;
    for (int n = 0; n < count; ++n) {
        const bool large = n % 10 == 9;
        const std::string board = work + "/board";
        restore(board, boards[large]);
        const std::string what = damageAtRandom(rng, board + "/DATA");
        SCOPED_TRACE("damage " + std::to_string(n) + (large ? " (large): " : " (small): ") + what);
        const std::vector<uint8_t> damaged = ixtest::readFile(board + "/DATA/MEMBER.DAT");
        const std::vector<uint8_t> damagedIndex = ixtest::readFile(board + "/DATA/MEMBER.IDX");
        const ixtest::RunResult r = ixrepair(board);
        ASSERT_EQ(r.signal, 0) << r.out << r.err;
        if (r.exitCode == 0) {
            if (r.out.find("DATA/MEMBER: sound, left as it is") != std::string::npos) ++sound;
            else ++repaired;
            ASSERT_EQ(ixcheck(board), 0) << r.out;
            // Every record up to the damaged header's end is kept; nothing
            // comes from bytes the damaged file did not hold.
            ixcore::FileHeader hd;
            ixcore::decodeHeader(damaged.data(), hd);
            const std::vector<uint8_t> covered(damaged.begin(),
                                               damaged.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(
                                                                     uint64_t{hd.logicalEnd} + 1, damaged.size())));
            const auto kept = memberRecordsIn(covered);
            const auto held = memberRecordsIn(damaged);
            const auto now = memberRecordsIn(ixtest::readFile(board + "/DATA/MEMBER.DAT"));
            for (const auto& record : kept) ASSERT_GE(now.count(record), kept.count(record)) << r.out;
            for (const auto& record : now) ASSERT_LE(now.count(record), held.count(record)) << r.out;
            ixcore::FileHeader h;
            ixcore::decodeHeader(ixtest::readFile(board + "/DATA/MEMBER.DAT").data(), h);
            ASSERT_EQ(h.entryCount, now.size()) << r.out;
        } else {
            ++refused;
            ASSERT_NE(r.err.find("ixrepair: "), std::string::npos) << r.out << r.err;
            if (r.exitCode == 1 && r.err.find("DATA/MEMBER cannot be repaired") != std::string::npos) {
                EXPECT_TRUE(ixtest::readFile(board + "/DATA/MEMBER.DAT") == damaged) << r.err;
                EXPECT_TRUE(ixtest::readFile(board + "/DATA/MEMBER.IDX") == damagedIndex) << r.err;
            }
        }
        if (HasFailure()) break;
    }
    std::printf("random damages: %d, repaired %d, refused %d, found sound %d\n", count, repaired, refused, sound);
}

// A fatal stop of the library inside the rebuild (an index whose node size,
// with limits to match, is too small for its 60,000 keys: more than 9
// interior levels) refuses that set with the stop's number and meaning, removes
// its scratch file, leaves its files as they were, and the other sets are
// still repaired; the next run does the same.
TEST(Repair, FatalStopInTheRebuildRefusesThatSetOnly) {
    ixtest::TempDir tmp;
    const std::string dir = tmp / "work";
    fs::create_directories(dir);
    ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("mkboard"), {"--users", "60000", "--forums", "3", "--members",
                                                               "1000", "B"},
                                 dir)
                  .exitCode,
              0);
    const std::string board = dir + "/B";
    const std::string idx = board + "/DATA/USERS.IDX";
    std::vector<uint8_t> b = ixtest::readFile(idx);
    for (size_t k = 0; k < 4; ++k) {
        ixcore::FileHeader h;
        ixcore::decodeHeader(b.data() + 64 * k, h);
        if (k == 0) h.nodeSize = 128;
        ixcore::setNodeLimits(h, 128, h.keyLength, h.keyType, h.duplicateFlag);
        h.updateFlag = k == 0 ? 0xFF : 0;
        ixcore::encodeHeader(h, b.data() + 64 * k);
    }
    ixtest::writeFile(idx, b);
    markFile(board + "/DATA/MEMBER.IDX");
    const std::vector<uint8_t> users = ixtest::readFile(idx);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const ixtest::RunResult r = ixrepair(board);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("fatal error"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("DATA/USERS cannot be repaired: ixcore fatal error #240 (an index passes more than 9 "
                             "interior levels"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(ixtest::readFile(idx) == users);
        EXPECT_FALSE(ixtest::fileExists(idx + ".rebuild"));
        EXPECT_EQ(ixtest::readFile(board + "/DATA/MEMBER.IDX")[16], 0);   // MEMBER repaired all the same
    }
}

// A set of another name: its data file alone can be repaired; with an index
// file it cannot, since the keys cannot be built without its definition.
TEST(Repair, SetOfAnotherName) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    const std::string data = board + "/DATA/";
    fs::copy_file(data + "MEMBER.DAT", data + "OTHER.DAT");
    ixtest::patchFile(data + "OTHER.DAT", 20, {0, 0, 0, 0});   // entryCount 0
    ASSERT_EQ(ixcheck(board, "DATA/OTHER"), 1);
    ixtest::RunResult r = ixrepair(board, {"DATA/OTHER.DAT"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ixcheck(board, "DATA/OTHER"), 0);

    fs::copy_file(data + "MEMBER.IDX", data + "OTHER.IDX");
    markFile(data + "OTHER.IDX");
    const Files before = ixtest::snapshotTree(board);
    r = ixrepair(board, {"DATA/OTHER"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("without the set's definition"), std::string::npos) << r.err;
    EXPECT_TRUE(ixtest::snapshotTree(board) == before);
}

// Any other program holding a file of the board, shared as packnet opens or
// exclusively as packsolo does, keeps the whole board from being repaired.
TEST(Repair, RefusedWhileAnotherProgramHasAFileOpen) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    markFile(board + "/DATA/MEMBER.DAT");
    markFile(board + "/DATA/MEMBER.IDX");
    const Files before = ixtest::snapshotTree(board);
    const struct {
        const char* file;
        ixcore::DosSharing sharing;
    } holds[] = {{"DATA/MEMBER.DAT", ixcore::DosSharing::denyNone},
                 {"DATA/USERS.IDX", ixcore::DosSharing::compatibility},
                 {"DATA/DUMMYLOK.DAT", ixcore::DosSharing::denyNone}};
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.file);
        const int16_t handle =
            ixcore::dosOpen((board + "/" + hold.file).c_str(), ixcore::DosAccess::readOnly, hold.sharing);
        ASSERT_GE(handle, 0);
        const ixtest::RunResult r = ixrepair(board);
        ixcore::dosClose(handle);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string(hold.file) + " is in use"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
        EXPECT_TRUE(ixtest::snapshotTree(board) == before);
    }
    EXPECT_EQ(ixrepair(board).exitCode, 0);
}

TEST(Repair, UsageAndMissingFilesExit2) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    fs::remove(board + "/DATA/USERS.IDX");
    const struct {
        std::vector<std::string> args;
        int code;
        const char* text;   // on standard error, or on standard output for exit 0
    } cases[] = {
        {{"a", "b"}, 2, "ixrepair: too many arguments: b"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--help"}, 0, "usage: ixrepair"},
        {{"DATA/NOSUCH"}, 2, "DATA/NOSUCH.DAT is missing"},
        {{"."}, 2, "DATA/USERS.IDX is missing"},
        {{"DATA"}, 2, "VELMOR.CNF is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ixtest::RunResult r = ixrepair(board, c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
    }
}

// --- A stopped repair --------------------------------------------------------------------

// The repair killed before each of its own writes: the board is then as the
// crash left it, or marked (refused by every program), or sound; and a
// second repair and the pack run bring it to what an uninterrupted repair
// and pack run leave.
TEST(Repair, StoppedRepairIsFinishedByTheNextOne) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    smallBoard(board);
    // What a packsolo stopped during its scan leaves: both files marked, two
    // slots released on disk, the header and the index not yet changed.
    std::vector<uint8_t> dat = ixtest::readFile(board + "/DATA/MEMBER.DAT");
    const std::vector<uint32_t> active = activeSlots(dat);
    uint32_t head = ixcore::get32le(dat.data() + 24);
    for (const uint32_t pos : {active[1], active[active.size() - 2]}) {
        dat[pos] = ixcore::deletedMark;
        ixcore::put32le(dat.data() + pos + 1, head);
        head = pos;
    }
    dat[16] = 0xFF;
    ixtest::writeFile(board + "/DATA/MEMBER.DAT", dat);
    markFile(board + "/DATA/MEMBER.IDX");
    const Files crashed = ixtest::snapshotTree(board);

    const std::string complete = tmp / "complete";
    restore(complete, crashed);
    const std::string report = tmp / "writes.txt";
    ASSERT_EQ(ixrepair(complete, {"."}, {std::string(ixcore::dosSyscallReportVariable) + "=" + report}).exitCode, 0);
    ASSERT_EQ(pack(complete).exitCode, 0);
    const std::vector<uint32_t> reference = activeSlots(ixtest::readFile(complete + "/DATA/MEMBER.DAT"));
    std::istringstream counts(ixtest::readText(report));
    uint64_t writes = 0;
    for (std::string line; std::getline(counts, line);)
        if (line.rfind("writes=", 0) == 0) writes = std::stoull(line.substr(7));
    ASSERT_GT(writes, 4u);

    for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("ixrepair killed before write " + std::to_string(n) + " of " + std::to_string(writes));
        restore(board, crashed);
        const ixtest::RunResult stopped =
            ixrepair(board, {"."}, {std::string(ixcore::dosKillAfterWritesVariable) + "=" + std::to_string(n)});
        ASSERT_EQ(stopped.signal, SIGKILL) << stopped.out << stopped.err;
        const Files left = ixtest::snapshotTree(board);
        bool asCrashed = true;
        for (const auto& [name, bytes] : crashed) asCrashed = asCrashed && left.at(name) == bytes;
        const bool markedNow = left.at("DATA/MEMBER.DAT")[16] != 0 || left.at("DATA/MEMBER.IDX")[16] != 0;
        EXPECT_TRUE(asCrashed || markedNow || ixcheck(board) == 0);

        const ixtest::RunResult again = ixrepair(board);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        ASSERT_EQ(pack(board).exitCode, 0);
        EXPECT_TRUE(activeSlots(ixtest::readFile(board + "/DATA/MEMBER.DAT")) == reference);
        EXPECT_EQ(ixcheck(board), 0);
        if (HasFailure()) break;
    }
}

}  // namespace
