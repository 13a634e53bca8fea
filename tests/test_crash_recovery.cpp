// SPDX-License-Identifier: MIT
// packnet killed before a write of its run, then packnet again with no repair
// in between: the second run finishes the deletion the first left half done
// (found in the intent journal, its owner's lock free), so the board is sound,
// holds the memberships of a complete run, and the two listings together name
// every deletion once. An intent whose owner still runs is left to it.
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "isam/intents.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "support/crash_runs.h"
#include "support/test_support.h"

namespace {

std::string setNames(const std::multiset<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

struct RecoveryCase {
    const char* name;
    const char* fixture;                // a fixture board, or nullptr for mkboard's
    std::vector<std::string> mkboard;   // mkboard's options when there is no fixture
    unsigned sample;                    // kill points tried (0 = every write)
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

std::vector<RecoveryCase> recoveryCases() {
    return {
        {"small", "board-small", {}, 0},
        {"medium", "board-medium", {}, 24},
        // Every membership stale: the leaves empty one after another.
        {"emptied", nullptr, ixtest::emptiedBoardOptions(), 16},
    };
}

class CrashRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// The last line of a run's output, and whether it is a listing line.
std::string lastLine(const std::string& out) {
    std::string last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) last = line;
    return last;
}

// Every kill point of a run counts its console writes too: the time line,
// one per listing line, the report line. The count is checked: a run is
// still killed at the last point, and one past it ends by itself.
uint64_t killPointsOfRun(const ixtest::CompleteRun& complete, size_t listed) { return complete.writes + listed + 2; }

TEST_P(CrashRecovery, KilledAtAnyWriteIsFinishedByTheNextRunWithoutARepair) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo marks its files instead (CrashPacksolo)";
    const RecoveryCase& c = GetParam();
    const std::vector<std::string> env = ixtest::fakedClockEnvironment(ixtest::crashClock);
    if (env.empty()) GTEST_SKIP() << "faketime is not installed";

    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::makeCrashBoard(c.fixture, c.mkboard, board);
    if (HasFatalFailure()) return;
    const ixtest::FileTree before = ixtest::snapshotTree(board);
    ixtest::CompleteRun complete;
    ixtest::runComplete(ixtest::packnetPath(), before, tmp.path, env, complete);
    if (HasFatalFailure()) return;
    const std::multiset<std::string> reference = ixtest::listedDeletions(complete.out);
    ASSERT_FALSE(reference.empty());
    const uint64_t points = killPointsOfRun(complete, reference.size());
    const ixtest::Memberships& remaining = complete.remaining;
    const ixtest::FileTree& after = complete.after;
    const std::string run = tmp / "run";
    {
        std::string out;
        ixtest::killBeforeWrite(ixtest::packnetPath(), points, run, before, env, out);
        if (HasFatalFailure()) return;
        std::filesystem::remove_all(run);
        ixtest::restoreTree(run, before);
        std::vector<std::string> pastEnd = env;
        pastEnd.push_back(std::string(ixcore::dosKillAfterWritesVariable) + "=" + std::to_string(points + 1));
        ASSERT_EQ(ixtest::runToKill(ixtest::packnetPath(), run, pastEnd, out), 0) << out;
    }

    unsigned damaged = 0, finished = 0, tried = 0, listedAfter = 0, twice = 0;
    for (const uint64_t n : ixtest::killPoints(points, c.sample)) {
        SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(points));
        std::string killedOut;
        ixtest::killBeforeWrite(ixtest::packnetPath(), n, run, before, env, killedOut);
        if (HasFatalFailure()) return;
        ++tried;
        damaged += ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode == 0 ? 0 : 1;

        const ixtest::RunResult again = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        if (again.err.find("finished the deletion of") != std::string::npos) ++finished;
        if (again.err.find("had recorded and not listed") != std::string::npos) ++listedAfter;
        EXPECT_EQ(again.err.find("could not finish"), std::string::npos) << again.err;
        EXPECT_EQ(again.err.find("ignored"), std::string::npos) << again.err;

        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
        EXPECT_EQ(check.exitCode, 0) << check.out;
        EXPECT_TRUE(ixtest::memberships(run) == remaining) << "the memberships differ from a complete run's";
        std::multiset<std::string> listed = ixtest::listedDeletions(killedOut);
        const std::multiset<std::string> second = ixtest::listedDeletions(again.out);
        listed.insert(second.begin(), second.end());
        // Every deletion at least once. Twice only for the one kill point no
        // file can tell from the one before it: just after the listing's
        // write, before the journal's write that says it went out.
        std::multiset<std::string> extra = listed;
        bool missing = false;
        for (const std::string& line : reference) {
            const auto at = extra.find(line);
            if (at == extra.end()) missing = true;
            else extra.erase(at);
        }
        if (!extra.empty()) ++twice;
        const bool oneAfterTheKill = extra.empty() || (extra.size() == 1 && *extra.begin() == lastLine(killedOut));
        EXPECT_TRUE(!missing && oneAfterTheKill)
            << "the two runs listed:\n" << setNames(listed) << "a complete run lists:\n" << setNames(reference)
            << "the killed run's last line:\n" << lastLine(killedOut);
        EXPECT_TRUE(ixtest::intentsIn(run + "/DATA/" + ixcore::intentJournalName).empty());
        const ixtest::FileTree final = ixtest::snapshotTree(run);
        for (const char* name : {"DATA/USERS.DAT", "DATA/USERS.IDX", "DATA/FORUM.DAT", "VELMOR.CNF"})
            EXPECT_TRUE(final.at(name) == after.at(name)) << name << " differs from a complete run's";
        if (HasFailure()) break;
    }
    std::printf("crash recovery %s: %" PRIu64 " kill points; %u tried, %u left the board damaged, %u finished by "
                "the next run, %u listed by it, %u listed twice\n",
                c.name, points, tried, damaged, finished, listedAfter, twice);
    // Most kill points fall inside a deletion: the proof must have met some.
    EXPECT_GT(damaged, 0u);
    EXPECT_GE(finished, damaged);
    // At most one kill point per deletion lists it twice.
    EXPECT_LE(twice, reference.size());
    // Killed with an intent on disk and its line not yet out (at the
    // listing's own write): the next run lists that deletion.
    if (c.sample == 0) {
        EXPECT_GT(listedAfter, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, CrashRecovery, ::testing::ValuesIn(recoveryCases()),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) {
                             return std::string(info.param.name);
                         });

// A run killed inside its first deletion, before its seventh write (the
// journal made, the time line, the intent, the listing line, the journal's
// write marking it listed with the next intent beside it, the first index's
// key removed and the second's not), in dir; returns the killed run's output.
std::string killedInsideTheFirstDeletion(const std::string& dir, const std::vector<std::string>& env) {
    ixtest::copyFixture("board-small", dir);
    std::vector<std::string> killEnv = env;
    killEnv.push_back(std::string(ixcore::dosKillAfterWritesVariable) + "=7");
    std::string out;
    EXPECT_EQ(ixtest::runToKill(ixtest::packnetPath(), dir, killEnv, out), SIGKILL) << out;
    return out;
}

// The owner locks of a run's pair of slots (2 * pair and the next), held
// through a descriptor of our own as a live run holds them.
int holdPairLocks(const std::string& journal, unsigned pair) {
    const int fd = ::open(journal.c_str(), O_RDWR);
    if (fd < 0) return -1;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(ixcore::intentOwnerLock + 2 * pair);
    fl.l_len = 2;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class IntentJournalRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo keeps no intents";
        env = ixtest::fakedClockEnvironment(ixtest::crashClock);
        if (env.empty()) GTEST_SKIP() << "faketime is not installed";
    }
    std::vector<std::string> env;
};

// While the owner's lock is held (another machine's run still at work), its
// intent is left alone, and the run records its own deletions in another
// slot; once the lock is free, the next run finishes it.
TEST_F(IntentJournalRuns, AnIntentWhoseOwnerHoldsItsLockIsLeftToIt) {
    ixtest::TempDir tmp;
    const std::string run = tmp / "run";
    killedInsideTheFirstDeletion(run, env);
    const std::string journal = run + "/DATA/" + ixcore::intentJournalName;
    // The deletion under way, and the next one's intent beside it.
    ASSERT_EQ(ixtest::intentsIn(journal), (std::vector<unsigned>{0, 1}));
    const std::vector<uint8_t> slotBefore = ixtest::readFile(journal);
    ASSERT_NE(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode, 0);

    const int owner = holdPairLocks(journal, 0);
    ASSERT_GE(owner, 0);
    const ixtest::RunResult beside = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
    EXPECT_EQ(beside.exitCode, 0) << beside.out << beside.err;
    EXPECT_EQ(beside.err.find("finished"), std::string::npos) << beside.err;
    const std::vector<uint8_t> slotAfter = ixtest::readFile(journal);
    ASSERT_GE(slotAfter.size(), size_t{ixcore::intentSlotSize});
    EXPECT_TRUE(std::equal(slotBefore.begin(), slotBefore.begin() + 2 * ixcore::intentSlotSize, slotAfter.begin()))
        << "the live owner's slots were changed";
    EXPECT_NE(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode, 0)
        << "the half-done deletion was touched while its owner held it";
    ::close(owner);

    const ixtest::RunResult next = ixtest::runProgram(ixtest::packnetPath(), {"30"}, run, env);
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_NE(next.err.find("finished the deletion of user 256's membership of forum 1"), std::string::npos)
        << next.err;
    EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run).exitCode, 0);
    EXPECT_TRUE(ixtest::intentsIn(journal).empty());
}

// An intent is finished only for the record it names: a slot that holds
// other bytes now (taken by a new membership after the deletion) is left as
// it is, and so is a slot torn by a power cut (its checksum fails); each is
// said on standard error and cleared.
TEST_F(IntentJournalRuns, AnIntentForASlotHoldingAnotherRecordOrATornSlotChangesNothing) {
    ixtest::TempDir tmp;
    const std::string board = tmp / "board";
    ixtest::copyFixture("board-small", board);
    const std::string complete = tmp / "complete";
    ixtest::restoreTree(complete, ixtest::snapshotTree(board));
    ASSERT_EQ(ixtest::runProgram(ixtest::packnetPath(), {"30"}, complete, env).exitCode, 0);
    const ixtest::Memberships remaining = ixtest::memberships(complete);
    ASSERT_FALSE(remaining.empty());

    // A membership that stays, named by an intent whose image is stale.
    const auto& [pos, record] = *remaining.begin();
    ixcore::Intent other;
    std::snprintf(other.setName, sizeof other.setName, "MEMBER");
    other.pos = pos;
    other.recordLength = static_cast<uint16_t>(record.size());
    other.cutOff = ixtest::crashNow;
    std::memcpy(other.image, record.data(), record.size());
    ixcore::put32le(other.image + ixcore::memberLastJoinedOffset, 1000);
    uint8_t slots[2][ixcore::intentSlotSize];
    ixcore::encodeIntent(other, slots[0]);
    // The same record's own bytes, torn: one byte of the image changed after
    // the checksum was made.
    std::memcpy(other.image, record.data(), record.size());
    ixcore::encodeIntent(other, slots[1]);
    slots[1][40] ^= 0x10;
    std::vector<uint8_t> file(sizeof slots);
    std::memcpy(file.data(), slots, sizeof slots);
    ixtest::writeFile(board + "/DATA/" + ixcore::intentJournalName, file);

    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, board, env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("holds another record now"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("slot 1 of DATA\\PACKNET.JNL is ignored and cleared: its checksum fails"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ixtest::memberships(board) == remaining);
    EXPECT_EQ(ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, board).exitCode, 0);
    EXPECT_TRUE(ixtest::intentsIn(board + "/DATA/" + ixcore::intentJournalName).empty());
}

// The slot format: what is encoded decodes the same, the cut-off and the
// listing mark included; an all-zero slot is empty; a wrong mark or checksum,
// or any field out of range under a good checksum, is invalid with a reason.
TEST(IntentSlot, EncodesAndDecodesAndRefusesWhatIsNotAWholeIntent) {
    ixcore::Intent in;
    std::snprintf(in.setName, sizeof in.setName, "MEMBER");
    in.pos = 0x01020304;
    in.recordLength = 26;
    in.cutOff = -5;
    in.listed = true;
    for (unsigned i = 0; i < in.recordLength; ++i) in.image[i] = static_cast<uint8_t>(i + 1);
    uint8_t slot[ixcore::intentSlotSize];
    ixcore::encodeIntent(in, slot);
    EXPECT_EQ(std::memcmp(slot, "IXIN", 4), 0);
    EXPECT_EQ(ixcore::get32le(slot + 8), 0x01020304u);
    EXPECT_EQ(ixcore::get32le(slot + 28), 0xFFFFFFFBu);
    EXPECT_EQ(slot[5], ixcore::intentListed);
    ixcore::Intent out;
    const char* why = nullptr;
    ASSERT_EQ(ixcore::decodeIntent(slot, out, why), ixcore::SlotContent::intent) << why;
    EXPECT_EQ(out.pos, in.pos);
    EXPECT_EQ(out.recordLength, in.recordLength);
    EXPECT_EQ(out.cutOff, -5);
    EXPECT_TRUE(out.listed);
    EXPECT_EQ(std::memcmp(out.image, in.image, sizeof in.image), 0);
    EXPECT_STREQ(out.setName, "MEMBER");

    const uint8_t zeros[ixcore::intentSlotSize] = {};
    EXPECT_EQ(ixcore::decodeIntent(zeros, out, why), ixcore::SlotContent::empty);
    for (const unsigned at : {0u, 4u, 6u, 8u, 12u, 28u, 32u, 57u, 123u, 124u, 127u}) {
        uint8_t bad[ixcore::intentSlotSize];
        std::memcpy(bad, slot, sizeof bad);
        bad[at] ^= 0x40;
        EXPECT_EQ(ixcore::decodeIntent(bad, out, why), ixcore::SlotContent::invalid) << "byte " << at;
        EXPECT_NE(std::string(why), "") << "byte " << at;
    }

    struct Bad {
        const char* what;
        unsigned at;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    const std::vector<Bad> fields = {
        {"kind 2", 4, {2}, "kind"},
        {"an unknown flag", 5, {0x03}, "flags"},
        {"length 0", 6, {0, 0}, "record length"},
        {"length 93", 6, {93, 0}, "record length"},
        {"length 65535", 6, {0xFF, 0xFF}, "record length"},
        {"position 0", 8, {0, 0, 0, 0}, "position is 0"},
        {"no set name", 12, {0}, "names no set"},
        {"bytes after the name's NUL", 20, {'X'}, "past its set's name"},
        {"bytes past the image", 32 + 26, {1}, "past its image"},
    };
    for (const Bad& b : fields) {
        uint8_t bad[ixcore::intentSlotSize];
        std::memcpy(bad, slot, sizeof bad);
        std::memcpy(bad + b.at, b.bytes.data(), b.bytes.size());
        ixtest::resignIntentSlot(bad);
        EXPECT_EQ(ixcore::decodeIntent(bad, out, why), ixcore::SlotContent::invalid) << b.what;
        EXPECT_NE(std::string(why).find(b.reason), std::string::npos) << b.what << ": " << why;
    }
}

}  // namespace
