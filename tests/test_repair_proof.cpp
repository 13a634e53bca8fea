// SPDX-License-Identifier: MIT
// What ixrepair keeps of a damaged set: the records its files prove and
// nothing more. A file cut short is refused whatever the shortfall; bytes
// past logicalEnd become records only when an index entry, their own fields
// or entryCount prove them; a partial slot is never a record.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/bytes.h"
#include "files/file_header.h"
#include "pack/board.h"
#include "records/records.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using Files = ixtest::FileTree;
using Records = std::map<uint32_t, std::vector<uint8_t>>;   // slot position -> bytes

void restore(const std::string& dir, const Files& files) {
    fs::remove_all(dir);
    for (const auto& [name, bytes] : files) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        ixtest::writeFile(dir + "/" + name, bytes);
    }
}

// The active records of a data file up to its logicalEnd, as a reader of
// the set sees them.
Records recordsOf(const std::vector<uint8_t>& dat) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(dat.data(), h);
    Records out;
    const uint64_t end = std::min<uint64_t>(uint64_t{h.logicalEnd} + 1, dat.size());
    for (uint64_t pos = ixcore::firstSlotOf(h.recordLength); pos + h.recordLength <= end; pos += h.recordLength)
        if (dat[pos] != ixcore::deletedMark)
            out[static_cast<uint32_t>(pos)] = std::vector<uint8_t>(dat.begin() + static_cast<ptrdiff_t>(pos),
                                                                   dat.begin() + static_cast<ptrdiff_t>(pos + h.recordLength));
    return out;
}

ixcore::FileHeader headerOf(const std::vector<uint8_t>& b) {
    ixcore::FileHeader h;
    ixcore::decodeHeader(b.data(), h);
    return h;
}

ixtest::RunResult ixrepair(const std::string& board) {
    return ixtest::runProgram(ixtest::toolPath("ixrepair"), {"."}, board);
}

// mkboard's small board of the reproductions, made once.
const Files& smallBoard() {
    static const Files files = [] {
        ixtest::TempDir tmp;
        const ixtest::RunResult made = ixtest::runProgram(
            ixtest::toolPath("mkboard"), {"--users", "40", "--forums", "8", "--members", "300", "--now", "1798188304", "B"},
            tmp.path);
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        return ixtest::snapshotTree(tmp / "B");
    }();
    return files;
}

// --- Files cut short ------------------------------------------------------------------

enum class Cut : uint8_t {
    empty,              // 0 bytes
    insideHeader,       // 30
    atHeader,           // 64
    atMemberHeaders,    // index files: every index's 64 bytes, not the rest of the area
    insideHeaderArea,   // one byte short of the first slot or node
    atFirstSlot,        // the header area alone
    midSlotBelowEnd,    // inside the fourth slot or node
    slotBelowEnd,       // on the boundary after the fifth
    tornLastSlot,       // inside the last slot or node below logicalEnd
    oneShortOfEnd,      // logicalEnd
    atLogicalEnd,       // logicalEnd + 1, below physicalEnd
    midSlotPastEnd,     // inside the reserved space
    oneShortOfPhysical, // physicalEnd
};

struct CutCase {
    const char* file;   // under DATA/
    Cut cut;
    const char* name;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// The length a cut class gives for a file: slots of recordLength from the
// first slot in a data file, nodes of nodeSize after the header area in an
// index file. 0 when the class has no length of its own in this file.
uint64_t cutLength(const std::vector<uint8_t>& b, Cut cut) {
    const ixcore::FileHeader h = headerOf(b);
    const bool index = h.fileKind == ixcore::indexFile;
    const uint64_t unit = index ? h.nodeSize : h.recordLength;
    const uint64_t headers = 64u * (uint64_t{static_cast<uint16_t>(h.memberCount)} + 1);
    const uint64_t first = index ? (headers + unit - 1) / unit * unit : ixcore::firstSlotOf(h.recordLength);
    const uint64_t end = uint64_t{h.logicalEnd} + 1;
    switch (cut) {
    case Cut::empty: return 0;
    case Cut::insideHeader: return 30;
    case Cut::atHeader: return 64;
    case Cut::atMemberHeaders: return index ? headers : 0;
    case Cut::insideHeaderArea: return first - 1;
    case Cut::atFirstSlot: return first;
    case Cut::midSlotBelowEnd: return first + 3 * unit + unit / 2;
    case Cut::slotBelowEnd: return first + 5 * unit;
    case Cut::tornLastSlot: return end - unit / 2;
    case Cut::oneShortOfEnd: return end - 1;
    case Cut::atLogicalEnd: return end;
    case Cut::midSlotPastEnd: return end + unit / 2;
    case Cut::oneShortOfPhysical: return h.physicalEnd;
    }
    return 0;
}

class RepairOfACutFile : public ::testing::TestWithParam<CutCase> {};

// Whatever the shortfall, a file shorter than its header proves is refused
// with one line naming the file and the cause, and not a byte of the board
// changes: nothing tells which records the lost bytes held.
TEST_P(RepairOfACutFile, IsRefusedAndLeftAsItIs) {
    const CutCase& c = GetParam();
    const Files& board = smallBoard();
    const std::vector<uint8_t>& whole = board.at(std::string("DATA/") + c.file);
    const uint64_t length = cutLength(whole, c.cut);
    ASSERT_LT(length, whole.size()) << "the cut must take bytes away";
    ixtest::TempDir tmp;
    const std::string dir = tmp / "B";
    restore(dir, board);
    fs::resize_file(dir + "/DATA/" + c.file, length);
    const Files cut = ixtest::snapshotTree(dir);

    const ixtest::RunResult r = ixrepair(dir);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string set = std::string(c.file).substr(0, std::string(c.file).find('.'));
    const std::string refusal = "ixrepair: DATA/" + set + " cannot be repaired: DATA/" + std::string(c.file) + " ";
    const size_t at = r.err.find(refusal);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find("shorter than"), std::string::npos) << line;
    EXPECT_NE(line.find("it is left as it was"), std::string::npos) << line;
    EXPECT_TRUE(ixtest::snapshotTree(dir) == cut) << "a byte of the board changed";
}

std::vector<CutCase> cutCases() {
    static const struct {
        Cut cut;
        const char* name;
    } classes[] = {
        {Cut::empty, "empty"},
        {Cut::insideHeader, "inside_header"},
        {Cut::atHeader, "at_header"},
        {Cut::atMemberHeaders, "at_member_headers"},
        {Cut::insideHeaderArea, "inside_header_area"},
        {Cut::atFirstSlot, "at_first_slot"},
        {Cut::midSlotBelowEnd, "mid_slot_below_end"},
        {Cut::slotBelowEnd, "slot_boundary_below_end"},
        {Cut::tornLastSlot, "torn_last_slot"},
        {Cut::oneShortOfEnd, "one_short_of_logical_end"},
        {Cut::atLogicalEnd, "at_logical_end"},
        {Cut::midSlotPastEnd, "mid_slot_past_logical_end"},
        {Cut::oneShortOfPhysical, "one_short_of_physical_end"},
    };
    static std::vector<std::string> names;
    std::vector<CutCase> out;
    names.reserve(4 * std::size(classes));
    for (const char* file : {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX"})
        for (const auto& k : classes) {
            if (k.cut == Cut::atMemberHeaders && std::string(file).ends_with(".DAT")) continue;   // one header
            std::string name = std::string(file);
            name.replace(name.find('.'), 1, "_");
            names.push_back(name + "_" + k.name);
            out.push_back({file, k.cut, names.back().c_str()});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(EachFileAtEachLength, RepairOfACutFile, ::testing::ValuesIn(cutCases()),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// --- Bytes past the end -------------------------------------------------------------------

// A membership of board B like the one at its first slot, for user and forum.
std::vector<uint8_t> membership(const Files& board, uint32_t user, uint16_t forum) {
    const std::vector<uint8_t>& dat = board.at("DATA/MEMBER.DAT");
    std::vector<uint8_t> r(dat.begin() + 130, dat.begin() + 156);
    ixcore::put32le(r.data() + ixcore::memberUserNumberOffset, user);
    ixcore::put16le(r.data() + ixcore::memberForumNumberOffset, forum);
    return r;
}

// A user and forum of the board with no membership yet.
std::pair<uint32_t, uint16_t> freePair(const Files& board) {
    const Records members = recordsOf(board.at("DATA/MEMBER.DAT"));
    for (const auto& [pos, user] : recordsOf(board.at("DATA/USERS.DAT"))) {
        const uint32_t number = ixcore::get32le(user.data() + ixcore::userSequenceOffset);
        for (uint16_t forum = 1; forum < 8; ++forum) {
            const bool taken = std::any_of(members.begin(), members.end(), [&](const auto& m) {
                return ixcore::get32le(m.second.data() + 1) == number && ixcore::get16le(m.second.data() + 5) == forum;
            });
            if (!taken) return {number, forum};
        }
    }
    ADD_FAILURE() << "every user is in every forum";
    return {0, 0};
}

struct PastEndCase {
    const char* name;
    // Damages MEMBER.DAT (its bytes) of the board; returns the records a
    // repair must leave, from those the board had.
    std::function<Records(std::vector<uint8_t>& dat, const Files& board)> damage;
    const char* said;   // on standard output
};

void PrintTo(const PastEndCase& c, std::ostream* os) { *os << c.name; }

class RepairPastTheEnd : public ::testing::TestWithParam<PastEndCase> {};

constexpr uint32_t memberEnd = 7930;   // logicalEnd + 1 of the small board's MEMBER.DAT

// Each damage is marked as a stopped run leaves it (updateFlag 0xFF), so
// the repair rebuilds; the records afterwards are exactly those expected,
// and the board is sound.
TEST_P(RepairPastTheEnd, KeepsWhatIsProvenAndInventsNothing) {
    const PastEndCase& c = GetParam();
    const Files& board = smallBoard();
    ixtest::TempDir tmp;
    const std::string dir = tmp / "B";
    restore(dir, board);
    const std::string datPath = dir + "/DATA/MEMBER.DAT";
    std::vector<uint8_t> dat = ixtest::readFile(datPath);
    ASSERT_EQ(headerOf(dat).logicalEnd + 1, memberEnd);
    const Records expected = c.damage(dat, board);
    dat[16] = 0xFF;
    ixtest::writeFile(datPath, dat);

    const ixtest::RunResult r = ixrepair(dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    const std::vector<uint8_t> after = ixtest::readFile(datPath);
    EXPECT_TRUE(recordsOf(after) == expected) << r.out;
    EXPECT_EQ(headerOf(after).entryCount, expected.size());
    EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, dir).exitCode, 0);
    // Bytes left alone past the end are still there, byte for byte.
    ASSERT_GE(after.size(), dat.size());
    EXPECT_TRUE(std::equal(dat.begin() + headerOf(after).logicalEnd + 1, dat.end(),
                           after.begin() + headerOf(after).logicalEnd + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Slots, RepairPastTheEnd,
    ::testing::Values(
        PastEndCase{"membership_of_a_user_and_forum_of_the_board",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        const auto [user, forum] = freePair(board);
                        const std::vector<uint8_t> r = membership(board, user, forum);
                        std::copy(r.begin(), r.end(), dat.begin() + memberEnd + 26);
                        Records kept = recordsOf(board.at("DATA/MEMBER.DAT"));
                        kept[memberEnd + 26] = r;
                        return kept;
                    },
                    "logicalEnd 7929 -> 7981 to keep 1 slot(s) past it that hold records"},
        PastEndCase{"membership_of_no_user",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        const std::vector<uint8_t> r = membership(board, 999999, 1);
                        std::copy(r.begin(), r.end(), dat.begin() + memberEnd);
                        return recordsOf(board.at("DATA/MEMBER.DAT"));
                    },
                    "the slot at 7930 past logicalEnd 7929 is not a record: user 999999 is not a user of the board"},
        PastEndCase{"membership_of_no_forum",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        const std::vector<uint8_t> r = membership(board, freePair(board).first, 8);
                        std::copy(r.begin(), r.end(), dat.begin() + memberEnd);
                        return recordsOf(board.at("DATA/MEMBER.DAT"));
                    },
                    "forum 8 is not a forum of the board"},
        PastEndCase{"copy_of_a_record_whose_key_is_taken",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        std::copy(dat.begin() + 130, dat.begin() + 156, dat.begin() + memberEnd + 52);
                        return recordsOf(board.at("DATA/MEMBER.DAT"));
                    },
                    "its key of usernum_idx is the record's at 130"},
        PastEndCase{"garbage_past_physical_end",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        uint32_t x = 12345;
                        for (int i = 0; i < 1024; ++i) {
                            x = x * 1103515245u + 12345u;
                            dat.push_back(static_cast<uint8_t>(x >> 16));
                        }
                        return recordsOf(board.at("DATA/MEMBER.DAT"));
                    },
                    "further slot(s) past logicalEnd that hold no record"},
        PastEndCase{"partial_slot_at_the_end_of_the_file",
                    [](std::vector<uint8_t>& dat, const Files& board) {
                        // The whole of a plausible membership but its last byte.
                        const auto [user, forum] = freePair(board);
                        const std::vector<uint8_t> r = membership(board, user, forum);
                        dat.insert(dat.end(), r.begin(), r.end() - 1);
                        return recordsOf(board.at("DATA/MEMBER.DAT"));
                    },
                    "DATA/MEMBER.DAT: 300 active and 0 deleted slot(s); updateFlag 0xFF cleared"}),
    [](const ::testing::TestParamInfo<PastEndCase>& info) { return std::string(info.param.name); });

// --- The reproductions -----------------------------------------------------------------------

struct Reproduction {
    const char* name;
    std::vector<std::string> mkboard;   // its options, the board made as B
    const char* file;                   // under B/DATA/, cut to `length`
    uint64_t length;
    int exitCode;
    const char* said;                   // on standard error
};

void PrintTo(const Reproduction& c, std::ostream* os) { *os << c.name; }

class RepairReproduction : public ::testing::TestWithParam<Reproduction> {};

// The cuts that a repair once turned into deleted slots or a record padded
// with 0xFF: each is refused now, the files as they were, the header's
// serialNumber untouched.
TEST_P(RepairReproduction, IsRefusedWithTheReason) {
    const Reproduction& c = GetParam();
    ixtest::TempDir tmp;
    std::vector<std::string> args = c.mkboard;
    args.push_back("B");
    ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("mkboard"), args, tmp.path).exitCode, 0);
    const std::string dir = tmp / "B";
    fs::resize_file(dir + "/DATA/" + c.file, c.length);
    const Files before = ixtest::snapshotTree(dir);
    const ixtest::RunResult r = ixrepair(dir);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("is sound"), std::string::npos) << r.out;
    EXPECT_TRUE(ixtest::snapshotTree(dir) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RepairReproduction,
    ::testing::Values(
        Reproduction{"member_dat_cut_to_its_header",
                     {"--users", "40", "--forums", "8", "--members", "300", "--now", "1798188304"}, "MEMBER.DAT", 64, 1,
                     "DATA/MEMBER.DAT is 64 bytes, shorter than its header proves: logicalEnd 7929 needs 7930 bytes"},
        Reproduction{"users_dat_cut_to_its_header_area",
                     {"--users", "40", "--forums", "8", "--members", "300", "--now", "1798188304"}, "USERS.DAT", 414, 1,
                     "DATA/USERS.DAT is 414 bytes, shorter than its header proves"},
        Reproduction{"users_dat_torn_in_its_last_slot",
                     {"--users", "40", "--forums", "8", "--members", "300", "--now", "1798188304"}, "USERS.DAT", 16610,
                     1, "DATA/USERS.DAT is 16610 bytes, shorter than its header proves: logicalEnd 16973"},
        Reproduction{"large_member_dat_cut_to_8_kib",
                     {"--users", "400", "--forums", "20", "--members", "5000", "--now", "1798188304"}, "MEMBER.DAT",
                     8192, 1, "DATA/MEMBER.DAT is 8192 bytes, shorter than its header proves"}),
    [](const ::testing::TestParamInfo<Reproduction>& info) { return std::string(info.param.name); });

// A membership with null keys only (user 0 in forum 0: no index entry can
// name it) past a logicalEnd lowered into the header area is counted in by
// the header's entryCount, beside the 299 the index names: all 300 kept.
TEST(RepairPastTheEndCounted, EntryCountProvesWhatNoIndexEntryCanName) {
    const Files& board = smallBoard();
    ixtest::TempDir tmp;
    const std::string dir = tmp / "B";
    restore(dir, board);
    const std::string datPath = dir + "/DATA/MEMBER.DAT";
    const Records records = recordsOf(board.at("DATA/MEMBER.DAT"));
    ASSERT_EQ(records.size(), 300u);
    ixtest::patchFile(datPath, 28, {0x10, 0, 0, 0});
    ixtest::RunResult r = ixrepair(dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("or by entryCount (1)"), std::string::npos) << r.out;
    EXPECT_TRUE(recordsOf(ixtest::readFile(datPath)) == records);

    // With entryCount one lower as well, nothing counts that membership in,
    // and it lies below records the index proves: the set is refused.
    restore(dir, board);
    ixtest::patchFile(datPath, 28, {0x10, 0, 0, 0});
    ixtest::patchFile(datPath, 20, {43, 1, 0, 0});   // 299
    const Files before = ixtest::snapshotTree(dir);
    r = ixrepair(dir);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lies below records the files prove, and nothing proves it a record (user 0 is not a user "
                         "of the board) nor counts it in (entryCount 299)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ixtest::snapshotTree(dir) == before);
}

// A user past logicalEnd whose serial number the file never handed out is
// no record; the header's serialNumber is not raised to it.
TEST(RepairPastTheEndSerial, SerialNumberBeyondTheHeadersIsNoRecord) {
    const Files& board = smallBoard();
    ixtest::TempDir tmp;
    const std::string dir = tmp / "B";
    restore(dir, board);
    const std::string datPath = dir + "/DATA/USERS.DAT";
    std::vector<uint8_t> dat = ixtest::readFile(datPath);
    const ixcore::FileHeader h = headerOf(dat);
    const uint32_t end = h.logicalEnd + 1;
    ASSERT_GE(dat.size(), end + 414u);
    std::vector<uint8_t> user(dat.begin() + 414, dat.begin() + 828);
    for (size_t i = 0; i < 47; ++i) user[i] = static_cast<uint8_t>('A' + i % 26);   // names and handle of its own
    ixcore::put32le(user.data() + ixcore::userSequenceOffset, h.serialNumber + 5);
    std::copy(user.begin(), user.end(), dat.begin() + end);
    dat[16] = 0xFF;
    ixtest::writeFile(datPath, dat);
    const ixtest::RunResult r = ixrepair(dir);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("its serial number " + std::to_string(h.serialNumber + 5) +
                         " is not one the file handed out (serialNumber " + std::to_string(h.serialNumber) + ")"),
              std::string::npos)
        << r.out;
    const std::vector<uint8_t> after = ixtest::readFile(datPath);
    EXPECT_EQ(headerOf(after).serialNumber, h.serialNumber);
    EXPECT_TRUE(recordsOf(after) == recordsOf(board.at("DATA/USERS.DAT")));
}

}  // namespace

// --- Random damage --------------------------------------------------------------------------

// The records of a set as ixdump writes them: slot number -> bytes in hex.
std::map<uint64_t, std::string> dumpedRecords(const std::string& setPath) {
    const ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath("ixdump"), {setPath}, ".");
    EXPECT_EQ(r.exitCode, 0) << setPath << ": " << r.err;
    std::map<uint64_t, std::string> out;
    size_t at = r.out.find('\n');
    while (at != std::string::npos && at + 1 < r.out.size()) {
        const size_t next = r.out.find('\n', at + 1);
        const std::string line = r.out.substr(at + 1, next - at - 1);
        const size_t slot = line.find("\"slot\":"), hex = line.find("\"hex\":\"");
        if (slot != std::string::npos && hex != std::string::npos)
            out[std::stoull(line.substr(slot + 7))] = line.substr(hex + 7, line.find('"', hex + 7) - hex - 7);
        at = next;
    }
    return out;
}

std::string hexOf(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// One random damage of one of the board's four set files. A torn slot is
// a record rewritten part way (its tail from another record, or zeros), a
// torn node the same of an index node; `torn` names the data slot it left,
// with the bytes it left there.
struct RandomDamage {
    std::string what;
    std::string set;             // MEMBER or USERS
    int64_t tornSlot = -1;       // slot number in the set's data file
    std::string tornHex;
};

RandomDamage damageAtRandom(std::mt19937& rng, const std::string& data) {
    static const char* const files[] = {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX"};
    const std::string file = files[rng() % 4];
    RandomDamage d;
    d.set = file.substr(0, file.find('.'));
    const std::string path = data + "/" + file;
    std::vector<uint8_t> b = ixtest::readFile(path);
    const ixcore::FileHeader h = headerOf(b);
    const bool index = file.ends_with(".IDX");
    const uint64_t unit = index ? h.nodeSize : h.recordLength;
    const uint64_t first = index ? (64u * (uint64_t{static_cast<uint16_t>(h.memberCount)} + 1) + unit - 1) / unit * unit
                                 : ixcore::firstSlotOf(h.recordLength);
    const uint64_t units = (uint64_t{h.logicalEnd} + 1 - first) / unit;
    auto any = [&](uint64_t n) { return n == 0 ? uint64_t{0} : uint64_t{rng()} % n; };
    switch (rng() % 4) {
    case 0: {   // a cut: at a length class, or anywhere
        static const Cut classes[] = {Cut::empty, Cut::insideHeader, Cut::atHeader, Cut::atMemberHeaders,
                                      Cut::insideHeaderArea, Cut::atFirstSlot, Cut::midSlotBelowEnd, Cut::slotBelowEnd,
                                      Cut::tornLastSlot, Cut::oneShortOfEnd, Cut::atLogicalEnd, Cut::midSlotPastEnd,
                                      Cut::oneShortOfPhysical};
        uint64_t length = rng() % 3 == 0 ? any(b.size()) : cutLength(b, classes[any(std::size(classes))]);
        length = std::min<uint64_t>(length, b.size() - 1);
        b.resize(length);
        d.what = "cut to " + std::to_string(length);
        break;
    }
    case 1: {   // a torn slot or node below logicalEnd
        const uint64_t k = any(units);
        const uint64_t at = first + k * unit;
        const uint64_t from = 1 + any(unit - 1);
        const bool zeros = rng() % 2 == 0;
        const uint64_t other = first + any(units) * unit;
        for (uint64_t i = from; i < unit; ++i) b[at + i] = zeros ? 0 : b[other + i];
        d.what = "torn " + std::string(index ? "node" : "slot") + " at " + std::to_string(at) + " from byte " +
                 std::to_string(from) + (zeros ? " (zeros)" : " (from " + std::to_string(other) + ")");
        if (!index) {
            d.tornSlot = static_cast<int64_t>(k);
            d.tornHex = hexOf(b.data() + at, unit);
        }
        break;
    }
    case 2: {   // garbage past logicalEnd or past the end of the file
        const bool appended = rng() % 2 == 0 || uint64_t{h.logicalEnd} + 1 >= b.size();
        const uint64_t n = 1 + any(appended ? 3000 : b.size() - h.logicalEnd - 1);
        const uint64_t at = appended ? b.size() : h.logicalEnd + 1 + any(b.size() - h.logicalEnd - n);
        if (appended) b.resize(b.size() + n);
        for (uint64_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(rng());
        d.what = std::to_string(n) + " byte(s) of garbage at " + std::to_string(at);
        break;
    }
    default: {   // a header field: a small change or any value
        static const unsigned fields[] = {2, 4, 6, 20, 24, 28, 32, 36, 40, 50, 52, 54, 56, 58, 60};
        const unsigned member = index ? static_cast<unsigned>(any(uint64_t{static_cast<uint16_t>(h.memberCount)} + 1)) : 0;
        const unsigned at = 64 * member + fields[any(std::size(fields))];
        const unsigned width = at % 64 >= 50 || at % 64 <= 6 ? 2 : 4;
        uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) value |= uint32_t{b[at + i]} << (8 * i);
        const int choice = static_cast<int>(rng() % 3);
        value = choice == 0 ? static_cast<uint32_t>(rng())
                : choice == 1 ? value + static_cast<uint32_t>(unit) * static_cast<uint32_t>(1 + any(4))
                              : value - static_cast<uint32_t>(unit) * static_cast<uint32_t>(1 + any(4));
        for (unsigned i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        d.what = "header field at " + std::to_string(at) + " = " + std::to_string(width == 2 ? value & 0xFFFF : value);
        break;
    }
    }
    // Half of them marked as well, as a stopped run leaves its files.
    if (b.size() > 16 && rng() % 2 == 0) b[16] = 0xFF;
    ixtest::writeFile(path, b);
    d.what = file + ": " + d.what;
    return d;
}

// Random damages of mkboard boards, each followed by ixrepair: exit 0 with
// exactly the records the board had (as ixdump writes them; a torn slot
// either gone or as the tear left it) and a sound board, or a refusal that
// names the set and why, its files as they were. Never exit 0 with a record
// missing or added. IXCORE_REPAIR_PROOF_DAMAGES sets the number (the default
// is a sample that fits the suite's time; 500 for the full proof),
// IXCORE_REPAIR_PROOF_SEED the seed.
TEST(RepairRandomProof, KeepsWhatTheFilesProveOrRefuses) {
    const char* wanted = std::getenv("IXCORE_REPAIR_PROOF_DAMAGES");
    const int count = wanted != nullptr ? std::atoi(wanted) : 40;
    const char* seed = std::getenv("IXCORE_REPAIR_PROOF_SEED");
    std::mt19937 rng(seed != nullptr ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 20270104u);
    ixtest::TempDir tmp;
    std::map<bool, Files> boards;
    std::map<bool, std::map<std::string, std::map<uint64_t, std::string>>> dumps;
    for (const bool large : {false, true}) {
        const std::string name = large ? "large" : "small";
        const std::vector<std::string> args =
            large ? std::vector<std::string>{"--users", "1000", "--forums", "30", "--members", "20000", name}
                  : std::vector<std::string>{"--users", "40", "--forums", "8", "--members", "300", name};
        const ixtest::RunResult made = ixtest::runProgram(ixtest::toolPath("mkboard"), args, tmp.path);
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        boards[large] = ixtest::snapshotTree(tmp / name);
        for (const char* set : {"MEMBER", "USERS"}) dumps[large][set] = dumpedRecords(tmp / name + "/DATA/" + set);
        ASSERT_FALSE(dumps[large]["MEMBER"].empty());
    }
    int repaired = 0, refused = 0, sound = 0;
    const std::string board = tmp / "board";
    for (int n = 0; n < count && !HasFailure(); ++n) {
        const bool large = n % 10 == 9;
        restore(board, boards[large]);
        const RandomDamage d = damageAtRandom(rng, board + "/DATA");
        SCOPED_TRACE("damage " + std::to_string(n) + (large ? " (large): " : " (small): ") + d.what);
        const Files damaged = ixtest::snapshotTree(board);
        const ixtest::RunResult r = ixrepair(board);
        ASSERT_EQ(r.signal, 0) << r.out << r.err;
        if (r.exitCode != 0) {
            ++refused;
            const std::string refusal = "ixrepair: DATA/" + d.set + " cannot be repaired: ";
            const size_t at = r.err.find(refusal);
            ASSERT_NE(at, std::string::npos) << r.out << r.err;
            EXPECT_GT(r.err.find('\n', at) - at, refusal.size() + 10) << "no reason: " << r.err;
            for (const char* ext : {".DAT", ".IDX"}) {
                const std::string file = "DATA/" + d.set + ext;
                EXPECT_TRUE(ixtest::readFile(board + "/" + file) == damaged.at(file)) << file << " changed";
            }
            continue;
        }
        if (r.out.find("DATA/" + d.set + ": sound, left as it is") != std::string::npos) ++sound;
        else ++repaired;
        ASSERT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board).exitCode, 0) << r.out;
        for (const char* set : {"MEMBER", "USERS"}) {
            SCOPED_TRACE(set);
            std::map<uint64_t, std::string> expected = dumps[large][set];
            std::map<uint64_t, std::string> now = dumpedRecords(board + "/DATA/" + set);
            if (d.set == set && d.tornSlot >= 0) {
                const uint64_t slot = static_cast<uint64_t>(d.tornSlot);
                // The tear's bytes are what the file proves of that slot.
                if (now.count(slot) != 0) {
                    EXPECT_EQ(now[slot], d.tornHex) << r.out;
                    now.erase(slot);
                }
                expected.erase(slot);
            }
            for (const auto& [slot, hex] : expected)
                ASSERT_TRUE(now.count(slot) != 0 && now[slot] == hex) << "record at slot " << slot << " lost\n" << r.out;
            for (const auto& [slot, hex] : now)
                ASSERT_TRUE(expected.count(slot) != 0) << "record at slot " << slot << " invented: " << hex << "\n"
                                                       << r.out;
        }
    }
    std::printf("random damages: %d, repaired %d, refused %d, found sound %d\n", count, repaired, refused, sound);
}
