// SPDX-License-Identifier: MIT
// Runs that stop early: each stop signal, a closed pipe and a full output end
// the scan between deletions; the listing that got out is exactly the
// deletions made, the files are closed as after a complete run, and a second
// run does the rest. Closed standard handles never reach a board file.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <thread>

#include "platform/dos.h"
#include "support/pack_board.h"

namespace {

using namespace ixtest;
namespace fs = std::filesystem;

using Files = ixtest::FileTree;   // path under the board -> bytes

constexpr int inherit = -2;   // a standard handle left as the test's
constexpr int closed = -1;    // a standard handle closed in the child

struct Child {
    pid_t pid = -1;
};

// Starts the program under test in cwd with the given standard handles
// (descriptors of this process, `closed` or `inherit`). The stop signals
// start with their default action (or ignored, as nohup leaves SIGHUP).
// With a terminal (the path of a pseudo-terminal's slave) the child leads a
// session of its own whose controlling terminal it is, on handles 1 and 2.
Child startPack(const std::string& cwd, const std::vector<std::string>& env, int in, int out, int err,
                bool hangupIgnored = false, const char* terminal = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (terminal != nullptr) {
            ::setsid();
            out = err = ::open(terminal, O_RDWR);
            if (out < 0) ::_exit(126);
        }
        const int targets[3] = {in, out, err};
        for (int fd = 0; fd < 3; ++fd) {
            if (targets[fd] == closed) ::close(fd);
            else if (targets[fd] != inherit) ::dup2(targets[fd], fd);
        }
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
        if (hangupIgnored) ::signal(SIGHUP, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        std::string program = ixtest::packPath();
        std::string days = "30";
        char* argv[] = {program.data(), days.data(), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    return {pid};
}

// Waits for the child (killing it after limit); the exit code, or -1 with
// the signal that ended it. libfaketime's semaphore and shared memory are
// removed before the reap in case the process never reached its exit.
int waitFor(Child child, int& signal, std::chrono::seconds limit = std::chrono::seconds(120)) {
    signal = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
        if (info.si_pid == child.pid) break;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
            ::kill(child.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string own = std::to_string(child.pid);
    ::sem_unlink(("/faketime_sem_" + own).c_str());
    ::shm_unlink(("/faketime_shm_" + own).c_str());
    ::waitpid(child.pid, nullptr, 0);
    if (info.si_code == CLD_EXITED) return info.si_status;
    signal = info.si_status;
    return -1;
}

// Reads from fd until at least `lines` newlines have come (or the end).
void readLines(int fd, std::string& got, size_t lines) {
    char buf[512];
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
    }
}

void drain(int fd, std::string& got) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
}

std::vector<std::string> listingLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(yellow + "User Name: ", 0) == 0) lines.push_back(line + "\n");
    return lines;
}

std::string joined(const std::vector<std::string>& lines, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += lines[i];
    return s;
}

// The order of usernum_idx: the stored bytes of userNumber, then of forumNumber.
bool scanOrder(const Membership& a, const Membership& b) {
    uint8_t ka[6], kb[6];
    ixcore::put32le(ka, a.user);
    ixcore::put16le(ka + 4, a.forum);
    ixcore::put32le(kb, b.user);
    ixcore::put16le(kb + 4, b.forum);
    return std::memcmp(ka, kb, 6) < 0;
}

// Memberships of before that are no longer active in after, in scan order.
std::vector<Membership> gone(const std::vector<Membership>& before, const std::vector<Membership>& after) {
    std::vector<Membership> out;
    for (const Membership& m : before)
        if (std::find(after.begin(), after.end(), m) == after.end()) out.push_back(m);
    std::sort(out.begin(), out.end(), scanOrder);
    return out;
}

// A board of a few hundred stale memberships and what one uninterrupted run
// of the program under test makes of it.
struct Reference {
    std::string board;                      // the board as made, never run on
    std::vector<Membership> activeBefore;
    std::string out;                        // the whole output of a complete run
    std::vector<std::string> listing;       // its listing lines
    std::vector<Membership> deleted;        // in scan order
    std::vector<Membership> activeAfter;
};

void makeReference(const ixtest::TempDir& tmp, const std::vector<std::string>& env, Reference& ref) {
    ref.board = tmp / "made";
    const ixtest::RunResult made = ixtest::runProgram(
        ixtest::toolPath("mkboard"),
        {"--users", "60", "--forums", "20", "--members", "900", "--stale", "60", "--inactive", "10", "--seed", "3",
         "--now", std::to_string(frozenNow), ref.board},
        "");
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    ref.activeBefore = activeOf(ref.board);
    const std::string complete = tmp / "complete";
    ixtest::copyTree(ref.board, complete);
    const int outFd = ::open((tmp / "complete.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(outFd, 0);
    int signal = 0;
    const int code = waitFor(startPack(complete, env, inherit, outFd, outFd), signal);
    ::close(outFd);
    ASSERT_EQ(code, 0);
    ref.out = ixtest::readText(tmp / "complete.out");
    ref.listing = listingLines(ref.out);
    ref.activeAfter = activeOf(complete);
    ref.deleted = gone(ref.activeBefore, ref.activeAfter);
    ASSERT_GT(ref.listing.size(), 400u);
    const long count = static_cast<long>(ref.listing.size());
    ASSERT_EQ(ref.out, frozenTimeLine + joined(ref.listing, 0, ref.listing.size()) + reportLine(count));
    ASSERT_EQ(ref.deleted.size(), ref.listing.size());
}

bool unmarked(const std::string& board) {
    for (const char* f : {"DATA/MEMBER.DAT", "DATA/MEMBER.IDX"})
        if (ixtest::readFile(board + "/" + f).at(16) != 0) return false;
    return true;
}

// After a run that deleted `done` memberships and stopped: exactly the first
// `done` of the complete run are gone, the files are closed cleanly and
// sound, and a second run lists and deletes the rest, ending where one
// complete run ends.
void expectStoppedAfter(const std::string& run, const Reference& ref, size_t done,
                        const std::vector<std::string>& env) {
    ASSERT_LE(done, ref.deleted.size());
    const std::vector<Membership> goneNow = gone(ref.activeBefore, activeOf(run));
    EXPECT_TRUE(goneNow == std::vector<Membership>(ref.deleted.begin(), ref.deleted.begin() + static_cast<long>(done)))
        << goneNow.size() << " memberships gone after " << done << " listed";
    EXPECT_TRUE(unmarked(run));
    const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
    EXPECT_EQ(check.exitCode, 0) << check.out;

    const std::string outPath = run + "/../rest.out";
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(outFd, 0);
    int signal = 0;
    const int code = waitFor(startPack(run, env, inherit, outFd, outFd), signal);
    ::close(outFd);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ixtest::readText(outPath), frozenTimeLine + joined(ref.listing, done, ref.listing.size()) +
                                             reportLine(static_cast<long>(ref.listing.size() - done)));
    EXPECT_TRUE(activeOf(run) == ref.activeAfter);
}

struct Rig {
    ixtest::TempDir tmp;
    std::vector<std::string> env;
    Reference ref;
};

// One board and its complete run serve every test of the suite.
class PackStops : public ::testing::Test {
protected:
    static Rig* rig;
    static void SetUpTestSuite() {
        rig = new Rig;
        rig->env = ixtest::fakedClockEnvironment(frozenClock);
        if (!rig->env.empty()) makeReference(rig->tmp, rig->env, rig->ref);
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
};
Rig* PackStops::rig = nullptr;

#define NEED_RIG()                                                         \
    Rig& R = *rig;                                                         \
    if (R.env.empty()) GTEST_SKIP() << "faketime is not installed";        \
    ASSERT_FALSE(R.ref.listing.empty()) << "the reference run failed"

std::string freshRun(const Rig& r, const std::string& name) {
    const std::string run = r.tmp / name;
    fs::remove_all(run);
    ixtest::copyTree(r.ref.board, run);
    return run;
}

// The output pipe holds one page, so the run is still scanning, blocked on
// it, when the test has read `after` listing lines and sends the signal.
TEST_F(PackStops, EachStopSignalEndsTheScanAfterTheDeletionItsLineAnnounced) {
    NEED_RIG();
    struct Case {
        int signal;
        size_t after;            // listing lines read before the signal
        bool hangupIgnored;      // as under nohup: the signal must not stop the run
    };
    const Case cases[] = {{SIGINT, 1, false}, {SIGTERM, 7, false}, {SIGHUP, 19, false}, {SIGHUP, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.hangupIgnored ? " (ignored at start)" : ""));
        const std::string run = freshRun(R, "signal");
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_GE(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
        const int errFd = ::open((R.tmp / "signal.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const Child child = startPack(run, R.env, inherit, pipeFds[1], errFd, c.hangupIgnored);
        ::close(pipeFds[1]);
        ::close(errFd);
        std::string out;
        readLines(pipeFds[0], out, 2 + c.after);
        ::kill(child.pid, c.signal);
        drain(pipeFds[0], out);
        ::close(pipeFds[0]);
        int signal = 0;
        const int code = waitFor(child, signal);
        const std::string err = ixtest::readText(R.tmp / "signal.err");

        if (c.hangupIgnored) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(out, R.ref.out);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(code, 128 + c.signal) << "signal " << signal;
        const std::vector<std::string> listed = listingLines(out);
        const size_t done = listed.size();
        EXPECT_GE(done, c.after);
        EXPECT_LT(done, R.ref.listing.size()) << "the run was not cut short";
        EXPECT_EQ(out, frozenTimeLine + joined(R.ref.listing, 0, done) + reportLine(static_cast<long>(done)));
        const std::string name = c.signal == SIGINT ? "SIGINT" : c.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_EQ(err, std::string(ixcore::multiUser ? "packnet" : "packsolo") + ": stopped by " + name + " after " +
                           std::to_string(done) +
                           " deletion(s); the memberships after the last one listed were not examined.\n");
        expectStoppedAfter(run, R.ref, done, R.env);
    }
}

// A signal at any moment, the listing written to a file: in packnet most of
// the time goes to the deletions' writes and syncs, so most signals land
// inside one. Whatever the moment, the file lists exactly what is gone.
TEST_F(PackStops, SignalAtAnyMomentLeavesTheListingAndTheFilesInStep) {
    NEED_RIG();
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    unsigned cut = 0;
    const unsigned rounds = 12;
    for (unsigned i = 0; i < rounds; ++i) {
        const int sig = signals[i % 3];
        const size_t waitForLines = 2 + 37 * i;
        SCOPED_TRACE("round " + std::to_string(i));
        const std::string run = freshRun(R, "anytime");
        const std::string outPath = R.tmp / "anytime.out";
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const Child child = startPack(run, R.env, inherit, outFd, outFd);
        ::close(outFd);
        // Signalled once the file holds that many lines (or the run ended).
        for (;;) {
            const std::string sofar = ixtest::readText(outPath);
            siginfo_t info{};
            if (static_cast<size_t>(std::count(sofar.begin(), sofar.end(), '\n')) >= waitForLines ||
                (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == child.pid))
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::kill(child.pid, sig);
        int signal = 0;
        const int code = waitFor(child, signal);
        std::string out = ixtest::readText(outPath);
        const size_t done = listingLines(out).size();
        if (code == 0) {
            // The signal came after the last boundary: a complete run.
            EXPECT_EQ(out, R.ref.out);
            continue;
        }
        ++cut;
        ASSERT_EQ(code, 128 + sig) << "signal " << signal;
        const size_t note = out.find(ixcore::multiUser ? "packnet: stopped" : "packsolo: stopped");
        ASSERT_NE(note, std::string::npos) << out;
        out.resize(note);   // standard error went to the same file
        EXPECT_EQ(out, frozenTimeLine + joined(R.ref.listing, 0, done) + reportLine(static_cast<long>(done)));
        expectStoppedAfter(run, R.ref, done, R.env);
    }
    std::printf("signal at any moment: %u of %u runs cut short\n", cut, rounds);
}

// The terminal session drops: the hangup sends SIGHUP and fails every later
// write to the terminal. What was deleted is a prefix of the complete run,
// at least the lines the terminal showed, and the files are closed cleanly.
TEST_F(PackStops, TerminalHangupStopsWithSighup) {
    NEED_RIG();
    const std::string run = freshRun(R, "hangup");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    // Held open here too, so that the master reads nothing but the run's
    // output (no end of input before the child has opened its side).
    const int ours = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(ours, 0);
    const Child child = startPack(run, R.env, inherit, inherit, inherit, false, slave.c_str());
    std::string shown;
    readLines(master, shown, 2 + 5);
    ::close(ours);
    ::close(master);
    int signal = 0;
    // The terminal fails writes a moment before the hangup's SIGHUP comes: a
    // run caught in that moment stops for its failed write.
    const int code = waitFor(child, signal);
    EXPECT_TRUE(code == 128 + SIGHUP || code == 1) << code << ", signal " << signal;

    const std::vector<Membership> goneNow = gone(R.ref.activeBefore, activeOf(run));
    const size_t done = goneNow.size();
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());   // the terminal's line ends
    shown.resize(shown.rfind('\n') + 1);                                         // whole lines only
    const std::vector<std::string> lines = listingLines(shown);
    EXPECT_GE(done, lines.size());
    EXPECT_LT(done, R.ref.listing.size());
    EXPECT_TRUE(lines == std::vector<std::string>(R.ref.listing.begin(),
                                                  R.ref.listing.begin() + static_cast<long>(lines.size())));
    expectStoppedAfter(run, R.ref, done, R.env);
}

// `| head -3`: the reader goes after three lines. The run stops at its first
// failed write, before that line's deletion, and says on standard error how
// many it deleted; every one of those lines had been written.
TEST_F(PackStops, ClosedPipeStopsBeforeTheDeletionWhoseLineFailed) {
    NEED_RIG();
    const std::string run = freshRun(R, "pipe");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 0);
    const int errFd = ::open((R.tmp / "pipe.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const Child child = startPack(run, R.env, inherit, pipeFds[1], errFd);
    ::close(pipeFds[1]);
    ::close(errFd);
    std::string out;
    readLines(pipeFds[0], out, 3);
    ::close(pipeFds[0]);
    int signal = 0;
    EXPECT_EQ(waitFor(child, signal), 1) << "signal " << signal;
    EXPECT_EQ(out.substr(0, frozenTimeLine.size() + R.ref.listing[0].size()), frozenTimeLine + R.ref.listing[0]);

    const std::string err = ixtest::readText(R.tmp / "pipe.err");
    const std::string head = std::string(ixcore::multiUser ? "packnet" : "packsolo") +
                             ": the output could not be written (Broken pipe): ";
    ASSERT_EQ(err.rfind(head, 0), 0u) << err;
    const size_t done = std::stoul(err.substr(head.size()));
    EXPECT_EQ(err, head + std::to_string(done) +
                       " membership(s) deleted, each listed before it was deleted; none was deleted after the "
                       "failed write.\n");
    EXPECT_GE(done, 1u);
    EXPECT_LT(done, R.ref.listing.size());
    expectStoppedAfter(run, R.ref, done, R.env);
}

// A full output fails the time line already: nothing is deleted unlisted.
TEST_F(PackStops, FullOutputDeletesNothing) {
    NEED_RIG();
    const std::string run = freshRun(R, "full");
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const int errFd = ::open((R.tmp / "full.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const Child child = startPack(run, R.env, inherit, full, errFd);
    ::close(full);
    ::close(errFd);
    int signal = 0;
    EXPECT_EQ(waitFor(child, signal), 1);
    EXPECT_EQ(ixtest::readText(R.tmp / "full.err"),
              std::string(ixcore::multiUser ? "packnet" : "packsolo") +
                  ": the output could not be written (No space left on device): 0 membership(s) deleted, each "
                  "listed before it was deleted; none was deleted after the failed write.\n");
    expectStoppedAfter(run, R.ref, 0, R.env);
}

// With a standard handle closed the run goes on as usual: a board file never
// takes handle 0, 1 or 2, so neither the listing nor a note on standard
// error lands in one. Without faketime: its preloaded library takes a
// handle of its own at start-up and would hide the fault. The dates lie far
// from the cut-off, so the real clock serves.
TEST(PackStopsHandles, ClosedStandardHandlesNeverReachABoardFile) {
    ixcore::Isam ix;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    std::vector<BoardUser> users;
    for (int u = 1; u <= 10; ++u) users.push_back({"First" + std::to_string(u), "Last" + std::to_string(u)});
    std::vector<BoardMember> members;
    for (uint32_t u = 1; u <= 10; ++u)
        for (uint16_t f = 1; f <= 20; ++f)
            members.push_back({u, f, (u + f) % 3 != 0 ? now - 100 * 86400 : now - 86400});
    ixtest::TempDir tmp;
    const std::string made = tmp / "made";
    buildBoard(ix, made, users, members, std::string(20, 'Y'));
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> env{"TZ=UTC"};

    // What a run with every handle open leaves (a listing of some 17 KB,
    // more than stdio would have held back).
    const std::string reference = tmp / "reference";
    ixtest::copyTree(made, reference);
    const int refOut = ::open((tmp / "reference.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int signal = 0;
    ASSERT_EQ(waitFor(startPack(reference, env, inherit, refOut, refOut), signal), 0);
    ::close(refOut);
    const std::string refText = ixtest::readText(tmp / "reference.out");
    const size_t stale = static_cast<size_t>(
        std::count_if(members.begin(), members.end(), [&](const BoardMember& m) { return m.lastJoined < now - 86400; }));
    ASSERT_EQ(listingLines(refText).size(), stale);
    const Files after = ixtest::snapshotTree(reference + "/DATA");
    const std::vector<Membership> before = activeOf(made);

    struct Case {
        const char* name;
        bool in, out, err;   // closed
        bool fullOutput;     // standard output on /dev/full: a note goes to standard error
    };
    const Case cases[] = {
        {"stdin", true, false, false, false},
        {"stdout", false, true, false, false},
        {"stderr, with a note to write", false, false, true, true},
        {"all three", true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = tmp / "run";
        fs::remove_all(run);
        ixtest::copyTree(made, run);
        const std::string outPath = tmp / "run.out";
        int outFd = c.fullOutput ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                                 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(outFd, 0);
        const Child child = startPack(run, env, c.in ? closed : inherit, c.out ? closed : outFd,
                                      c.err ? closed : outFd);
        ::close(outFd);
        const int code = waitFor(child, signal);
        if (c.fullOutput) {
            // Nothing deleted, and the note went nowhere near the files.
            EXPECT_EQ(code, 1);
            EXPECT_TRUE(activeOf(run) == before);
            const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, run);
            EXPECT_EQ(check.exitCode, 0) << check.out;
            continue;
        }
        EXPECT_EQ(code, 0);
        if (!c.out) {
            const std::string text = ixtest::readText(outPath);
            const size_t scan = text.find("\n\n");
            ASSERT_NE(scan, std::string::npos);
            EXPECT_EQ(text.substr(scan), refText.substr(refText.find("\n\n")));
        }
        const Files left = ixtest::snapshotTree(run + "/DATA");
        ASSERT_EQ(left.size(), after.size());
        for (const auto& [name, bytes] : after) EXPECT_TRUE(left.at(name) == bytes) << name;
    }
}

// packnet waiting for a lock inside a deletion: the data file's header lock,
// taken after both index entries are gone and before the slot is released.
// The signal that comes meanwhile waits for the deletion: it is completed
// when the lock comes free, or rolled back when the lock never does, and the
// scan stops right after it.
TEST(PackStopsLocks, PacknetSignalDuringALockWaitStopsWhenThatDeletionIsDone) {
    ixcore::Isam ix;
    if (!ixcore::multiUser) GTEST_SKIP() << "packsolo takes no locks";
    const RealClockDates dates = realClockDates();
    const int32_t old = dates.old;
    const std::string& oldDate = dates.oldListed;

    struct Case {
        const char* name;
        bool released;
    };
    for (const Case& c : {Case{"lock released", true}, Case{"lock held", false}}) {
        SCOPED_TRACE(c.name);
        ixtest::TempDir dir;
        buildBoard(ix, dir.path, {{"Ann", "Lee"}, {"Bob", "Ray"}, {"Cy", "Fox"}},
                   {{1, 1, old}, {2, 1, old}, {3, 1, old}}, "Y");
        ASSERT_FALSE(HasFailure());
        const std::vector<Membership> before = activeOf(dir.path);
        ASSERT_EQ(before.size(), 3u);
        // MEMBER.DAT is file 11: its header's lock byte is 11 << 24.
        const int lockFd = ::open((dir / "DATA/DUMMYLOK.DAT").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lockFd, 0);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(11u << 24);
        fl.l_len = 1;
        ASSERT_EQ(::fcntl(lockFd, F_OFD_SETLK, &fl), 0);

        const std::string outPath = dir / "run.out";
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = ::open((dir / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto started = std::chrono::steady_clock::now();
        const Child child = startPack(dir.path, {"TZ=UTC"}, inherit, outFd, errFd);
        ::close(outFd);
        ::close(errFd);
        // Past the keys' removal, in the wait between two lock attempts: the
        // first deletion is listed and the run sleeps, its only sleep.
        auto waiting = [&] {
            return !listingLines(ixtest::readText(outPath)).empty() && ixtest::sleepingInLockWait(child.pid);
        };
        while (!waiting() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(waiting()) << "the run was never seen waiting for the lock\n" << ixtest::readText(outPath);
        ::kill(child.pid, SIGTERM);
        if (c.released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            struct flock un = fl;
            un.l_type = F_UNLCK;
            ASSERT_EQ(::fcntl(lockFd, F_OFD_SETLK, &un), 0);
        }
        int signal = 0;
        const int code = waitFor(child, signal);
        ::close(lockFd);
        EXPECT_EQ(code, 128 + SIGTERM);
        const std::string out = ixtest::readText(outPath);
        const size_t scan = out.find("\n\n");
        ASSERT_NE(scan, std::string::npos) << out;
        const std::string first = listingLine("Ann", "Lee", 1, oldDate);
        EXPECT_EQ(out.substr(scan + 2), c.released
                                            ? first + reportLine(1)
                                            : first + "  (kept: another user holds a lock on it; error 42)\n" +
                                                  reportLine(0));
        EXPECT_EQ(ixtest::readText(dir / "run.err"),
                  "packnet: stopped by SIGTERM after " + std::string(c.released ? "1" : "0") +
                      " deletion(s); the memberships after the last one listed were not examined.\n");
        // The signal leaves the lock's own wait as it is: the held lock is
        // given up on after its retries (error 42 above), the released one taken.

        const std::vector<Membership> after = activeOf(dir.path);
        const std::vector<Membership> expected(before.begin() + (c.released ? 1 : 0), before.end());
        EXPECT_TRUE(after == expected);
        const MemberIndexes indexes = readMemberIndexes(dir / "DATA");
        ASSERT_EQ(indexes.usernum.size(), expected.size());
        ASSERT_EQ(indexes.forum.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(indexes.usernum[i].pos, expected[i].pos);
            EXPECT_EQ(ixcore::get32le(indexes.usernum[i].key.data()), expected[i].user);
        }
        const ixtest::RunResult check = ixtest::runProgram(ixtest::toolPath("ixcheck"), {"."}, dir.path);
        EXPECT_EQ(check.exitCode, 0) << check.out;
    }
}

}  // namespace
