// SPDX-License-Identifier: MIT
// A machine that dies in the middle of packnet's deletions, on the shared
// volume: the client process of the mount packnet runs through is killed at a
// random moment while loaders work through the other mounts; then packnet
// through another mount finishes what the dead run left, with no repair. Run
// by the harness tests/multinode/gluster.sh; skipped without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "isam/intents.h"
#include "pack/board.h"
#include "support/crash_runs.h"
#include "support/shared_volume.h"
#include "support/test_support.h"
#include "tools/seeded_random.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loaders add memberships only for user numbers from 1 << 20 (boardload):
// those below are the board's own.
constexpr uint32_t firstLoaderUser = 1u << 20;

// The source ("host:/volume") a mount point was mounted from, by /proc/mounts.
std::string mountSource(const std::string& mountPoint) {
    std::istringstream in(ixtest::readText("/proc/mounts"));
    for (std::string source, point, rest; in >> source >> point && std::getline(in, rest);)
        if (point == mountPoint) return source;
    return "";
}

// The FUSE client process serving a mount point: a glusterfs process whose
// last argument is the mount point; 0 when there is none.
pid_t clientProcessOf(const std::string& mountPoint) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read (ESRCH): it is
        // no client of ours then.
        std::string cmdline;
        try {
            cmdline = ixtest::readText(e.path().string() + "/cmdline");
        } catch (const std::exception&) {
            continue;
        }
        std::vector<std::string> args;
        std::istringstream in(cmdline);
        for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
        if (args.size() < 2 || fs::path(args[0]).filename() != "glusterfs") continue;
        if (args.back() == mountPoint) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

bool mountVolume(const std::string& source, const std::string& point, const std::string& log) {
    fs::create_directories(point);
    const ixtest::RunResult r =
        ixtest::runProgram("mount", {"-t", "glusterfs", "-o", "log-file=" + log, source, point}, "");
    if (r.exitCode != 0) return false;
    for (int i = 0; i < 100; ++i) {
        if (::access(point.c_str(), W_OK) == 0 && mountSource(point) == source) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// True once no process holds a slot's owner lock of the journal, seen through
// a live mount: the server has dropped the dead client's locks.
bool intentLocksFree(const std::string& journal) {
    const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(ixcore::intentOwnerLock);
    fl.l_len = ixcore::intentSlotCount;
    const bool free = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
    ::close(fd);
    return free;
}

// True once pid has ended, its exit code then in code (it is reaped).
bool reapedExit(pid_t pid, int& code) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

template <typename Done>
bool waitUntil(Done done, std::chrono::seconds most) {
    return ixtest::waitUntil(done, most, 20ms);
}

// The clock of a run, from its time line, as a faketime clock text (UTC).
std::string clockOfRun(const std::string& out) {
    const size_t at = out.find("It is now ");
    const size_t comma = at == std::string::npos ? at : out.find(", ", at);
    int mo, d, y, h, mi, s;
    if (comma == std::string::npos ||
        std::sscanf(out.c_str() + comma + 2, "%d/%d/%d - Time: %d:%d:%d", &mo, &d, &y, &h, &mi, &s) != 6)
        return "";
    char clockText[32];
    std::snprintf(clockText, sizeof clockText, "%04d-%02d-%02d %02d:%02d:%02d", y + 1900, mo, d, h, mi, s);
    return clockText;
}

// The board's own memberships (not the loaders') in a set directory.
ixtest::Memberships boardMemberships(const std::string& dir) {
    ixtest::Memberships all = ixtest::memberships(dir);
    for (auto it = all.begin(); it != all.end();)
        it = ixcore::get32le(it->second.data() + ixcore::memberUserNumberOffset) >= firstLoaderUser ? all.erase(it)
                                                                                                   : std::next(it);
    return all;
}

// A run's listing lines that stand as deletions, without the names: a run
// whose share dies between its user lookup and its listing line lists that
// membership with empty names (as a user missing from USERS), so a deletion
// is named by its forum and date here.
std::multiset<std::string> deletionsWithoutNames(const std::string& out) {
    std::multiset<std::string> listed;
    for (const std::string& line : ixtest::listedDeletions(out)) {
        const size_t forum = line.find("- Forum # ");
        listed.insert(forum == std::string::npos ? line : line.substr(forum));
    }
    return listed;
}

// The listing line whose membership was kept because its intent could not
// be recorded, or "".
std::string keptUnrecordedLine(const std::string& out) {
    std::istringstream in(out);
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line)
        if (line.rfind("  (kept: its deletion could not be recorded", 0) == 0) return previous;
    return "";
}

// The forum number of the deletion a run says it finished, or "".
std::string finishedForumOf(const std::string& err) {
    const std::string marker = "'s membership of forum ";
    // Only a deletion finished as listed by the earlier run: one it had not
    // listed, the next run lists on standard output itself.
    size_t at = err.find("finished the deletion of user ");
    while (at != std::string::npos &&
           err.substr(at, err.find('\n', at) - at).find("listed by an earlier run") == std::string::npos)
        at = err.find("finished the deletion of user ", at + 1);
    const size_t forum = at == std::string::npos ? at : err.find(marker, at);
    if (forum == std::string::npos) return "";
    const size_t from = forum + marker.size();
    return err.substr(from, err.find(' ', from) - from);
}

std::string difference(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
    std::vector<std::string> only;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    std::string s;
    for (const std::string& line : only) s += "  " + line + "\n";
    return s;
}

size_t listingLines(const std::string& path) {
    const std::string text = ixtest::readText(path);
    size_t n = 0;
    for (size_t at = text.find("User Name: "); at != std::string::npos; at = text.find("User Name: ", at + 1)) ++n;
    return n;
}

unsigned trialCount() {
    const char* v = std::getenv("IXCORE_CLIENT_KILL_TRIALS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? static_cast<unsigned>(n) : 20;
}

struct Tally {
    unsigned cut = 0, damaged = 0, finished = 0;
};

class MultiNodeRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ixtest::sharedVolume().present()) GTEST_SKIP() << "no shared volume (run by tests/multinode/gluster.sh)";
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packnet's recovery; one run of the programs is enough";
        if (ixtest::fakedClockEnvironment("2026-12-22 12:00:00").empty()) GTEST_SKIP() << "faketime is not installed";
    }
    void trial(unsigned t, ixtools::Random& random, Tally& tally);

    ixtest::TempDir tmp;
    std::string board;      // made here, copied onto the volume for each trial
    size_t staleCount = 0;  // deletions of a complete run
};

// One trial; its judgement holds whatever moment the client was killed at.
void MultiNodeRecovery::trial(unsigned t, ixtools::Random& random, Tally& tally) {
    const ixtest::SharedVolume& volume = ixtest::sharedVolume();
    const std::string name = "clientkill-" + std::to_string(::getpid()) + "-" + std::to_string(t);
    ixtest::publishTree(board, volume.mounts[0] + "/" + name);
    const std::string truth = volume.server + "/" + name;
    const std::string victim = tmp / ("victim" + std::to_string(t));
    // Unmounted on every way out, so that no mount outlives the volume.
    struct Unmount {
        std::string point;
        ~Unmount() { ixtest::runProgram("umount", {"-l", point}, ""); }
    } unmount{victim};
    ASSERT_TRUE(mountVolume(mountSource(volume.mounts[0]), victim, tmp / ("victim" + std::to_string(t) + ".log")));
    const pid_t client = clientProcessOf(victim);
    ASSERT_GT(client, 0) << "no client process for " << victim;

    std::vector<pid_t> loaders;
    for (int k = 0; k < 2; ++k) {
        const std::string node = volume.mounts[1 + static_cast<size_t>(k) % (volume.mounts.size() - 1)] + "/" + name;
        loaders.push_back(ixtest::spawnProgram(
            ixtest::toolPath("boardload"),
            {"--id", std::to_string(k), "--loaders", "2", "--seed", std::to_string(t * 2 + 1), "--seconds", "3",
             "--users", "100", "--renew", "0", "--stale-adds", "0", "--log",
             tmp / ("load" + std::to_string(k) + ".log")},
            node, tmp / ("load" + std::to_string(k) + ".out"), {"TZ=UTC"}));
    }
    for (int k = 0; k < 2; ++k)
        waitUntil([&] { return ixtest::readText(tmp / ("load" + std::to_string(k) + ".log")).find("\nready ") !=
                               std::string::npos; },
                  60s);

    // The first run, through the mount whose client dies after a random
    // number of its listing lines (and a little more).
    const std::string out1 = tmp / "first.out";
    const pid_t first = ixtest::spawnProgram(ixtest::packnetPath(), {"30"}, victim + "/" + name, out1, {"TZ=UTC"});
    const size_t lines = ixtools::below(random, staleCount * 3 / 4 + 1);
    int firstExit = -1;
    const bool running = waitUntil([&] { return listingLines(out1) >= lines || reapedExit(first, firstExit); },
                                   120s) &&
                         firstExit < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(ixtools::below(random, 30)));
    ::kill(client, SIGKILL);
    if (firstExit < 0) firstExit = ixtest::waitExitCode(first);
    tally.cut += running ? 1 : 0;
    for (const pid_t l : loaders) EXPECT_EQ(ixtest::waitExitCode(l), 0);

    const std::string journal = volume.mounts[1] + "/" + name + "/DATA/" + ixcore::intentJournalName;
    ASSERT_TRUE(waitUntil([&] { return intentLocksFree(journal); }, 120s))
        << "the server kept the dead client's locks";
    tally.damaged += ixtest::runProgram(ixtest::toolPath("ixcheck"), {truth}, "").exitCode == 0 ? 0 : 1;

    // The second run through another mount, with no repair before it.
    const ixtest::RunResult again = ixtest::runProgram(ixtest::packnetPath(), {"30"}, volume.mounts[1] + "/" + name,
                                                       {"TZ=UTC"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    tally.finished += again.err.find("finished the deletion of") != std::string::npos ? 1 : 0;
    EXPECT_EQ(again.err.find("could not finish"), std::string::npos) << again.err;

    // What a complete run at the second run's clock leaves and lists.
    const std::string reference = tmp / ("reference" + std::to_string(t));
    ixtest::restoreTree(reference, ixtest::snapshotTree(board));
    const ixtest::RunResult whole = ixtest::runProgram(ixtest::packnetPath(), {"30"}, reference,
                                                       ixtest::fakedClockEnvironment(clockOfRun(again.out)));
    ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;

    const std::string firstOut = ixtest::readText(out1);
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {truth}, "");
    EXPECT_EQ(check.exitCode, 0) << check.out << "first run:\n"
                                 << firstOut << "second run:\n"
                                 << again.out << again.err;
    EXPECT_TRUE(boardMemberships(truth) == boardMemberships(reference))
        << "the board's memberships differ from a complete run's\nfirst run:\n" << firstOut;
    std::multiset<std::string> listed = deletionsWithoutNames(firstOut);
    // A journal write that failed with the share may have reached the
    // server all the same: the first run listed that membership as kept,
    // the next finished its deletion and said so on standard error (one
    // whose listing mark did not reach the server it lists again itself).
    const std::string finishedForum = finishedForumOf(again.err);
    const std::string keptUnrecorded = keptUnrecordedLine(firstOut);
    if (!keptUnrecorded.empty() && !finishedForum.empty() &&
        keptUnrecorded.find("- Forum # \033[1;31m" + finishedForum + " ") != std::string::npos)
        listed.insert(keptUnrecorded.substr(keptUnrecorded.find("- Forum # ")));
    const std::multiset<std::string> second = deletionsWithoutNames(again.out);
    listed.insert(second.begin(), second.end());
    const std::multiset<std::string> wholeListed = deletionsWithoutNames(whole.out);
    EXPECT_TRUE(listed == wholeListed) << "the two runs do not list every deletion once\nlisted, not deleted:\n"
                                     << difference(listed, wholeListed) << "deleted, not listed:\n"
                                     << difference(wholeListed, listed) << "first run (exit " << firstExit << "):\n"
                                     << firstOut << "second run:\n"
                                     << again.out;
    EXPECT_TRUE(ixtest::intentsIn(truth + "/DATA/" + ixcore::intentJournalName).empty());
    fs::remove_all(reference);
    fs::remove_all(volume.mounts[0] + "/" + name);
}

// IXCORE_CLIENT_KILL_TRIALS sets the number of trials (20 by default).
TEST_F(MultiNodeRecovery, ClientOfThePackRunsMountKilledAndTheNextRunFinishesItsDeletion) {
    board = tmp / "board";
    ixtest::makeBoardWithLockFile(
        {"--users", "300", "--forums", "8", "--members", "1500", "--stale", "12", "--seed", "19"}, board,
        tmp / "init.log");
    if (HasFatalFailure()) return;
    {
        const std::string probe = tmp / "probe";
        ixtest::restoreTree(probe, ixtest::snapshotTree(board));
        staleCount = ixtest::listedDeletions(ixtest::runProgram(ixtest::packnetPath(), {"30"}, probe, {"TZ=UTC"}).out)
                         .size();
        fs::remove_all(probe);
    }
    ASSERT_GT(staleCount, 20u);
    ixtools::Random random{0x18};
    Tally tally;
    const unsigned trials = trialCount();
    for (unsigned t = 0; t < trials && !HasFailure(); ++t) {
        SCOPED_TRACE("trial " + std::to_string(t + 1) + " of " + std::to_string(trials));
        trial(t, random, tally);
    }
    std::printf("client kills: %u trial(s), %u cut a run short, %u left the board damaged on-line, %u finished by the "
                "next run; none damaged after it\n",
                trials, tally.cut, tally.damaged, tally.finished);
    // The proof must have met what it is about.
    EXPECT_GT(tally.cut, trials / 2);
    EXPECT_GT(tally.finished, 0u);
}

}  // namespace
