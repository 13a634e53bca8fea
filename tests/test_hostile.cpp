// SPDX-License-Identifier: MIT
// Hostile files: hand-made damage of the small board met by both programs as
// child processes, with the files compared byte for byte afterwards, and the
// library's refusals and stops for the damage the fuzzers found.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "index/insert.h"
#include "index/pool.h"
#include "index/search.h"
#include "isam/isam.h"
#include "isam/retrieve.h"
#include "locks/byte_locks.h"
#include "pack/board.h"
#include "records/records.h"
#include "support/index_builder.h"
#include "support/isam_session.h"
#include "support/test_support.h"

namespace ixtest {
namespace {

using namespace ixcore;

// The fixture's clock: 2026-12-22 12:00:00 UTC, cut-off of a 30-day pack 1795348800.
constexpr const char* fixtureClock = "2026-12-22 12:00:00";

// Where things lie in board-small (see its README): the root leaf of
// usernum_idx in MEMBER.IDX, and MEMBER.DAT's delete chain (598 -> 832 -> 728 -> 0).
constexpr uint32_t usernumRoot = 4096;
constexpr uint32_t memberChainHead = 598;
constexpr uint32_t memberChainLast = 728;

const char* const boardFiles[] = {"VELMOR.CNF",     "DATA/FORUM.DAT", "DATA/DUMMYLOK.DAT", "DATA/MEMBER.DAT",
                                  "DATA/MEMBER.IDX", "DATA/USERS.DAT", "DATA/USERS.IDX"};

using Snapshot = std::map<std::string, Bytes>;

std::string fatalText(int number) {
    return "\nixcore fatal error #" + std::to_string(number) + ".\n" + std::string(14, '\a');
}

struct Board {
    TempDir dir;
    Board() { copyFixture("board-small", dir.path); }
    std::string file(const std::string& name) const { return dir / name; }

    void patch(const std::string& name, uint32_t offset, const Bytes& bytes) const {
        patchFile(file(name), offset, bytes);
    }
    void truncate(const std::string& name, uint32_t size) const { std::filesystem::resize_file(file(name), size); }

    Snapshot snapshot() const {
        Snapshot s;
        for (const char* f : boardFiles) s[f] = readFile(file(f));
        return s;
    }
    RunResult pack(const std::string& program, const std::string& days = "30") const {
        return runProgram(program, {days}, dir.path, {"TZ=UTC"}, fixtureClock);
    }
};

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// "" when the two sets of files are equal byte for byte, else where they first differ.
std::string compareFiles(const Snapshot& expected, const Snapshot& actual) {
    for (const auto& [name, want] : expected) {
        const Bytes& have = actual.at(name);
        if (have.size() != want.size())
            return name + ": " + std::to_string(have.size()) + " bytes, expected " + std::to_string(want.size());
        for (size_t i = 0; i < want.size(); ++i)
            if (have[i] != want[i]) {
                char text[160];
                std::snprintf(text, sizeof text, "%s: byte %zu is 0x%02X, expected 0x%02X", name.c_str(), i, have[i],
                              want[i]);
                return text;
            }
    }
    return "";
}

// packsolo opens with mode 2 (permanent) where the fixture's headers hold 3,
// the mode of the last open: openFile writes the host header's fileMode
// (bytes 8-9) of every file it opens. packnet's mode is the stored 3.
void expectSoloModeWrite(Snapshot& files, const std::vector<const char*>& opened) {
    for (const char* name : opened) {
        files[name][8] = 2;
        files[name][9] = 0;
    }
}

// --- Each program on one damage met before any change ---------------------------

struct Damage {
    const char* what;
    void (*make)(const Board&);
    int fatal;                  // the fatal stop both programs make, or 0
    const char* message;        // else: what they say (packsolo too, unless soloFatal)
    int soloFatal;              // packsolo's stop when packnet only reports, or 0
    std::vector<const char*> opened;   // files packsolo opens (and so rewrites the mode of)
};

const std::vector<const char*> allSets = {"DATA/USERS.DAT", "DATA/USERS.IDX", "DATA/MEMBER.DAT", "DATA/MEMBER.IDX"};

const Damage damages[] = {
    {"a leaf claiming more entries than it can hold",
     [](const Board& b) { b.patch("DATA/MEMBER.IDX", usernumRoot + 8, le16(0x7FFF)); }, FATAL_NODE_COUNTS, nullptr, 0,
     allSets},
    {"bytesUsed beyond the node's entry area",
     [](const Board& b) { b.patch("DATA/MEMBER.IDX", usernumRoot + 10, le16(1011)); }, FATAL_NODE_COUNTS, nullptr, 0,
     allSets},
    {"an emptied leaf whose right link points into the header area",
     [](const Board& b) {
         b.patch("DATA/MEMBER.IDX", usernumRoot, le32(64));
         b.patch("DATA/MEMBER.IDX", usernumRoot + 8, le32(0));   // keyCount and bytesUsed
     },
     FATAL_NODE_LINK, nullptr, 0, allSets},
    {"MEMBER.IDX cut short inside usernum_idx's root",
     [](const Board& b) { b.truncate("DATA/MEMBER.IDX", usernumRoot + 100); }, 0,
     "The scan stopped early: the next membership could not be read (a file could not be read or written; error 36)",
     0, allSets},
    // usernum_idx is lead-compressed: its node's first entry can take
    // nothing from a predecessor, and a node read with one is damaged.
    {"a lead count in the first entry of usernum_idx's root",
     [](const Board& b) { b.patch("DATA/MEMBER.IDX", usernumRoot + nodeHeaderSize + 4, {1}); }, FATAL_LEAD_COUNT,
     nullptr, 0, allSets},
    {"MEMBER.IDX cut short inside its headers", [](const Board& b) { b.truncate("DATA/MEMBER.IDX", 100); }, 0,
     "Can't open DATA\\MEMBER!", 0, {"DATA/MEMBER.DAT"}},
    // Found by fuzzing: a record length beyond the caller's buffer.
    {"MEMBER.DAT's records one byte longer than the board's",
     [](const Board& b) { b.patch("DATA/MEMBER.DAT", 4, le16(27)); }, 0, "Can't open DATA\\MEMBER!", 0,
     {"DATA/MEMBER.DAT"}},
    // Found by fuzzing: packsolo went round for ever between the entry and
    // the record, which now says forum 0 (and so is not stale).
    {"the first membership filed under a key it does not carry",
     [](const Board& b) { b.patch("DATA/MEMBER.DAT", 338 + 5, le16(0)); }, 0,
     "The scan stopped early: the next membership could not be read (the membership changed or was deleted since "
     "it was read; error 160)",
     FATAL_RECORD_KEY, allSets},
};

class HostilePrograms : public ::testing::TestWithParam<const char*> {};

TEST_P(HostilePrograms, StopWithAClearMessageAndChangeNothingBeyondTheOpen) {
    const std::string program = GetParam();
    const bool solo = program == packsoloPath();
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        Board board;
        d.make(board);
        Snapshot expected = board.snapshot();
        const RunResult r = board.pack(program);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const int fatal = solo && d.soloFatal != 0 ? d.soloFatal : d.fatal;
        if (fatal != 0) {
            const std::string text = fatalText(fatal);
            ASSERT_GE(r.out.size(), text.size()) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - text.size()), text) << r.out;
            // Standard error says what the number means.
            EXPECT_EQ(r.err, "ixcore fatal error #" + std::to_string(fatal) + ": " + fatalStopMeaning(fatal) +
                                 "; nothing more was written to the files.\n");
            EXPECT_NE(std::string(fatalStopMeaning(fatal)), "");
        } else {
            EXPECT_NE(r.out.find(d.message), std::string::npos) << r.out;
        }
        // Nothing was deleted before the damage was met: only the open's
        // mode write may differ.
        EXPECT_EQ(r.out.find("User Name:"), std::string::npos) << r.out;
        if (solo) expectSoloModeWrite(expected, d.opened);
        EXPECT_EQ(compareFiles(expected, board.snapshot()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, HostilePrograms, ::testing::Values(PACKNET_PROGRAM, PACKSOLO_PROGRAM),
                         [](const auto& info) {
                             return std::string(info.param) == PACKNET_PROGRAM ? "packnet" : "packsolo";
                         });

// --- Headers the open refuses ----------------------------------------------------

// One header field no program writes (or a file too short for its headers):
// both programs and the preview stop at the open, before any deletion,
// mark or write (packsolo's opens of the files before the refused one only
// record their mode), with the can't-open line as it stands and the file's
// path and field on standard error. The checker, and ixstat, never call
// such a set sound, and ixstat counts no pack the programs cannot make.
struct HeaderDamage {
    const char* what;
    void (*make)(const Board&);
    const char* set;                  // as the can't-open line names it
    const char* cause;                // standard error after "<program>: cannot open "
    std::vector<const char*> opened;  // opened (and so rewritten) by packsolo before the refusal
};

const HeaderDamage headerDamages[] = {
    {"forum_idx keyType 0x20", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 81, {0x20}); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field keyType of index 1 (byte 81) is 0x20 (error 52)", {"DATA/MEMBER.DAT"}},
    {"forum_idx keyType 0x05", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 81, {0x05}); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field keyType of index 1 (byte 81) is 0x05 (error 52)", {"DATA/MEMBER.DAT"}},
    {"MEMBER.DAT fileKind 2", [](const Board& b) { b.patch("DATA/MEMBER.DAT", 10, le16(2)); }, "DATA\\MEMBER",
     "DATA/MEMBER.DAT: header field keyLength (byte 58) is 0 (error 45)", {}},
    {"MEMBER.DAT fileKind 7", [](const Board& b) { b.patch("DATA/MEMBER.DAT", 10, le16(7)); }, "DATA\\MEMBER",
     "DATA/MEMBER.DAT: header field fileKind (byte 10) is 7 (error 13)", {}},
    {"MEMBER.IDX formatMarker 0", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 0, le16(0)); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field formatMarker (byte 0) is 0 (error 43)", {"DATA/MEMBER.DAT"}},
    {"USERS.DAT updateFlag 99", [](const Board& b) { b.patch("DATA/USERS.DAT", 16, {99}); }, "DATA\\USERS",
     "DATA/USERS.DAT: header field updateFlag (byte 16) is 0x63 (error 15)", {"DATA/MEMBER.DAT", "DATA/MEMBER.IDX"}},
    {"MEMBER.DAT updateFlag 1", [](const Board& b) { b.patch("DATA/MEMBER.DAT", 16, {1}); }, "DATA\\MEMBER",
     "DATA/MEMBER.DAT: header field updateFlag (byte 16) is 0x01 (error 14)", {}},
    {"MEMBER.DAT recordLength 3", [](const Board& b) { b.patch("DATA/MEMBER.DAT", 4, le16(3)); }, "DATA\\MEMBER",
     "DATA/MEMBER.DAT: header field recordLength (byte 4) is 3 (error 21)", {}},
    // Checked against the set's definition after the file opened.
    {"MEMBER.DAT recordLength 27", [](const Board& b) { b.patch("DATA/MEMBER.DAT", 4, le16(27)); }, "DATA\\MEMBER",
     "DATA/MEMBER.DAT: header field recordLength (byte 4) is 27 (error 116)", {"DATA/MEMBER.DAT"}},
    {"usernum_idx keyLength 7", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 58, le16(7)); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field keyLength (byte 58) is 7 (error 115)", {"DATA/MEMBER.DAT", "DATA/MEMBER.IDX"}},
    {"forum_idx duplicateFlag 2", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 82, {2}); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field duplicateFlag of index 1 (byte 82) is 0x02 (error 117)", {"DATA/MEMBER.DAT"}},
    {"MEMBER.IDX memberCount 40", [](const Board& b) { b.patch("DATA/MEMBER.IDX", 60, le16(40)); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: header field memberCount (byte 60) is 40 (error 23)", {"DATA/MEMBER.DAT"}},
    {"USERS.IDX member 2 not an index header", [](const Board& b) { b.patch("DATA/USERS.IDX", 128 + 10, le16(0)); },
     "DATA\\USERS", "DATA/USERS.IDX: header field fileKind of index 2 (byte 138) is 0 (error 13)",
     {"DATA/MEMBER.DAT", "DATA/MEMBER.IDX", "DATA/USERS.DAT"}},
    {"MEMBER.IDX cut inside its headers", [](const Board& b) { b.truncate("DATA/MEMBER.IDX", 100); }, "DATA\\MEMBER",
     "DATA/MEMBER.IDX: its headers cannot be read whole (error 36)", {"DATA/MEMBER.DAT"}},
};

TEST(HostileHeaders, RefusedAtTheOpenBeforeAnythingIsWrittenWithTheFieldNamed) {
    struct Run {
        const char* program;
        bool preview;
    };
    const Run runs[] = {{PACKNET_PROGRAM, false}, {PACKSOLO_PROGRAM, false}, {PACKNET_PROGRAM, true}};
    for (const HeaderDamage& d : headerDamages) {
        SCOPED_TRACE(d.what);
        for (const Run& run : runs) {
            const bool solo = std::string(run.program) == packsoloPath();
            const std::string name = solo ? "packsolo" : "packnet";
            SCOPED_TRACE(name + (run.preview ? " -n" : ""));
            Board board;
            d.make(board);
            Snapshot expected = board.snapshot();
            const RunResult r = run.preview
                                    ? runProgram(run.program, {"-n", "30"}, board.dir.path, {"TZ=UTC"}, fixtureClock)
                                    : board.pack(run.program);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "\033[1;31m\nCan't open " + std::string(d.set) + "!\033[0m\n");
            EXPECT_EQ(r.err, name + ": cannot open " + d.cause + "\n");
            if (solo) expectSoloModeWrite(expected, d.opened);
            EXPECT_EQ(compareFiles(expected, board.snapshot()), "");
        }
        Board board;
        d.make(board);
        const Snapshot before = board.snapshot();
        for (const std::vector<std::string>& args : {std::vector<std::string>{"."}, {"--online", "."}}) {
            const RunResult checked = runProgram(toolPath("ixcheck"), args, board.dir.path);
            EXPECT_EQ(checked.exitCode, 1) << args[0] << "\n" << checked.out << checked.err;
            EXPECT_NE(checked.out.find("is damaged"), std::string::npos) << checked.out;
        }
        const RunResult stats = runProgram(toolPath("ixstat"), {"--days", "30", "."}, board.dir.path, {"TZ=UTC"},
                                           fixtureClock);
        EXPECT_EQ(stats.exitCode, 1) << stats.out << stats.err;
        EXPECT_EQ(stats.out.find("would delete"), std::string::npos) << stats.out;
        EXPECT_EQ(compareFiles(before, board.snapshot()), "");
        // The repair never leaves the refusal standing while it says sound:
        // it mends the set so that both programs open it, or refuses it and
        // leaves it as it was.
        const RunResult repaired = runProgram(toolPath("ixrepair"), {"."}, board.dir.path);
        EXPECT_NE(repaired.exitCode, 2) << repaired.out << repaired.err;
        if (repaired.exitCode == 0) {
            EXPECT_EQ(board.pack(PACKNET_PROGRAM, "24855").exitCode, 0) << repaired.out;
            EXPECT_EQ(board.pack(PACKSOLO_PROGRAM, "24855").exitCode, 0) << repaired.out;
        } else {
            EXPECT_EQ(compareFiles(before, board.snapshot()), "") << repaired.out << repaired.err;
            EXPECT_EQ(repaired.out.find(" is sound"), std::string::npos) << repaired.out;
        }
    }
}

// --- A damage met after deletions ---------------------------------------------

// The usernum_idx root's right link points into the header area; the scan
// deletes the 7 stale memberships and meets the link when it steps past the
// leaf's last key. packnet has written every deletion at once: its files are
// those of a sound run but for the planted link. packsolo kept its changes in
// memory: on disk are only what it writes at once, the update marks and the
// released slots' mark and link, and its in-memory headers and nodes are lost.
TEST(HostileLateDamage, AFatalStopWritesNothingMore) {
    Board sound;
    Board board;
    board.patch("DATA/MEMBER.IDX", usernumRoot, le32(64));
    Snapshot expected = board.snapshot();

    const std::string program = packPath();
    const RunResult r = board.pack(program);
    EXPECT_EQ(r.exitCode, 1);
    const std::string text = fatalText(FATAL_NODE_LINK);
    ASSERT_GE(r.out.size(), text.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - text.size()), text);
    const std::string listing = readText(fixturesDir() + "/board-small/expected-30.txt");
    const std::string lines = listing.substr(0, listing.find("\n\n\033[1;33mNumber") + 1);

    if constexpr (multiUser) {
        // packnet has looked ahead to the seventh membership when the stop
        // comes: its intent is on disk, its line not out, nothing of it
        // written. With the link mended, the next run lists and deletes it,
        // and the board is byte for byte what a sound run leaves.
        const size_t seventh = lines.rfind("\033[1;33mUser Name: ");
        EXPECT_EQ(r.out.substr(0, seventh), lines.substr(0, seventh)) << "the 6 listing lines come before the stop";
        EXPECT_EQ(r.out.find(lines.substr(seventh)), std::string::npos) << "the seventh went out before the stop";
        const Bytes soundIndex = sound.snapshot()["DATA/MEMBER.IDX"];
        board.patch("DATA/MEMBER.IDX", usernumRoot,
                    Bytes(soundIndex.begin() + usernumRoot, soundIndex.begin() + usernumRoot + 4));
        const RunResult again = board.pack(program);
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(lines.substr(seventh)), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("Number of records deleted: \033[1;31m1\033"), std::string::npos) << again.out;
        ASSERT_EQ(sound.pack(program).exitCode, 0);
        expected = sound.snapshot();
    } else {
        EXPECT_EQ(r.out.substr(0, lines.size()), lines) << "the 7 listing lines come before the stop";
        expectSoloModeWrite(expected, allSets);
        expected["DATA/MEMBER.DAT"][16] = 0xFF;
        expected["DATA/MEMBER.IDX"][16] = 0xFF;
        // The released slots in listing order, each linked to the one before.
        const uint32_t deleted[] = {338, 260, 208, 546, 468, 182, 780};
        uint32_t head = memberChainHead;
        for (uint32_t pos : deleted) {
            Bytes& dat = expected["DATA/MEMBER.DAT"];
            dat[pos] = 0xFF;
            put32le(dat.data() + pos + 1, head);
            head = pos;
        }
    }
    EXPECT_EQ(compareFiles(expected, board.snapshot()), "");
}

// --- A damage the run never meets -------------------------------------------------

// A cycle in MEMBER.DAT's delete chain (the last link back to the head): the
// run only ever pushes slots onto the chain's head and never walks it, so it
// deletes as on a sound board; the chain keeps its cycle behind the new head.
// (A later newRecord would meet the cycle as a slot no longer marked deleted:
// error 31.)
TEST(HostileDeleteChain, ACycleIsNeverWalkedByTheRun) {
    Board board;
    board.patch("DATA/MEMBER.DAT", memberChainLast + 1, le32(memberChainHead));
    const RunResult r = board.pack(packPath());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, readText(fixturesDir() + "/board-small/expected-30.txt"));
    const Bytes dat = readFile(board.file("DATA/MEMBER.DAT"));
    std::vector<uint32_t> chain;
    for (uint32_t pos = get32le(dat.data() + 24); pos != 0 && chain.size() < 12; pos = get32le(dat.data() + pos + 1)) {
        ASSERT_EQ(dat[pos], 0xFF) << pos;
        chain.push_back(pos);
    }
    const std::vector<uint32_t> expected = {780, 182, 468, 546, 208, 260, 338, 598, 832, 728, 598, 832};
    EXPECT_EQ(chain, expected);
}

// --- The library on damaged files --------------------------------------------------

struct HostileOpen : IsamStarted {
    Board board;
    BoardSets sets;
    void openLock() { openLockFile(ix, sets, board.file("DATA")); }
};

// A set opens only with the files its definition describes: the caller's
// buffers and keys are sized by it.
TEST_F(HostileOpen, FilesUnlikeTheDefinitionAreRefused) {
    openLock();
    setName(sets.memberName, board.file("DATA/MEMBER"));
    const FileNo n = sets.memberSet.dataFileNo;
    struct Patch {
        uint32_t offset;
        Bytes bytes;
    };
    struct Case {
        const char* what;
        const char* file;
        std::vector<Patch> patches;
        int16_t error;
        FileNo errorFile;
    };
    const Case cases[] = {
        {"records longer than the definition's", "DATA/MEMBER.DAT", {{4, le16(27)}}, DATA_FILE_MISMATCH, n},
        {"records shorter than the definition's", "DATA/MEMBER.DAT", {{4, le16(5)}}, DATA_FILE_MISMATCH, n},
        // A variable-length file the open accepts: a space index of 128-byte nodes and 6-byte keys.
        {"a variable-length data file",
         "DATA/MEMBER.DAT",
         {{10, le16(variableData)}, {2, le16(128)}, {58, le16(6)}},
         DATA_FILE_MISMATCH,
         n},
        {"usernum_idx with duplicates", "DATA/MEMBER.IDX", {{18, {1}}}, KEY_LENGTH_MISMATCH,
         static_cast<FileNo>(n + 1)},
        {"forum_idx with a longer key", "DATA/MEMBER.IDX", {{64 + 58, le16(7)}}, KEY_LENGTH_MISMATCH,
         static_cast<FileNo>(n + 2)},
        // Found by fuzzing: the record suffix of a 2-byte key went before the key buffer.
        {"forum_idx with a 2-byte key", "DATA/MEMBER.IDX", {{64 + 58, le16(2)}}, KEY_LENGTH_MISMATCH,
         static_cast<FileNo>(n + 2)},
        {"forum_idx without duplicates", "DATA/MEMBER.IDX", {{64 + 18, {0}}}, KEY_LENGTH_MISMATCH,
         static_cast<FileNo>(n + 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes saved = readFile(board.file(c.file));
        for (const Patch& p : c.patches) board.patch(c.file, p.offset, p.bytes);
        EXPECT_EQ(openFileSet(ix, &sets.memberSet), c.error);
        EXPECT_EQ(ix.isamErrorFile, c.errorFile);
        EXPECT_EQ(sets.memberSet.assignedFileNo, -1);
        for (FileNo k = n; k <= n + 2; ++k) EXPECT_EQ(ix.fileTable[k].state, stateFree) << k;
        writeFile(board.file(c.file), saved);
    }
    ASSERT_EQ(openFileSet(ix, &sets.memberSet), 0);
    EXPECT_EQ(sets.memberSet.assignedFileNo, n);
}

// Nodes are transferred nodeSize bytes at a time: an index header no creation
// could have made is refused by the open itself.
TEST_F(HostileOpen, IndexHeadersNoCreationCouldMakeAreRefused) {
    openLock();
    setName(sets.usersName, board.file("DATA/USERS"));
    const FileNo host = static_cast<FileNo>(sets.usersSet.dataFileNo + 1);
    struct Case {
        const char* what;
        uint32_t offset;
        Bytes bytes;
        int16_t error;
    };
    const Case cases[] = {
        // Found by fuzzing: a node transfer of 0 bytes is one of recordLength
        // bytes, and the host header's recordLength was 54273.
        {"nodes of 0 bytes", 2, le16(0), NODE_TOO_SMALL},
        // 86 bytes of entry area hold 2 entries of user_index's 32-byte key, its
        // two count bytes and a pointer.
        {"nodes too small for 3 interior entries of user_index", 2, le16(100), NODE_TOO_SMALL},
        {"handle_index with an empty key", 2 * 64 + 58, le16(0), KEY_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes saved = readFile(board.file("DATA/USERS.IDX"));
        board.patch("DATA/USERS.IDX", c.offset, c.bytes);
        board.patch("DATA/USERS.IDX", 4, le16(54273));
        const int16_t opened = openFileSet(ix, &sets.usersSet);
        EXPECT_EQ(opened, c.error);
        EXPECT_EQ(ix.isamErrorFile, host);
        EXPECT_EQ(ix.fileTable[host].state, stateFree);
        if (opened == 0) closeFileSet(ix, &sets.usersSet);
        writeFile(board.file("DATA/USERS.IDX"), saved);
    }
    ASSERT_EQ(openFileSet(ix, &sets.usersSet), 0);
}

// A variable-length file's header also describes its space index, whose
// keys end in the space's position: a shorter key would put that position
// before the key's buffer.
TEST_F(HostileOpen, AVariableLengthFileWithAnotherSpaceKeyIsRefused) {
    openLock();
    char name[setNameAreaSize];
    setName(name, board.file("DATA/SPACES"));
    FileSetDef spaces = {name, -1, 20, 4096, modePermanent | modeVariable, 0, 0, 0, nullptr, "first", "last", -1};
    ASSERT_EQ(createFileSet(ix, &spaces), 0);
    const FileNo n = spaces.assignedFileNo;
    ASSERT_EQ(closeFileSet(ix, &spaces), 0);
    ASSERT_EQ(openFileSet(ix, &spaces), 0);
    ASSERT_EQ(closeFileSet(ix, &spaces), 0);
    board.patch("DATA/SPACES.DAT", 58, le16(2));
    EXPECT_EQ(openFileSet(ix, &spaces), DATA_FILE_MISMATCH);
    EXPECT_EQ(ix.isamErrorFile, n);
    EXPECT_EQ(ix.fileTable[n].state, stateFree);
}

// newRecord writes a whole record over the chain's head: a head that is no
// slot of the file is a damaged chain (31), and the chain and the count stay.
TEST_F(HostileOpen, ADeleteChainHeadThatIsNoSlotIsRefused) {
    const uint32_t heads[] = {10, 131, 858, 0x80000000u};   // header area, across slots, past the end, negative
    const Bytes sound = readFile(board.file("DATA/MEMBER.DAT"));
    for (uint32_t head : heads) {
        SCOPED_TRACE(head);
        Bytes dat = sound;
        if (head >= 130 && head < dat.size()) dat[head] = 0xFF;   // a deleted mark where the head points
        put32le(dat.data() + 24, head);
        writeFile(board.file("DATA/MEMBER.DAT"), dat);
        const Snapshot before = board.snapshot();
        openBoard(ix, sets, board.dir.path);
        const FileNo member = sets.memberSet.assignedFileNo;
        EXPECT_EQ(newRecord(ix, member), 0u);
        EXPECT_EQ(ix.ioError, CHAIN_DAMAGED);
        EXPECT_EQ(ix.fileTable[member].header.entryCount, 25u);
        EXPECT_EQ(ix.fileTable[member].header.freeListHead, head);
        ASSERT_EQ(closeAllFiles(ix), 0);
        ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
        Snapshot after = board.snapshot();
        Snapshot expected = before;
        if constexpr (!multiUser) {
            // packsolo's open wrote its mode, and its close the header kept in
            // memory: a failed newRecord keeps the serial number it counted.
            expectSoloModeWrite(expected, allSets);
            put32le(expected["DATA/MEMBER.DAT"].data() + 36, get32le(before.at("DATA/MEMBER.DAT").data() + 36) + 1);
        }
        EXPECT_EQ(compareFiles(expected, after), "");
    }
}

// An index built for the test, opened alone (with packnet's lock file).
struct HostileIndex : ::testing::Test {
    // Leaves of 4 keys each: 16 keys of 8 bytes, every one naming record 130.
    static std::vector<IndexLayout> layout(std::vector<int> leafSizes = {}) {
        IndexLayout l;
        for (uint32_t k = 1; k <= 16; ++k) l.keys.push_back({numberKey(k * 10, 8), 130});
        l.leafFill = 4;
        l.leafSizes = std::move(leafSizes);
        return {l};
    }
    static uint16_t openMode() { return multiUser ? (modeShared | modePermanent) : modePermanent; }
};

void setLink(const IndexTestFile& f, uint32_t node, uint32_t offset, uint32_t value) {
    Bytes n = readNodeBytes(f.path, node, f.built.nodeSize);
    put32le(n.data() + offset, value);
    writeNodeBytes(f.path, node, n);
}

// Walks that follow links read from the file end: a cycle among right links
// or child pointers, and a link past the file's logical end, stop the walk.
TEST_F(HostileIndex, LinksThatGoRoundOrOutStop) {
    {
        // Three emptied leaves before the keys, the third linking back to
        // the first: firstKey passes over empty leaves along right links.
        ixcore::Isam ix;
        IndexTestFile f(ix, layout({0, 0, 0, 16}), openMode(), {}, multiUser);
        const auto& leaves = f.built.indexes[0].levels[0];
        setLink(f, leaves[2], 0, leaves[0]);
        uint8_t out[8];
        EXPECT_EQ(expectFatalStop(FATAL_CHAIN_CYCLE, [&] { firstKey(ix, f.fileNo, out); }), "");
    }
    {
        // The root's first child is the root itself: every descent goes round.
        ixcore::Isam ix;
        IndexTestFile f(ix, layout(), openMode(), {}, multiUser);
        const BuiltIndex& built = f.built.indexes[0];
        ASSERT_GE(built.levels.size(), 2u);
        setLink(f, built.root, nodeHeaderSize, built.root);
        uint8_t out[8];
        EXPECT_EQ(expectFatalStop(FATAL_CHAIN_CYCLE, [&] { firstKey(ix, f.fileNo, out); }), "");
        const Bytes key = numberKey(10, 8);
        EXPECT_EQ(expectFatalStop(FATAL_CHAIN_CYCLE, [&] { findEqual(ix, f.fileNo, key.data()); }), "");
    }
    {
        // The last leaf's right link names a place past the logical end.
        ixcore::Isam ix;
        IndexTestFile f(ix, layout(), openMode(), {}, multiUser);
        const auto& leaves = f.built.indexes[0].levels[0];
        const uint32_t beyond = f.index()->header.logicalEnd + 1;
        setLink(f, leaves.back(), 0, beyond);
        uint8_t out[8];
        ASSERT_NE(lastKey(ix, f.fileNo, out), 0u);
        EXPECT_EQ(expectFatalStop(FATAL_NODE_LINK, [&] { nextKey(ix, f.fileNo, out); }), "");
    }
}

// A leaf linked to itself is a cycle of one. Walked as a lock-coupled move
// right, or locked as the right neighbour of a split, its own lock would be
// refused (10 times a second apart in packnet); it stops at once instead,
// and the split writes nothing before it stops.
TEST_F(HostileIndex, ALeafLinkedToItselfStopsBeforeItsOwnLockIsWaitedFor) {
    {
        ixcore::Isam ix;
        IndexTestFile f(ix, layout(), openMode(), {}, multiUser);
        const uint32_t leaf = f.built.indexes[0].levels[0][0];
        setLink(f, leaf, 0, leaf);
        const Bytes beyond = numberKey(45, 8);   // above the first leaf's high key (40)
        EXPECT_EQ(expectFatalStop(FATAL_CHAIN_CYCLE,
                                  [&] {
                                      FileControl* index = f.index();
                                      if (lockNode(ix, index, leaf) != 0) return;
                                      moveRight(ix, beyond.data(), index, getNode(ix, leaf, index));
                                  }),
                  "");
    }
    {
        // One full leaf as the root: the next key splits it.
        IndexLayout l;
        for (uint32_t k = 1; k <= 83; ++k) l.keys.push_back({numberKey(k * 10, 8), 130});
        ixcore::Isam ix;
        IndexTestFile f(ix, {l}, openMode(), {}, multiUser);
        ASSERT_EQ(f.built.indexes[0].levels.size(), 1u);
        const uint32_t leaf = f.built.indexes[0].root;
        setLink(f, leaf, 0, leaf);
        Bytes expected = readFile(f.path);
        const Bytes key = numberKey(5, 8);
        EXPECT_EQ(expectFatalStop(FATAL_CHAIN_CYCLE, [&] { addKey(ix, f.fileNo, key.data(), 130, 0); }), "");
        // packsolo marks the file as being changed before the insertion starts.
        if constexpr (!multiUser) expected[16] = 0xFF;
        EXPECT_EQ(readFile(f.path), expected);
    }
}

// packnet: a node beyond the logical end this process knows is read after
// the header is read again, since another process may have grown the file.
TEST_F(HostileIndex, PacknetReadsTheHeaderAgainForANodeBeyondTheKnownEnd) {
    if constexpr (!multiUser) GTEST_SKIP() << "packsolo works alone on its files";
    ixcore::Isam ix;
    IndexTestFile f(ix, layout(), openMode(), {}, true);
    const auto& leaves = f.built.indexes[0].levels[0];
    uint8_t out[8];
    ASSERT_NE(lastKey(ix, f.fileNo, out), 0u);
    // Another process appends a leaf with key 200 after the last one.
    const uint16_t size = f.built.nodeSize;
    const uint32_t added = f.index()->header.logicalEnd + 1;
    Bytes node = readNodeBytes(f.path, leaves.back(), size);
    put32le(node.data() + 4, leaves.back());   // its left link
    put16le(node.data() + 8, 1);
    put16le(node.data() + 10, 12);
    const Bytes key = numberKey(200, 8);
    put32le(node.data() + nodeHeaderSize, 130);
    std::memcpy(node.data() + nodeHeaderSize + 4, key.data(), 8);
    Bytes file = readFile(f.path);
    file.resize(added + size);
    std::memcpy(file.data() + added, node.data(), size);
    put32le(file.data() + 28, added + size - 1);   // logicalEnd
    put32le(file.data() + 32, added + size - 1);   // physicalEnd
    writeFile(f.path, file);
    setLink(f, leaves.back(), 0, added);
    EXPECT_EQ(nextKey(ix, f.fileNo, out), 130u);
    EXPECT_EQ(Bytes(out, out + 8), key);
    EXPECT_EQ(f.index()->header.logicalEnd, added + size - 1);
}

// Entries i and j (from 1) of a leaf of 12-byte entries trade places.
void swapEntries(const IndexTestFile& f, uint32_t leaf, int i, int j) {
    Bytes node = readNodeBytes(f.path, leaf, f.built.nodeSize);
    uint8_t* a = node.data() + nodeHeaderSize + 12 * (i - 1);
    uint8_t* b = node.data() + nodeHeaderSize + 12 * (j - 1);
    for (int k = 0; k < 12; ++k) std::swap(a[k], b[k]);
    writeNodeBytes(f.path, leaf, node);
}

// Found by fuzzing: a leaf whose keys are out of order made record-level
// steps go round for ever (each step searched from the key it reached). A
// step must get past its key; packnet searches again 10 times first.
TEST_F(HostileIndex, AStepThatDoesNotGetPastItsKeyStops) {
    uint8_t out[8];
    const Bytes k10 = numberKey(10, 8), k20 = numberKey(20, 8), k30 = numberKey(30, 8);
    {
        // The first leaf reads 20 10 30 40: past 20 it offers 10.
        ixcore::Isam ix;
        IndexTestFile f(ix, layout(), openMode(), {}, multiUser);
        swapEntries(f, f.built.indexes[0].levels[0][0], 1, 2);
        EXPECT_EQ(expectFatalStop(FATAL_KEY_ORDER, [&] { findGreater(ix, f.fileNo, k20.data(), out); }), "");
        // Steps that do get past their key are as before.
        EXPECT_EQ(findGreater(ix, f.fileNo, k30.data(), out), 130u);
        EXPECT_EQ(Bytes(out, out + 8), numberKey(40, 8));
        EXPECT_EQ(findLess(ix, f.fileNo, k30.data(), out), 130u);
        EXPECT_EQ(Bytes(out, out + 8), k10);
    }
    {
        // 10 30 20 40: before 20 it offers 30.
        ixcore::Isam ix;
        IndexTestFile f(ix, layout(), openMode(), {}, multiUser);
        swapEntries(f, f.built.indexes[0].levels[0][0], 2, 3);
        EXPECT_EQ(expectFatalStop(FATAL_KEY_ORDER, [&] { findLess(ix, f.fileNo, k20.data(), out); }), "");
    }
}

// A compressed node may not claim more entries than its entry area holds at
// their shortest (pointer and count byte, 5 bytes here).
TEST_F(HostileIndex, ACompressedNodeWithTooManyEntriesStops) {
    std::vector<IndexLayout> l = layout();
    l[0].keyType = keyLeadCompression;
    ixcore::Isam ix;
    IndexTestFile f(ix, l, openMode(), {}, multiUser);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    Bytes node = readNodeBytes(f.path, leaf, f.built.nodeSize);
    put16le(node.data() + 8, static_cast<uint16_t>((f.built.nodeSize - nodeHeaderSize) / 5 + 1));
    writeNodeBytes(f.path, leaf, node);
    const Bytes key = numberKey(10, 8);
    EXPECT_EQ(expectFatalStop(FATAL_NODE_COUNTS, [&] { findEqual(ix, f.fileNo, key.data()); }), "");
}

}  // namespace
}  // namespace ixtest

namespace ixtest {
namespace {

// An entry whose lead count reaches into the bytes its predecessor left out
// as padding ("AAAA" + 4 pad bytes, then lead 5 over that trail of 4): the
// key it decodes to is plain enough, but every change built on such a node
// goes wrong (a removal re-encodes the next entry from the wrong bytes), so
// the first read of it stops, before anything is written.
TEST_F(HostileIndex, ALeadIntoThePaddingOfThePreviousEntryStops) {
    IndexLayout l;
    l.keyType = keyLeadCompression | keyTrailCompression;
    const Bytes first = textKey("AAAA", 8);
    const Bytes second = {'A', 'A', 'A', 'A', ' ', 'B', 'B', 'B'};
    l.keys = {{first, 130}, {second, 156}};
    ixcore::Isam ix;
    IndexTestFile f(ix, {l}, openMode(), {}, multiUser);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    Bytes node = readNodeBytes(f.path, leaf, f.built.nodeSize);
    uint8_t* e2 = node.data() + nodeHeaderSize + 10;   // pointer, lead 0, trail 4, "AAAA" before it
    ASSERT_EQ(Bytes(node.begin() + nodeHeaderSize + 4, node.begin() + nodeHeaderSize + 10),
              (Bytes{0, 4, 'A', 'A', 'A', 'A'}));
    ASSERT_EQ(Bytes(e2 + 4, e2 + 10), (Bytes{4, 0, ' ', 'B', 'B', 'B'}));
    e2[4] = 5;
    std::memmove(e2 + 6, e2 + 7, 3);
    put16le(node.data() + 10, static_cast<uint16_t>(get16le(node.data() + 10) - 1));
    writeNodeBytes(f.path, leaf, node);
    EXPECT_EQ(expectFatalStop(FATAL_LEAD_COUNT, [&] { findEqual(ix, f.fileNo, second.data()); }), "");
    // The node's first entry alone is read as before.
    EXPECT_EQ(findEqual(ix, f.fileNo, first.data()), 130u);
}

// The first entry of a node has nothing to take a lead from.
TEST_F(HostileIndex, ALeadInTheFirstEntryStops) {
    IndexLayout l;
    l.keyType = keyLeadCompression;
    l.keys = {{numberKey(10, 8), 130}, {numberKey(20, 8), 156}};
    ixcore::Isam ix;
    IndexTestFile f(ix, {l}, openMode(), {}, multiUser);
    const uint32_t leaf = f.built.indexes[0].levels[0][0];
    Bytes node = readNodeBytes(f.path, leaf, f.built.nodeSize);
    ASSERT_EQ(node[nodeHeaderSize + 4], 0);
    node[nodeHeaderSize + 4] = 1;
    writeNodeBytes(f.path, leaf, node);
    const Bytes key = numberKey(10, 8);
    EXPECT_EQ(expectFatalStop(FATAL_LEAD_COUNT, [&] { findEqual(ix, f.fileNo, key.data()); }), "");
}

}  // namespace
}  // namespace ixtest
