// SPDX-License-Identifier: MIT
// The tools end to end: ixcheck on sound, packed and hand-damaged boards,
// mkboard's boards (determinism, contents, what a pack run makes of them).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/bytes.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "isam/isam.h"
#include "support/test_support.h"
#include "tools/check_board.h"

namespace {

namespace fs = std::filesystem;

// The same instant as frozenNow, written as text for the clock override. It matches only when read
// as UTC, which is why pack() also sets TZ=UTC.
constexpr const char* frozenClock = "2026-12-22 12:00:00";
constexpr int32_t frozenNow = 1797940800;
// Thirty days of 86400 seconds before the frozen time: 1797940800 - 2592000 = 1795348800. It
// matches the "30" that pack() passes, so the two must change together.
constexpr int32_t frozenCutOff = frozenNow - 30 * 86400;

// The working directory matters as much as the arguments: with an empty argument list the tool
// checks the board in cwd, otherwise the board or set that the argument names.
ixtest::RunResult ixcheck(const std::vector<std::string>& args, const std::string& cwd) {
    return ixtest::runProgram(ixtest::toolPath("ixcheck"), args, cwd);
}

ixtest::RunResult mkboard(const std::vector<std::string>& args, const std::string& cwd) {
    return ixtest::runProgram(ixtest::toolPath("mkboard"), args, cwd);
}

// Packs the board in dir with a limit of 30 days under the frozen clock, so that which memberships
// are old enough to go doesn't depend on the day the tests run.
ixtest::RunResult pack(const std::string& program, const std::string& dir) {
    return ixtest::runProgram(program, {"30"}, dir, {"TZ=UTC"}, frozenClock);
}

// Decodes the header that starts at the given offset. The default takes the file's first header;
// edgeLeaf passes multiples of 64 to reach the later members of an index file.
ixcore::FileHeader headerAt(const std::vector<uint8_t>& b, size_t offset = 0) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(b.data() + offset, h);
    return h;
}

// The leftmost and the rightmost leaf of an index member, by first and last
// entries of uncompressed interior nodes (board-medium has no compression).
uint32_t edgeLeaf(const std::vector<uint8_t>& b, int member, bool rightmost) {
    // The headers of an index file's members follow one another at 64-byte steps, so member 3 has
    // its header at offset 192.
    const ixcore::FileHeader h = headerAt(b, 64u * static_cast<unsigned>(member));
    // An entry is a 4-byte pointer followed by the key. With a 6-byte key that makes 10 bytes, the
    // stride that the MEMBER.IDX edits below write out as a literal.
    const unsigned width = static_cast<unsigned>(h.keyLength) + 4;
    uint32_t pos = h.rootNode;
    // The byte at offset 12 of a node is zero for an interior node, so the descent ends at the
    // first node where it is not. Each interior node on the way must hold at least one entry,
    // since count - 1 is taken unsigned.
    while (b[pos + 12] == 0) {
        const uint16_t count = ixcore::get16le(b.data() + pos + 8);
        const unsigned entry = rightmost ? count - 1u : 0u;
        // Entries start 14 bytes into the node, and the child's file offset comes first in each.
        // With a width of 10 and a count of 5, the rightmost child is read at pos + 14 + 4 * 10 =
        // pos + 54.
        pos = ixcore::get32le(b.data() + pos + 14 + entry * width);
    }
    return pos;
}

// Both texts must stand on the same line. Two separate searches of the whole output would also
// accept a report that names the file in one line and the damage in another.
bool hasLineWith(const std::string& out, const std::string& a, const std::string& b) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

// --- ixcheck on sound boards --------------------------------------------------------

class ToolsFixtureBoard : public ::testing::TestWithParam<const char*> {};

// Sound before the pack run, and again after it has deleted (and, in
// packsolo, reclaimed emptied leaves).
TEST_P(ToolsFixtureBoard, SoundBeforeAndAfterAPackRun) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture(GetParam(), board);
    ixtest::RunResult r = ixcheck({}, board);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is sound"), std::string::npos) << r.out;

    const ixtest::RunResult packed = pack(ixtest::packPath(), board);
    ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
    // Without a deletion the second round of checks would look at an unchanged board and prove
    // nothing about the pack run.
    ASSERT_NE(packed.out.find("User Name"), std::string::npos) << "the run deleted nothing";
    r = ixcheck({board}, tmp.path);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* set : {"MEMBER", "USERS"}) {
        // A set is named by its path without an extension; the tool looks for the .DAT and .IDX
        // files itself.
        r = ixcheck({board + "/DATA/" + set}, tmp.path);
        EXPECT_EQ(r.exitCode, 0) << set << "\n" << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolsFixtureBoard, ::testing::Values("board-small", "board-medium"));

// The checker module works in-process in both builds and names file and offset.
TEST(ToolsCheckModule, ReportsThroughTheLibraryItIsLinkedWith) {
    ixcore::Isam ix;
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-small", board);
    ixcore::closeAllFiles(ix);
    // Taken before the check and compared after it, so that a single byte written by the checker
    // fails the test.
    const auto before = ixtest::snapshotTree(board);
    ixcore::CheckReport report = ixcore::checkPath(ix, board);
    EXPECT_TRUE(ixtest::snapshotTree(board) == before) << "the check changed a file";
    EXPECT_EQ(ixcore::checkExitCode(report), ixcore::checkSound);
    // The text after << is evaluated only when the expectation fails, that is, when there is at
    // least one problem, so front() is never called on an empty list.
    EXPECT_TRUE(report.problems.empty()) << ixcore::formatProblem(report.problems.front());
    // The fixture's six indexes carry compression bits their definitions do
    // not have: legal, and said as one note each.
    ASSERT_EQ(report.notes.size(), 6u);
    EXPECT_EQ(report.notes[0], "DATA/MEMBER.IDX: usernum_idx has keyType 0x04 in its header (offset 17), the set's "
                               "definition has 0x00; its nodes are read by the header's");
    for (const std::string& n : report.notes) EXPECT_NE(n.find(" in its header (offset "), std::string::npos) << n;
    EXPECT_EQ(report.filesChecked.size(), 7u);   // VELMOR.CNF, FORUM.DAT and three sets (DUMMYLOK has no index)

    // Flips the lowest bit of entryCount, which puts the count off by exactly one and leaves the
    // records alone. One problem at offset 20 is therefore the whole expected report.
    ixtest::changeFile(board + "/DATA/MEMBER.DAT", [](std::vector<uint8_t>& b) { b[20] ^= 0x01; });
    report = ixcore::checkPath(ix, board);
    EXPECT_EQ(ixcore::checkExitCode(report), ixcore::checkDamaged);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].file, "DATA/MEMBER.DAT");
    EXPECT_EQ(report.problems[0].offset, 20u);
    EXPECT_EQ(ix.fileTable, nullptr) << "the check leaves the library closed";
}

// --- ixcheck on damaged boards ------------------------------------------------------

struct Damage {
    // Becomes the suffix of the test's name through the generator at INSTANTIATE_TEST_SUITE_P, so
    // it has to be unique in the table and made of characters that GoogleTest accepts in names.
    const char* name;
    const char* fixture;
    // Usually equal to file, but not always: MissingIndexEntry edits MEMBER.IDX, while the report
    // names MEMBER.DAT, whose record has lost its entry.
    const char* patched;    // the file changed
    const char* file;       // the file the report names, as ixcheck names it
    const char* expected;   // text of the line naming the damage
    // Edits the file's bytes in memory; ixtest::changeFile applies it to the copied board. It may
    // use ASSERT_ macros, but these leave only the function itself, so the caller must test
    // HasFatalFailure() afterwards.
    std::function<void(std::vector<uint8_t>&)> change;
};

// The chain's last slot, found by walking it from the header.
uint32_t lastChainSlot(const std::vector<uint8_t>& b) {
    // The header holds the chain's head at offset 24, and each deleted slot holds the next one's
    // position at its byte 1, with 0 as the end. The chain must be non-empty and free of cycles,
    // or the walk yields no slot or never ends.
    uint32_t pos = ixcore::get32le(b.data() + 24);
    while (ixcore::get32le(b.data() + pos + 1) != 0) pos = ixcore::get32le(b.data() + pos + 1);
    return pos;
}

// Builds the table anew on each call. The order of rows matters in one place:
// UnknownSetIsCheckedForStructure takes row 5 by its index, so new rows are best added at the end.
std::vector<Damage> damages() {
    return {
        {"KeyOutOfOrder", "board-medium", "DATA/MEMBER.IDX", "DATA/MEMBER.IDX", "is not above entry 1",
         [](std::vector<uint8_t>& b) {
             const uint32_t leaf = edgeLeaf(b, 0, false);
             uint8_t* first = b.data() + leaf + 14;
             // Exchanges bytes 14-23 of the node with bytes 24-33, pointer and key together. Each
             // entry still names its own record, so the order of the keys is what is wrong.
             std::swap_ranges(first, first + 10, first + 10);
         }},
        {"BrokenRightLink", "board-medium", "DATA/MEMBER.IDX", "DATA/MEMBER.IDX", "rightLink is 0, but node",
         [](std::vector<uint8_t>& b) { ixcore::put32le(b.data() + edgeLeaf(b, 0, false), 0); }},
        {"DeleteChainCycle", "board-medium", "DATA/MEMBER.DAT", "DATA/MEMBER.DAT", "cycle",
         [](std::vector<uint8_t>& b) {
             // Points the last slot back at the chain's head, so a reader following the links
             // never meets the closing 0.
             ixcore::put32le(b.data() + lastChainSlot(b) + 1, ixcore::get32le(b.data() + 24));
         }},
        {"EntryCountWrong", "board-medium", "DATA/MEMBER.DAT", "DATA/MEMBER.DAT", "entryCount is 5001, but 5000 slots are active",
         [](std::vector<uint8_t>& b) { ixcore::put32le(b.data() + 20, 5001); }},
        {"MissingIndexEntry", "board-medium", "DATA/MEMBER.IDX", "DATA/MEMBER.DAT", "has no entry in usernum_idx",
         [](std::vector<uint8_t>& b) {
             // Take the first entry out of the leftmost leaf of usernum_idx.
             const uint32_t leaf = edgeLeaf(b, 0, false);
             uint8_t* n = b.data() + leaf;
             const uint16_t count = ixcore::get16le(n + 8);
             // Moves the remaining count - 1 entries down by one entry of 10 bytes. The ranges
             // overlap, so memmove is needed and memcpy would not do.
             std::memmove(n + 14, n + 24, (count - 1u) * 10u);
             ixcore::put16le(n + 8, static_cast<uint16_t>(count - 1));
             // Offset 10 holds the bytes used by entries and must agree with the count at offset
             // 8: 80 entries of 10 bytes become 79 and 790. Otherwise the node itself would be
             // inconsistent and the missing entry would not be the only damage.
             ixcore::put16le(n + 10, static_cast<uint16_t>((count - 1) * 10));
         }},
        {"ExtraIndexEntry", "board-medium", "DATA/MEMBER.IDX", "DATA/MEMBER.IDX", "which is deleted",
         [](std::vector<uint8_t>& b) {
             // An entry above every key, in the rightmost leaf, naming a slot of
             // the delete chain (the chain's head is taken from the data file).
             const uint32_t leaf = edgeLeaf(b, 0, true);
             uint8_t* n = b.data() + leaf;
             const uint16_t count = ixcore::get16le(n + 8);
             // The new entry goes behind the last one, so the node must have 10 bytes to spare. A
             // failure here returns from the lambda with the leaf untouched.
             ASSERT_LE((count + 1u) * 10u, headerAt(b).leafMaxBytes) << "no room in the rightmost leaf";
             uint8_t* entry = n + 14 + count * 10u;
             // The lambda is given only the index file's bytes. The fixture's own data file serves
             // for the chain's head, because the board under test holds an unchanged copy of it.
             const std::vector<uint8_t> data = ixtest::readFile(std::string(IXCORE_FIXTURES_DIR) +
                                                                "/board-medium/DATA/MEMBER.DAT");
             ixcore::put32le(entry, ixcore::get32le(data.data() + 24));
             // Fills the 6 key bytes after the 4-byte pointer. The last of them, entry[9], is then
             // lowered to 0xFE.
             std::memset(entry + 4, 0xFF, 6);
             entry[9] = 0xFE;
             ixcore::put16le(n + 8, static_cast<uint16_t>(count + 1));
             ixcore::put16le(n + 10, static_cast<uint16_t>((count + 1) * 10));
         }},
        {"UpdateFlagSet", "board-medium", "DATA/MEMBER.IDX", "DATA/MEMBER.IDX", "updateFlag is 0xFF",
         [](std::vector<uint8_t>& b) { b[16] = 0xFF; }},
        {"FirstEntryLeadCount", "board-small", "DATA/USERS.IDX", "DATA/USERS.IDX", "is the first of its node but has leadCount 3",
         [](std::vector<uint8_t>& b) {
             // user_index (keyType 12): pointer, then leadCount of entry 1.
             b[headerAt(b).rootNode + 14 + 4] = 3;
         }},
        {"FreeNodeInTree", "board-small", "DATA/MEMBER.IDX", "DATA/MEMBER.IDX", "is node 4096, which is part of index usernum_idx",
         [](std::vector<uint8_t>& b) { ixcore::put32le(b.data() + 24, headerAt(b).rootNode); }},
    };
}

// The parameter is an index into damages(), from which both the test body and the name generator
// fetch their row.
class ToolsDamage : public ::testing::TestWithParam<size_t> {};

TEST_P(ToolsDamage, ReportedWithExitCode1AndALineNamingIt) {
    const Damage d = damages()[GetParam()];
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture(d.fixture, board);
    ixtest::changeFile(board + "/" + d.patched, d.change);
    // An ASSERT_ that failed in the change function has only ended that function; without this the
    // test would go on to check a board that was never damaged.
    if (HasFatalFailure()) return;
    const ixtest::RunResult r = ixcheck({}, board);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // Exit code 1 alone would also be given for some other problem, so the report must name the
    // expected file and the expected damage together.
    EXPECT_TRUE(hasLineWith(r.out, d.file, d.expected)) << "no line naming " << d.file << " and \"" << d.expected
                                                         << "\" in:\n" << r.out;
    EXPECT_NE(r.out.find("is damaged"), std::string::npos) << r.out;
}

// The range ends before damages().size(), so a row added to the table becomes a test with no
// change here.
INSTANTIATE_TEST_SUITE_P(Tools, ToolsDamage, ::testing::Range<size_t>(0, damages().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return damages()[info.param].name; });

// A file marked as being changed is refused by the library, yet its contents
// are still checked: here they are consistent, so the flag is all there is.
TEST(ToolsCheck, MarkedFileIsCheckedInFull) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-medium", board);
    ixtest::changeFile(board + "/DATA/USERS.IDX", [](std::vector<uint8_t>& b) { b[16] = 0xFF; });
    ixtest::RunResult r = ixcheck({board}, tmp.path);
    EXPECT_EQ(r.exitCode, 1);
    // The summary must count exactly one problem: the mark itself, with no follow-up errors from
    // the contents.
    EXPECT_NE(r.out.find("1 problem(s)"), std::string::npos) << r.out;

    // A key damaged in the same file is still found behind the flag.
    ixtest::changeFile(board + "/DATA/USERS.IDX", [](std::vector<uint8_t>& b) {
        const uint32_t leaf = edgeLeaf(b, 3, false);   // sequence_index: 4-byte keys, records in the pointer
        // Skips the 4-byte pointer and flips one bit in the first key byte. The entry still names
        // its record, but its key no longer agrees with that record. The mark set above is still
        // in the file.
        b[leaf + 14 + 4] ^= 0x40;
    });
    r = ixcheck({board}, tmp.path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(hasLineWith(r.out, "DATA/USERS.IDX", "whose key is")) << r.out;
}

// A leaf split whose parent entry was never made (a process stopped between
// the two writes) is a legal B-link state: the right half is found through
// the left half's rightLink, and its keys lie under the left half's separator.
TEST(ToolsCheck, UnfinishedSplitIsLegal) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-medium", board);
    ixtest::changeFile(board + "/DATA/MEMBER.IDX", [](std::vector<uint8_t>& b) {
        // The parent of the leftmost leaves of usernum_idx: its entries
        // (s1 -> A) and (s2 -> B) become the one entry (s2 -> A).
        uint32_t parent = headerAt(b).rootNode;
        while (b[ixcore::get32le(b.data() + parent + 14) + 12] == 0) parent = ixcore::get32le(b.data() + parent + 14);
        // This node is the lowest interior one on the left edge: the loop above stops as soon as
        // the node's first child is a leaf.
        uint8_t* n = b.data() + parent;
        const uint16_t count = ixcore::get16le(n + 8);
        // Two entries must be merged into one, so a parent with a single child can't be used.
        ASSERT_GE(count, 2);
        // Copies A's pointer over B's before the entries move. In the other order the pointer to A
        // would be overwritten and lost. For example, (s1 -> A) (s2 -> B) (s3 -> C) first becomes
        // (s1 -> A) (s2 -> A) (s3 -> C).
        std::memcpy(n + 24, n + 14, 4);
        // Drops the first entry by moving the rest down, which leaves (s2 -> A) (s3 -> C). Leaf B
        // is not touched and stays linked from A.
        std::memmove(n + 14, n + 24, (count - 1u) * 10u);
        ixcore::put16le(n + 8, static_cast<uint16_t>(count - 1));
        ixcore::put16le(n + 10, static_cast<uint16_t>((count - 1) * 10));
    });
    if (HasFatalFailure()) return;
    const ixtest::RunResult r = ixcheck({}, board);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The state is legal and so exits with 0, but it is still mentioned in the output. This also
    // proves that the edit above really produced such a leaf.
    EXPECT_NE(r.out.find("is reached only through the rightLink of node"), std::string::npos) << r.out;
}

// Whatever bytes a file holds, the checker reports and ends: exit 0 or 1 and
// its summary line, never a crash or a fatal stop.
TEST(ToolsCheck, SurvivesRandomDamage) {
    // A fixed start value makes every run draw the same damage, so a failing round can be
    // repeated.
    uint64_t state = 20261222;
    auto next = [&state](uint64_t n) {
        // The multiplication wraps modulo 2^64, which unsigned arithmetic defines. The result is
        // taken from the upper 31 bits and lies in 0 to n - 1; n must not be 0.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    const char* const files[] = {"DATA/MEMBER.IDX", "DATA/USERS.IDX", "DATA/MEMBER.DAT", "DATA/USERS.DAT"};
    for (int round = 0; round < 40; ++round) {
        ixtest::TempDir tmp;
        const std::string board = tmp / "board";
        const char* fixture = round % 2 ? "board-medium" : "board-small";
        ixtest::copyFixture(fixture, board);
        // All draws come from one sequence, so adding, removing or reordering a call to next()
        // changes the damage of every later round.
        const std::string file = files[next(4)];
        // 0 overwrites scattered single bytes anywhere, 1 writes short runs near the start of the
        // file, and 2 truncates it.
        const uint64_t kind = next(3);
        ixtest::changeFile(board + "/" + file, [&](std::vector<uint8_t>& b) {
            if (kind == 2) {
                // The new length is below the old one and may be 0, so an empty file is among the
                // possible cases.
                b.resize(next(b.size()));   // cut short
                return;
            }
            // Scattered bytes, or runs of 0x00/0xFF where counts and links lie.
            const uint64_t changes = 1 + next(32);
            for (uint64_t i = 0; i < changes; ++i) {
                // Kind 1 stays within the first 8192 bytes, or within the whole file if that is
                // shorter.
                const size_t at = next(kind == 0 ? b.size() : std::min<size_t>(b.size(), 8192));
                // Shortens a run that would pass the end of the buffer: in a file of 1000 bytes, a
                // run at 998 covers 2 bytes instead of 4.
                const size_t run = kind == 0 ? 1 : std::min<size_t>(4, b.size() - at);
                std::memset(b.data() + at, kind == 0 ? static_cast<int>(next(256)) : (next(2) ? 0xFF : 0), run);
            }
        });
        const ixtest::RunResult r = ixcheck({}, board);
        // Exit 0 has to be allowed, because a random byte can equal the one it replaces or fall
        // where nothing is checked.
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << fixture << " " << file << " kind " << kind << ": exit "
                                                        << r.exitCode << " signal " << r.signal << "\n" << r.err;
        EXPECT_NE(r.out.find("ixcheck: "), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("fatal error"), std::string::npos) << r.out;
    }
}

// A set of any other name is checked for structure: its entries must still
// name active slots.
TEST(ToolsCheck, UnknownSetIsCheckedForStructure) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-medium", board);
    // The data and index files are copied as a pair, so the new set is as consistent as MEMBER,
    // and the first check has to pass.
    fs::copy_file(board + "/DATA/MEMBER.DAT", board + "/DATA/OTHER.DAT");
    fs::copy_file(board + "/DATA/MEMBER.IDX", board + "/DATA/OTHER.IDX");
    ixtest::RunResult r = ixcheck({"DATA/OTHER"}, board);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const Damage extra = damages()[5];
    // Guards the index 5 above: if the table is reordered, the test stops here and does not apply
    // some other damage.
    ASSERT_STREQ(extra.name, "ExtraIndexEntry");
    // The change takes its deleted slot from MEMBER.DAT of the fixture. OTHER.DAT is a
    // byte-for-byte copy, so the same slot is deleted there too.
    ixtest::changeFile(board + "/DATA/OTHER.IDX", extra.change);
    r = ixcheck({"DATA/OTHER"}, board);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(hasLineWith(r.out, "DATA/OTHER.IDX", "which is deleted")) << r.out;
}

// Exit code 2 means that the check could not be carried out, as distinct from 1 for damage found.
// The reason is expected on the error stream, whereas damage is reported on standard output.
TEST(ToolsCheck, UsageAndMissingFilesExit2) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-small", board);
    fs::create_directories(tmp / "empty");
    // Needed by the case that passes the whole board. The other cases either point elsewhere or
    // are expected to fail on their arguments.
    fs::remove(board + "/DATA/USERS.IDX");
    const struct {
        std::vector<std::string> args;
        std::string cwd;
        std::string message;
    } cases[] = {
        {{}, tmp / "empty", "VELMOR.CNF is missing"},
        {{board}, tmp.path, "USERS.IDX is missing"},
        {{board + "/DATA/NOSUCH"}, tmp.path, "NOSUCH.DAT is missing"},
        {{board, board}, tmp.path, "usage"},
        {{"--bogus"}, tmp.path, "unknown option"},
    };
    for (const auto& c : cases) {
        const ixtest::RunResult r = ixcheck(c.args, c.cwd);
        EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Reads only: sound or damaged, marked or not, every byte stays as it was.
TEST(ToolsCheck, ChangesNothing) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-small", board);
    ixtest::changeFile(board + "/DATA/MEMBER.IDX", [](std::vector<uint8_t>& b) { b[16] = 0xFF; });
    // Puts a wrong entryCount into the header, so the checker runs over a damaged file as well as
    // a marked one.
    ixtest::changeFile(board + "/DATA/USERS.DAT", [](std::vector<uint8_t>& b) { ixcore::put32le(b.data() + 20, 99); });
    const auto before = ixtest::snapshotTree(board);
    EXPECT_EQ(ixcheck({}, board).exitCode, 1);
    EXPECT_EQ(ixcheck({"DATA/MEMBER"}, board).exitCode, 1);
    // Only the named set is checked, so the damage in MEMBER and USERS does not affect this
    // result.
    EXPECT_EQ(ixcheck({"DATA/DUMMYLOK"}, board).exitCode, 0);
    EXPECT_TRUE(ixtest::snapshotTree(board) == before);
}

// --- mkboard --------------------------------------------------------------------------

const std::vector<std::string> boardArgs = {"--users", "300", "--forums", "12", "--members", "2500", "--stale", "30",
                                            "--inactive", "25", "--seed", "7", "--now", std::to_string(frozenNow)};

// Takes the list by value, so the shared boardArgs stays as it is and every test can add its own
// directory.
std::vector<std::string> withDir(std::vector<std::string> args, const std::string& dir) {
    args.push_back(dir);
    return args;
}

// "name=value" of mkboard's summary line.
int64_t summaryValue(const std::string& out, const std::string& name) {
    // The leading space keeps a name from matching the tail of a longer one. It also means that a
    // value is found only when a space stands before its name.
    const size_t at = out.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    // Skips the space, the name and the '='. For " deletes=812" the digits start 7 + 2 = 9
    // characters after the match, and stoll stops at the first character that is not part of the
    // number.
    return std::stoll(out.substr(at + name.size() + 2));
}

TEST(ToolsMkboard, SameSeedSameBytesOtherSeedOtherBoard) {
    ixtest::TempDir tmp;
    ASSERT_EQ(mkboard(withDir(boardArgs, tmp / "a"), tmp.path).exitCode, 0);
    ASSERT_EQ(mkboard(withDir(boardArgs, tmp / "b"), tmp.path).exitCode, 0);
    const auto a = ixtest::snapshotTree(tmp / "a");
    EXPECT_EQ(a.size(), 6u);
    EXPECT_TRUE(a == ixtest::snapshotTree(tmp / "b"));

    std::vector<std::string> other = boardArgs;
    // Replaces the element after "--seed", which relies on boardArgs keeping each value directly
    // behind its option.
    other[std::find(other.begin(), other.end(), "--seed") - other.begin() + 1] = "8";
    ASSERT_EQ(mkboard(withDir(other, tmp / "c"), tmp.path).exitCode, 0);
    EXPECT_FALSE(ixtest::snapshotTree(tmp / "c").at("DATA/MEMBER.DAT") == a.at("DATA/MEMBER.DAT"));
}

// The board holds what was asked for and the cases the pack run must get
// right, every membership names a user by the serial number its file gave.
TEST(ToolsMkboard, BoardIsSoundAndHoldsTheEdgeCases) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    const ixtest::RunResult made = mkboard(withDir(boardArgs, board), tmp.path);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const ixtest::RunResult checked = ixcheck({board}, tmp.path);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;

    const std::vector<uint8_t> config = ixtest::readFile(board + "/VELMOR.CNF");
    ASSERT_EQ(config.size(), 1860u);
    EXPECT_STREQ(reinterpret_cast<const char*>(config.data() + 232), "DATA");
    EXPECT_EQ(ixtest::readFile(board + "/DATA/FORUM.DAT").size(), 12u * 213u);

    const std::vector<uint8_t> users = ixtest::readFile(board + "/DATA/USERS.DAT");
    const ixcore::FileHeader uh = headerAt(users);
    EXPECT_EQ(uh.entryCount, 300u);
    EXPECT_EQ(uh.serialNumber, 300u);
    std::vector<uint32_t> serials;
    bool blankUser = false;
    // Records are 414 bytes long and start at 414. logicalEnd is the offset of the last byte in
    // use, hence the + 1: with 300 users and an end of 124613, the last record starts at 124200
    // and is still read.
    for (uint32_t pos = 414; pos + 414 <= uh.logicalEnd + 1; pos += 414) {
        const uint8_t* u = users.data() + pos;
        serials.push_back(ixcore::get32le(u + 104));
        blankUser = blankUser || (std::all_of(u, u + 32, [](uint8_t c) { return c == ' '; }) &&
                                  ixcore::get16le(u + 102) == 24543);
    }
    EXPECT_TRUE(blankUser) << "no user with all-space names and level 24543";
    // Serial numbers must run from 1 to 300 in file order, without a gap or a repeat, since
    // memberships refer to users by them.
    std::vector<uint32_t> expectSerials(300);
    for (uint32_t i = 0; i < 300; ++i) expectSerials[i] = i + 1;
    EXPECT_EQ(serials, expectSerials);

    const std::vector<uint8_t> members = ixtest::readFile(board + "/DATA/MEMBER.DAT");
    const ixcore::FileHeader mh = headerAt(members);
    EXPECT_EQ(mh.entryCount, 2500u);
    std::map<int32_t, int> dates;
    int userZeroForumZero = 0, stale1 = 0, stale256 = 0;
    // Slots are 26 bytes long and the first is at 130, which is 5 * 26. The end is tested as in
    // the loop over users.
    for (uint32_t pos = 130; pos + 26 <= mh.logicalEnd + 1; pos += 26) {
        const uint8_t* m = members.data() + pos;
        const uint32_t user = ixcore::get32le(m + 1);
        const uint16_t forum = ixcore::get16le(m + 5);
        const int32_t joined = static_cast<int32_t>(ixcore::get32le(m + 14));
        EXPECT_NE(m[0], 0xFF);
        // A user number has to be one of the 300 serials. User 0 names nobody and may occur only
        // together with forum 0.
        EXPECT_TRUE(user <= 300 && (user != 0 || forum == 0)) << "user " << user << " forum " << forum;
        ++dates[joined];
        userZeroForumZero += user == 0 && forum == 0;
        // Zero and negative dates don't count as stale here, and neither does the cut-off itself:
        // 1795348800 is kept, 1795348799 is stale.
        const bool stale = joined > 0 && joined < frozenCutOff;
        stale1 += user == 1 && forum == 1 && stale;
        stale256 += user == 256 && forum == 1 && stale;
    }
    for (const int32_t date : {0, frozenCutOff, frozenCutOff - 1, INT32_MIN, -1235294688, -2085892096})
        EXPECT_GE(dates[date], 1) << "no membership with lastJoined " << date;
    // The sign test comes first for a reason: adding 2085892096 to a current date would overflow
    // int32_t, but with a negative date the sum always fits. The dates that match lie between
    // -290543296 and -1. Entries that dates[date] may have added above are all outside that range.
    EXPECT_TRUE(std::any_of(dates.begin(), dates.end(), [](const auto& d) {
        return d.first < 0 && d.first + 2085892096 >= frozenCutOff;   // negative, adjusted past the cut-off
    }));
    EXPECT_EQ(userZeroForumZero, 1);
    EXPECT_EQ(stale1, 1);
    EXPECT_EQ(stale256, 1);
}

// mkboard's own count of what a 30-day pack deletes, against the pack run.
TEST(ToolsMkboard, PackDeletesWhatMkboardCountsAndLeavesASoundBoard) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    const ixtest::RunResult made = mkboard(withDir(boardArgs, board), tmp.path);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const int64_t deletes = summaryValue(made.out, "deletes");
    // Also catches a summary without the value, for which summaryValue returns -1, and makes sure
    // the comparison rests on a real number of deletions.
    ASSERT_GT(deletes, 100) << made.out;
    const ixtest::RunResult packed = pack(ixtest::packPath(), board);
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    // The colour sequences on both sides are part of the searched text, so the number must match
    // as a whole: 812 is not found in 8120.
    EXPECT_NE(packed.out.find("Number of records deleted: \033[1;31m" + std::to_string(deletes) + "\033[0m"),
              std::string::npos)
        << packed.out.substr(packed.out.size() > 200 ? packed.out.size() - 200 : 0);
    const ixtest::RunResult checked = ixcheck({board}, tmp.path);
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
}

TEST(ToolsMkboard, RefusesBadOptionsAndExistingBoards) {
    ixtest::TempDir tmp;
    // Each case breaks one rule, some of them by the smallest step: 7 memberships where 2 * 3 = 6
    // are possible, 101 percent, 65536 forums, and a directory name of 51 characters.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--users", "2", "--forums", "3", "--members", "7"}, "above users x forums"},
        {{"--stale", "101"}, "percentages"},
        {{"--users"}, "needs a value"},
        {{"--users", "ten"}, "non-negative number"},
        {{"--forums", "65536"}, "at most 65535"},
        {{"--bogus"}, "unknown option"},
        {{"--data-dir", std::string(51, 'D')}, "1 to 50 characters"},
    };
    for (const auto& c : cases) {
        // Here the directory comes before the options, while withDir puts it last; mkboard is used
        // in both orders.
        std::vector<std::string> args = {tmp / "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ixtest::RunResult r = mkboard(args, tmp.path);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // All cases share one target directory, so the options must be refused before anything is
        // written there.
        EXPECT_FALSE(ixtest::fileExists(tmp / "x/VELMOR.CNF"));
    }
    const ixtest::RunResult help = mkboard({"--help"}, tmp.path);
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--users", "--forums", "--members", "--stale", "--inactive", "--now", "--seed",
                               "--data-dir", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    ASSERT_EQ(mkboard({"--seed", "3", tmp / "board"}, tmp.path).exitCode, 0);
    const auto before = ixtest::snapshotTree(tmp / "board");
    // A different seed is used on purpose: with the same one, an overwritten board could be
    // identical and the comparison below would miss it.
    const ixtest::RunResult again = mkboard({"--seed", "4", tmp / "board"}, tmp.path);
    // An existing board gives exit code 1, unlike the 2 for unusable options.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("never overwrites"), std::string::npos) << again.err;
    EXPECT_TRUE(ixtest::snapshotTree(tmp / "board") == before);
}

// The data directory may be any name (with a backslash for a subdirectory, as
// DOS writes it); the board is found through VELMOR.CNF.
TEST(ToolsMkboard, DataDirectoryOfAnyName) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    // The C++ literal holds a single backslash. On disk it becomes the directory FILES inside BBS,
    // while VELMOR.CNF keeps the name as it was given.
    ASSERT_EQ(mkboard({"--data-dir", "BBS\\FILES", "--seed", "5", board}, tmp.path).exitCode, 0);
    EXPECT_TRUE(ixtest::fileExists(board + "/BBS/FILES/MEMBER.IDX"));
    const std::vector<uint8_t> config = ixtest::readFile(board + "/VELMOR.CNF");
    EXPECT_STREQ(reinterpret_cast<const char*>(config.data() + 232), "BBS\\FILES");
    // No path is passed, so the tool has to take the directory from VELMOR.CNF and translate the
    // backslash itself.
    EXPECT_EQ(ixcheck({}, board).exitCode, 0);
}

}  // namespace
