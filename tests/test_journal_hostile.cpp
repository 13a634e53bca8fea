// SPDX-License-Identifier: MIT
// packnet's intent journal as outside input: a journal that is a link, a
// FIFO, a device, a second name of a board file or a file it cannot write
// stops the run before its scan with the reason, changing nothing; a slot
// whose fields, position, image or membership no run of ours could have
// written is reported with its reason and cleared, and the run goes on as
// a complete one.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/file_header.h"
#include "isam/intents.h"
#include "platform/dos.h"
#include "pack/board.h"
#include "records/records.h"
#include "support/crash_runs.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t cutOff30 = ixtest::crashNow - 30 * 86400;

class HostileJournal : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo keeps no journal";
        env = ixtest::fakedClockEnvironment(ixtest::crashClock);
        if (env.empty()) GTEST_SKIP() << "faketime is not installed";
        ixtest::copyFixture("board-small", board());
        pristine = ixtest::snapshotTree(board());
        const std::string complete = tmp / "complete";
        ixtest::restoreTree(complete, pristine);
        const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, complete, env);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        completeOut = r.out;
        remaining = ixtest::memberships(complete);
    }
    std::string board() const { return tmp / "board"; }
    std::string journal() const { return board() + "/DATA/" + ixcore::intentJournalName; }

    ixtest::TempDir tmp;
    std::vector<std::string> env;
    ixtest::FileTree pristine;
    std::string completeOut;
    ixtest::Memberships remaining;
};

// Equal but for the mode an open records in a set's header (bytes 8-9).
bool sameButOpenMode(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && i != 8 && i != 9) return false;
    return true;
}

// --- The journal file itself -----------------------------------------------

struct JournalFileCase {
    const char* name;
    const char* reason;   // on standard error
    // Makes the journal at path in the board's DATA directory; outside is a
    // file beside the board that must stay as it is.
    std::function<bool(const std::string& path, const std::string& data, const std::string& outside)> make;
};

std::vector<JournalFileCase> journalFileCases() {
    auto symlinkTo = [](const char* target) {
        return [target](const std::string& path, const std::string&, const std::string& outside) {
            const std::string to = std::strcmp(target, "outside") == 0 ? outside : target;
            return ::symlink(to.c_str(), path.c_str()) == 0;
        };
    };
    auto hardLinkTo = [](const char* target) {
        return [target](const std::string& path, const std::string& data, const std::string& outside) {
            const std::string to = std::strcmp(target, "outside") == 0 ? outside : data + "/" + target;
            return ::link(to.c_str(), path.c_str()) == 0;
        };
    };
    return {
        {"symlink to MEMBER.DAT", "is a symbolic link", symlinkTo("MEMBER.DAT")},
        {"symlink to USERS.DAT", "is a symbolic link", symlinkTo("USERS.DAT")},
        {"symlink to FORUM.DAT", "is a symbolic link", symlinkTo("FORUM.DAT")},
        {"symlink outside the board", "is a symbolic link", symlinkTo("outside")},
        {"dangling symlink", "is a symbolic link", symlinkTo("no-such-file")},
        {"symlink to /dev/zero", "is a symbolic link", symlinkTo("/dev/zero")},
        {"symlink to /proc/version", "is a symbolic link", symlinkTo("/proc/version")},
        {"hard link to MEMBER.DAT", "more than one name", hardLinkTo("MEMBER.DAT")},
        {"hard link to DUMMYLOK.DAT", "more than one name", hardLinkTo("DUMMYLOK.DAT")},
        {"hard link outside the board", "more than one name", hardLinkTo("outside")},
        {"FIFO", "is a FIFO", [](const std::string& path, const std::string&, const std::string&) {
             return ::mkfifo(path.c_str(), 0666) == 0;
         }},
        {"directory", "is a directory", [](const std::string& path, const std::string&, const std::string&) {
             return ::mkdir(path.c_str(), 0777) == 0;
         }},
        {"unwritable file", "could not be opened for writing",
         [](const std::string& path, const std::string&, const std::string&) {
             ixtest::writeFile(path, std::vector<uint8_t>(ixcore::intentJournalSize, 0));
             return ::chmod(path.c_str(), 0444) == 0;
         }},
    };
}

// Each stops before the time line with exit 1, the can't-open line and the
// reason; no file of the board and nothing outside it changes.
TEST_F(HostileJournal, AJournalThatIsNotOursToWriteStopsTheRunBeforeItsScan) {
    const std::string outside = tmp / "outside.txt";
    const std::vector<uint8_t> outsideBytes(300, 'x');
    for (const JournalFileCase& c : journalFileCases()) {
        SCOPED_TRACE(c.name);
        if (std::strcmp(c.name, "unwritable file") == 0 && ::geteuid() == 0) continue;   // root writes anyway
        fs::remove_all(board());
        ixtest::restoreTree(board(), pristine);
        ixtest::writeFile(outside, outsideBytes);
        ASSERT_TRUE(c.make(journal(), board() + "/DATA", outside)) << std::strerror(errno);

        const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Can't open DATA\\PACKNET.JNL!"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("It is now"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        const ixtest::FileTree after = ixtest::snapshotTree(board());
        for (const auto& [name, bytes] : pristine)
            EXPECT_TRUE(after.count(name) != 0 && sameButOpenMode(after.at(name), bytes)) << name << " changed";
        EXPECT_TRUE(ixtest::readFile(outside) == outsideBytes) << "the file outside the board changed";
        ::chmod(journal().c_str(), 0644);
    }
}

// Every pair of slots held by a live run: nothing can be recorded, so the
// run deletes nothing and says so, and its exit code is not 0.
TEST_F(HostileJournal, AJournalWithNoFreeSlotEndsTheRunWithExit1AndNothingDeleted) {
    ixtest::writeFile(journal(), std::vector<uint8_t>(ixcore::intentJournalSize, 0));
    const int fd = ::open(journal().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(ixcore::intentOwnerLock);
    fl.l_len = ixcore::intentSlotCount;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    const ixtest::Memberships before = ixtest::memberships(board());
    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("has no free pair of slots"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Number of records deleted: \033[1;31m0"), std::string::npos) << r.out;
    EXPECT_TRUE(ixtest::memberships(board()) == before);
}

// --- Slots no run of ours wrote ---------------------------------------------

// The fields of the board's MEMBER.DAT header that a slot's position is
// judged by.
struct MemberLayout {
    uint32_t firstSlot = 0;
    uint32_t logicalEnd = 0;
};

MemberLayout memberLayout(const std::string& dir) {
    const std::vector<uint8_t> bytes = ixtest::readFile(dir + "/DATA/MEMBER.DAT");
    ixcore::FileHeader h;
    ixcore::decodeHeader(bytes.data(), h);
    return {ixcore::firstSlotOf(h.recordLength), h.logicalEnd};
}

struct SlotCase {
    const char* name;
    const char* reason;   // on standard error
    // Turns a sound intent for a membership that stays into the case's slot.
    std::function<void(ixcore::Intent& intent, uint8_t (&slot)[ixcore::intentSlotSize], const MemberLayout& m)> make;
};

// A slot encoded from the intent after change, checksum and all.
auto fromIntent(std::function<void(ixcore::Intent&, const MemberLayout&)> change) {
    return [change](ixcore::Intent& intent, uint8_t (&slot)[ixcore::intentSlotSize], const MemberLayout& m) {
        change(intent, m);
        ixcore::encodeIntent(intent, slot);
    };
}

// A slot whose bytes at `at` are set after encoding, signed again.
auto withBytes(unsigned at, std::vector<uint8_t> bytes) {
    return [at, bytes](ixcore::Intent& intent, uint8_t (&slot)[ixcore::intentSlotSize], const MemberLayout&) {
        ixcore::encodeIntent(intent, slot);
        std::memcpy(slot + at, bytes.data(), bytes.size());
        ixtest::resignIntentSlot(slot);
    };
}

std::vector<SlotCase> slotCases() {
    using ixcore::Intent;
    return {
        {"a membership joined 3 days ago", "not last joined before the cut-off",
         fromIntent([](Intent& i, const MemberLayout&) {
             ixcore::put32le(i.image + ixcore::memberLastJoinedOffset, ixtest::crashNow - 3 * 86400);
         })},
        {"a membership never joined", "not last joined before the cut-off",
         fromIntent([](Intent& i, const MemberLayout&) { ixcore::put32le(i.image + ixcore::memberLastJoinedOffset, 0); })},
        {"a membership of an inactive forum", "forum is not active",
         fromIntent([](Intent& i, const MemberLayout&) { ixcore::put16le(i.image + ixcore::memberForumNumberOffset, 5); })},
        {"a position 13 bytes into a slot", "not on a slot boundary",
         fromIntent([](Intent& i, const MemberLayout&) { i.pos += 13; })},
        {"a position in the header area", "header area",
         fromIntent([](Intent& i, const MemberLayout&) { i.pos = 64; })},
        {"a position at logicalEnd", "not on a slot boundary",
         fromIntent([](Intent& i, const MemberLayout& m) { i.pos = m.logicalEnd; })},
        {"a position past logicalEnd", "past the set's logical end",
         fromIntent([](Intent& i, const MemberLayout& m) { i.pos = m.logicalEnd + 1; })},
        {"a position of 0", "position is 0", withBytes(8, {0, 0, 0, 0})},
        {"record length 0", "record length", withBytes(6, {0, 0})},
        {"record length 93", "record length", withBytes(6, {93, 0})},
        {"record length 65535", "record length", withBytes(6, {0xFF, 0xFF})},
        {"record length 25", "record length is not MEMBER's",
         fromIntent([](Intent& i, const MemberLayout&) { i.recordLength = 25; })},
        {"record length 27", "record length is not MEMBER's",
         fromIntent([](Intent& i, const MemberLayout&) { i.recordLength = 27; })},
        {"record length 92", "record length is not MEMBER's",
         fromIntent([](Intent& i, const MemberLayout&) { i.recordLength = 92; })},
        {"another kind", "kind is not a deletion", withBytes(4, {7})},
        {"another set", "names another set", withBytes(12, {'U', 'S', 'E', 'R', 'S', 0})},
        {"an image that is a deleted slot", "no active record", withBytes(32, {0xFF})},
        {"no intent mark", "intent mark", withBytes(0, {'X'})},
        {"a torn slot", "checksum fails",
         [](Intent& intent, uint8_t (&slot)[ixcore::intentSlotSize], const MemberLayout&) {
             ixcore::encodeIntent(intent, slot);
             slot[40] ^= 0x10;
         }},
        {"an image unlike the record at its position", "holds another record now",
         fromIntent([](Intent& i, const MemberLayout&) { i.image[20] ^= 0x5A; })},
    };
}

// The journal with slot 0 holding these bytes (a dead run's: no lock).
void writeJournal(const std::string& path, const uint8_t (&slot)[ixcore::intentSlotSize], unsigned slots) {
    std::vector<uint8_t> file(ixcore::intentSlotSize * slots, 0);
    std::memcpy(file.data() + (slots - 1) * ixcore::intentSlotSize, slot, ixcore::intentSlotSize);
    ixtest::writeFile(path, file);
}

// Each slot is named on standard error with its reason and cleared; the run
// lists and deletes exactly what a complete run does and exits 0; the next
// run finds nothing.
TEST_F(HostileJournal, ASlotNoRunCouldHaveWrittenIsReportedClearedAndChangesNothing) {
    // A membership that stays (stale by date, so the forum is what keeps it)
    // in an active forum: user 38425's of forum 2, last joined at the cut-off.
    const MemberLayout layout = memberLayout(board());
    const ixtest::Memberships all = ixtest::memberships(board());
    ixcore::Intent base;
    for (const auto& [pos, record] : remaining)
        if (ixcore::get32le(record.data() + ixcore::memberUserNumberOffset) == 38425 &&
            ixcore::get16le(record.data() + ixcore::memberForumNumberOffset) == 2) {
            std::snprintf(base.setName, sizeof base.setName, "MEMBER");
            base.pos = pos;
            base.recordLength = static_cast<uint16_t>(record.size());
            base.cutOff = cutOff30;
            base.listed = true;
            std::memcpy(base.image, record.data(), record.size());
            // Stale by date before the recorded cut-off, so that only the case's change keeps it.
            ixcore::put32le(base.image + ixcore::memberLastJoinedOffset, 1000);
        }
    ASSERT_NE(base.pos, 0u) << "board-small has no membership of user 38425 in forum 2";

    for (const SlotCase& c : slotCases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(board());
        ixtest::restoreTree(board(), pristine);
        ixcore::Intent intent = base;
        uint8_t slot[ixcore::intentSlotSize];
        // A position check needs the record's own bytes at the slot: the
        // image is the record itself but for the cases that change it.
        std::memcpy(intent.image, all.at(base.pos).data(), base.recordLength);
        ixcore::put32le(intent.image + ixcore::memberLastJoinedOffset, 1000);
        c.make(intent, slot, layout);
        writeJournal(journal(), slot, 1);

        const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("slot 0 of DATA\\PACKNET.JNL"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, completeOut) << "the run listed what a complete run does not";
        EXPECT_TRUE(ixtest::memberships(board()) == remaining);
        EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board()).exitCode, 0);
        EXPECT_TRUE(ixtest::intentsIn(journal()).empty());
        const ixtest::RunResult next = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
        EXPECT_EQ(next.exitCode, 0);
        EXPECT_EQ(next.err, "") << "the slot was not cleared";
    }
}

// A dead run's deletion under way (its slot released, the header not yet
// written) is finished even when its forum has been closed since: only a
// deletion not begun in the data file waits on the membership being stale.
TEST_F(HostileJournal, ADeletionUnderWayIsFinishedThoughItsForumWasClosedSince) {
    // Killed before the first deletion's header write: the journal's making,
    // the time line, the intent, the listing, the pair, two leaves, the slot.
    std::vector<std::string> killEnv = env;
    killEnv.push_back(std::string(ixcore::dosKillAfterWritesVariable) + "=9");
    std::string out;
    ASSERT_EQ(ixtest::runToKill(ixtest::packnetPath(), board(), killEnv, out), SIGKILL) << out;
    const std::vector<uint8_t> member = ixtest::readFile(board() + "/DATA/MEMBER.DAT");
    ASSERT_EQ(member.at(338), ixcore::deletedMark) << "the kill came elsewhere than after the slot's release";
    ASSERT_NE(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board()).exitCode, 0);
    // Forum 1 closed: the membership is no longer one a run deletes.
    std::vector<uint8_t> forums = ixtest::readFile(board() + "/DATA/FORUM.DAT");
    forums.at(ixcore::forumActiveFlagOffset) = 'N';
    ixtest::writeFile(board() + "/DATA/FORUM.DAT", forums);

    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("finished the deletion of user 256's membership of forum 1 (record at 338"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board()).exitCode, 0);
    EXPECT_EQ(ixtest::memberships(board()).count(338), 0u);
    EXPECT_TRUE(ixtest::intentsIn(journal()).empty());
}

// 64 slots that can never be finished hold no run back: each is reported
// once and cleared, and the same run deletes what a complete run does.
TEST_F(HostileJournal, SixtyFourSlotsThatCanNeverBeFinishedAreClearedInOneRun) {
    const MemberLayout layout = memberLayout(board());
    std::vector<uint8_t> file(ixcore::intentJournalSize, 0);
    for (unsigned s = 0; s < ixcore::intentSlotCount; ++s) {
        ixcore::Intent intent;
        std::snprintf(intent.setName, sizeof intent.setName, "MEMBER");
        intent.pos = layout.logicalEnd + 1 + s * ixcore::memberRecordLength;
        intent.recordLength = ixcore::memberRecordLength;
        intent.cutOff = cutOff30;
        intent.image[0] = 1;
        ixcore::put32le(intent.image + ixcore::memberLastJoinedOffset, 1000);
        uint8_t slot[ixcore::intentSlotSize];
        ixcore::encodeIntent(intent, slot);
        std::memcpy(file.data() + s * ixcore::intentSlotSize, slot, sizeof slot);
    }
    ixtest::writeFile(journal(), file);
    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("ignored and cleared"); at != std::string::npos;
         at = r.err.find("ignored and cleared", at + 1))
        ++lines;
    EXPECT_EQ(lines, ixcore::intentSlotCount) << r.err;
    EXPECT_EQ(r.out, completeOut);
    EXPECT_TRUE(ixtest::memberships(board()) == remaining);
    EXPECT_TRUE(ixtest::intentsIn(journal()).empty());
}

// A journal longer than its slots: what lies past them is said, and ignored.
TEST_F(HostileJournal, BytesPastTheLastSlotAreReportedAndIgnored) {
    ixcore::Intent intent;
    std::snprintf(intent.setName, sizeof intent.setName, "MEMBER");
    const auto& [pos, record] = *remaining.begin();
    intent.pos = pos;
    intent.recordLength = ixcore::memberRecordLength;
    intent.cutOff = cutOff30;
    std::memcpy(intent.image, record.data(), record.size());
    ixcore::put32le(intent.image + ixcore::memberLastJoinedOffset, 1000);
    uint8_t slot[ixcore::intentSlotSize];
    ixcore::encodeIntent(intent, slot);
    writeJournal(journal(), slot, ixcore::intentSlotCount + 1);
    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("longer than its 64 slots"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, completeOut);
    EXPECT_TRUE(ixtest::memberships(board()) == remaining);
}

// --- The lock file's temporary -----------------------------------------------

// A DUMMYLOK.TMP in the way of the lock file's making that no run made (a
// link, a FIFO, a device): its name alone is removed, nothing is opened or
// written through it, and the run makes the lock file and goes on.
TEST_F(HostileJournal, ALockFileTemporaryThatIsNoneOfOursIsRemovedByNameOnly) {
    const std::string outside = tmp / "outside.txt";
    const std::vector<uint8_t> outsideBytes(300, 'x');
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> make;
    };
    const std::vector<Case> cases = {
        {"symlink to MEMBER.DAT", [](const std::string& p) { return ::symlink("MEMBER.DAT", p.c_str()) == 0; }},
        {"symlink outside", [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()) == 0; }},
        {"dangling symlink", [](const std::string& p) { return ::symlink("nothing", p.c_str()) == 0; }},
        {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
        {"symlink to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(board());
        ixtest::restoreTree(board(), pristine);
        ixtest::writeFile(outside, outsideBytes);
        fs::remove(board() + "/DATA/DUMMYLOK.DAT");
        const std::string temporary = board() + "/DATA/DUMMYLOK.TMP";
        ASSERT_TRUE(c.make(temporary)) << std::strerror(errno);
        const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board(), env);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, completeOut);
        EXPECT_TRUE(ixtest::memberships(board()) == remaining);
        EXPECT_FALSE(fs::symlink_status(temporary).type() != fs::file_type::not_found) << "the temporary stayed";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(board() + "/DATA/DUMMYLOK.DAT")));
        EXPECT_TRUE(ixtest::readFile(outside) == outsideBytes);
        EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board()).exitCode, 0);
    }
}

// --- What the check says of the journal ----------------------------------

// ixcheck and ixcheck --online name what the journal holds: a dead run's
// deletions as notes, a slot no run wrote as a note, a journal packnet
// refuses as a problem of the board.
TEST_F(HostileJournal, TheCheckReportsWhatTheJournalHoldsOnAndOffLine) {
    std::vector<std::string> killEnv = env;
    killEnv.push_back(std::string(ixcore::dosKillAfterWritesVariable) + "=7");
    std::string out;
    ASSERT_EQ(ixtest::runToKill(ixtest::packnetPath(), board(), killEnv, out), SIGKILL) << out;
    for (const char* mode : {"", "--online"}) {
        SCOPED_TRACE(mode[0] == '\0' ? "off-line" : mode);
        std::vector<std::string> args;
        if (mode[0] != '\0') args.push_back(mode);
        args.push_back(".");
        const ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath("ixcheck"), args, board());
        const std::string text = r.out + r.err;
        EXPECT_NE(text.find("DATA/PACKNET.JNL: slot 0: the deletion of user 256's membership of forum 1 (record at "
                            "338 of DATA/MEMBER), listed"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("DATA/PACKNET.JNL: slot 1: the deletion of user 1's membership of forum 1"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("not yet listed"), std::string::npos) << text;
    }

    uint8_t torn[ixcore::intentSlotSize] = {};
    std::memcpy(torn, "IXIN", 4);
    writeJournal(journal(), torn, 1);
    ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board());
    EXPECT_NE((r.out + r.err).find("slot 0: holds no intent a run wrote: its checksum fails"), std::string::npos)
        << r.out << r.err;

    fs::remove(journal());
    ASSERT_EQ(::symlink("MEMBER.DAT", journal().c_str()), 0);
    for (const char* mode : {"", "--online"}) {
        SCOPED_TRACE(mode[0] == '\0' ? "off-line" : mode);
        std::vector<std::string> args;
        if (mode[0] != '\0') args.push_back(mode);
        args.push_back(".");
        r = ixtest::runProgram(ixtest::toolPath("ixcheck"), args, board());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("DATA/PACKNET.JNL is a symbolic link; packnet stops before its scan"),
                  std::string::npos)
            << r.out << r.err;
    }
}

}  // namespace
