// SPDX-License-Identifier: MIT
// Killed pack runs for the crash tests.
#include "support/crash_runs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <semaphore.h>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "files/file_header.h"
#include "files/bytes.h"
#include "isam/intents.h"
#include "isam/isam.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "records/records.h"

namespace ixtest {

namespace fs = std::filesystem;

// Writes the tree's files over whatever dir already holds and deletes nothing, so a caller that
// needs an exact copy empties dir first, as killBeforeWrite does. The names carry subdirectories
// such as DATA/, hence the parent made for each file.
void restoreTree(const std::string& dir, const FileTree& files) {
    for (const auto& [name, bytes] : files) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        writeFile(dir + "/" + name, bytes);
    }
}

// libfaketime keeps a semaphore and a shared memory object named after the
// process and removes them at exit, which a killed process never reaches:
// they are removed here, before the process is reaped, so that no later
// process with the same number finds them.
int runToKill(const std::string& programPath, const std::string& dir, const std::vector<std::string>& env,
              std::string& out) {
    // Beside the run's directory and not in it, so that the captured output never becomes part of
    // the tree under test. The path resolves through dir, which must therefore exist.
    const std::string outPath = dir + "/../killed.out";
    const pid_t pid = spawnProgram(programPath, {"30"}, dir, outPath, env);
    siginfo_t info{};
    // WNOWAIT reports the end but leaves the child unreaped, which keeps its number taken until
    // the waitpid below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
    const std::string own = std::to_string(pid);
    ::sem_unlink(("/faketime_sem_" + own).c_str());
    ::shm_unlink(("/faketime_shm_" + own).c_str());
    ::waitpid(pid, nullptr, 0);
    out = readText(outPath);
    // The signal's number for a killed run, 0 for one that exited by itself, whatever its exit
    // code.
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

// Runs the program to its end and takes the count from the report it leaves. The checks are EXPECT
// and ADD_FAILURE because gtest's ASSERT needs a void function; after a failure the result may be
// 0.
uint64_t writesOfRun(const std::string& program, const std::string& dir, const std::vector<std::string>& env,
                     const std::string& report, std::string& out) {
    std::vector<std::string> withReport = env;
    withReport.push_back(std::string(ixcore::dosSyscallReportVariable) + "=" + report);
    const RunResult r = runProgram(program, {"30"}, dir, withReport);
    out = r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::istringstream in(readText(report));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("writes=", 0) == 0) return std::stoull(line.substr(7));
    ADD_FAILURE() << "no write count in " << report;
    return 0;
}

// The target directory is not among the options: makeCrashBoard appends it as the last argument.
std::vector<std::string> emptiedBoardOptions() {
    return {"--users", "4",        "--forums", "300", "--members", "1200", "--stale",
            "100",     "--inactive", "0",        "--seed", "9",   "--now",     std::to_string(crashNow)};
}

// A failed ASSERT only leaves this function, so the caller has to check for a fatal failure before
// using dir.
void makeCrashBoard(const char* fixture, const std::vector<std::string>& mkboard, const std::string& dir) {
    if (fixture != nullptr) {
        copyFixture(fixture, dir);
    } else {
        std::vector<std::string> args = mkboard;
        args.push_back(dir);
        const RunResult made = runProgram(toolPath("mkboard"), args, "");
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    }
    // Removing a name that is not there is no error, so a generated board passes through here too.
    for (const char* name : {"README.md", "expected-30.txt", "deleted-30.txt", "remaining-30.txt"})
        fs::remove(dir + "/" + name);
}

// The uninterrupted run that killed ones are measured against. Its report lies in tmp, outside
// dir, and so stays out of the snapshot.
void runComplete(const std::string& program, const FileTree& before, const std::string& tmp,
                 const std::vector<std::string>& env, CompleteRun& complete) {
    const std::string dir = tmp + "/complete";
    restoreTree(dir, before);
    complete.writes = writesOfRun(program, dir, env, tmp + "/writes.txt", complete.out);
    ASSERT_GT(complete.writes, 5u);
    complete.after = snapshotTree(dir);
    complete.remaining = memberships(dir);
}

void killBeforeWrite(const std::string& program, uint64_t n, const std::string& run, const FileTree& before,
                     const std::vector<std::string>& env, std::string& out) {
    // Files left by an earlier kill would survive restoreTree, so the directory goes first.
    fs::remove_all(run);
    restoreTree(run, before);
    std::vector<std::string> killEnv = env;
    killEnv.push_back(std::string(ixcore::dosKillAfterWritesVariable) + "=" + std::to_string(n));
    // A run that finishes before the kill yields 0 here and fails the test, so it cannot pass for
    // a crash.
    ASSERT_EQ(runToKill(program, run, killEnv, out), SIGKILL) << out;
}

// Only the first character counts: unset, empty or anything starting with 0 means no.
bool everyWrite() {
    const char* all = std::getenv("IXCORE_CRASH_EVERY_WRITE");
    return all != nullptr && *all != '\0' && *all != '0';
}

// Every write when sample is 0 or covers them all; otherwise a quarter of the sample at each end,
// where each write is taken, and the rest spread evenly between. With 100 writes and a sample of
// 20: 1 to 5, 96 to 100, and 6, 15, 24 up to 87.
std::vector<uint64_t> killPoints(uint64_t writes, unsigned sample) {
    std::vector<uint64_t> points;
    if (sample == 0 || writes <= sample || everyWrite()) {
        for (uint64_t n = 1; n <= writes; ++n) points.push_back(n);
        return points;
    }
    std::set<uint64_t> chosen;
    const uint64_t edge = sample / 4;
    for (uint64_t n = 1; n <= edge; ++n) chosen.insert(n);
    for (uint64_t n = writes - edge + 1; n <= writes; ++n) chosen.insert(n);
    const uint64_t middle = sample - 2 * edge;
    // Multiplying before dividing keeps the spread even. As writes exceeds sample here, the step
    // is at least 1 and no two points coincide.
    for (uint64_t i = 0; i < middle; ++i) chosen.insert(edge + 1 + i * (writes - 2 * edge) / middle);
    return std::vector<uint64_t>(chosen.begin(), chosen.end());
}

// Reads the raw file without the record layer, so it also works on what a killed run left. The key
// is the slot's file position; deleted slots are left out.
Memberships memberships(const std::string& dir) {
    const std::vector<uint8_t> bytes = readFile(dir + "/DATA/MEMBER.DAT");
    Memberships out;
    if (bytes.size() < ixcore::fileHeaderSize) return out;
    ixcore::FileHeader h;
    ixcore::decodeHeader(bytes.data(), h);
    // A length of 0 would also keep the loop below from ever advancing.
    if (h.recordLength < 5) return out;
    // logicalEnd is the last byte's position, widened before the 1 is added so that it cannot
    // wrap. The file's real size caps it, as the header may promise more than is there.
    const uint64_t end = std::min<uint64_t>(uint64_t{h.logicalEnd} + 1, bytes.size());
    for (uint64_t pos = ixcore::firstSlotOf(h.recordLength); pos + h.recordLength <= end; pos += h.recordLength)
        if (bytes[pos] != ixcore::deletedMark)
            out[static_cast<uint32_t>(pos)] = std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(pos),
                                                                  bytes.begin() + static_cast<ptrdiff_t>(pos + h.recordLength));
    return out;
}

// True when the header's update flag is set in a data or index file; names match in upper case
// only, and DATA/FORUM.DAT never counts.
bool marked(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
    return (ext == ".DAT" || ext == ".IDX") && name != "DATA/FORUM.DAT" &&
           bytes.size() > ixcore::headerAtUpdateFlag && bytes[ixcore::headerAtUpdateFlag] != 0;
}

// Only the two bytes from headerAtFileMode on may differ.
bool sameButOpenMode(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && (i < ixcore::headerAtFileMode || i > ixcore::headerAtFileMode + 1)) return false;
    return true;
}

// 0 when the member file set opens, its isamError when it does not, -1 when startIsam already
// failed. The set's name is relative, so the whole process changes directory for the attempt and
// back afterwards.
int16_t memberOpenError(const std::string& dir) {
    using namespace ixcore;
    const fs::path was = fs::current_path();
    fs::current_path(dir);
    int16_t error = -1;
    Isam ix;
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) == 0) {
        BoardSets sets;
        std::snprintf(sets.memberName, sizeof sets.memberName, "DATA\\MEMBER");
        error = openFileSet(ix, &sets.memberSet) == 0 ? 0 : ix.isamError;
        closeAllFiles(ix);
    }
    fs::current_path(was);
    return error;
}

// A multiset, so that equal lines are counted and their order does not matter. A name line
// directly followed by a "(kept: " line is no deletion.
std::multiset<std::string> listedDeletions(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::multiset<std::string> listed;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("\033[1;33mUser Name: ", 0) != 0) continue;
        if (i + 1 < lines.size() && lines[i + 1].rfind("  (kept: ", 0) == 0) continue;
        listed.insert(lines[i]);
    }
    return listed;
}

// Recomputes the slot's 32-bit FNV-1a hash over all but its last four bytes and stores it there,
// so that a slot changed by a test carries a matching hash again.
void resignIntentSlot(uint8_t (&slot)[128]) {
    static_assert(sizeof slot == ixcore::intentSlotSize);
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < ixcore::intentSlotSize - 4; ++i) {
        h ^= slot[i];
        h *= 16777619u;
    }
    ixcore::put32le(slot + ixcore::intentSlotSize - 4, h);
}

// The numbers of the slots that decodeIntent accepts. A missing journal counts as empty, and a
// partial slot at the end is ignored: 300 bytes hold slots 0 and 1.
std::vector<unsigned> intentsIn(const std::string& journal) {
    std::vector<unsigned> slots;
    const std::vector<uint8_t> bytes = ixtest::fileExists(journal) ? ixtest::readFile(journal) : std::vector<uint8_t>{};
    for (unsigned s = 0; (s + 1) * ixcore::intentSlotSize <= bytes.size(); ++s) {
        uint8_t slot[ixcore::intentSlotSize];
        std::memcpy(slot, bytes.data() + s * ixcore::intentSlotSize, sizeof slot);
        ixcore::Intent intent;
        if (ixcore::decodeIntent(slot, intent)) slots.push_back(s);
    }
    return slots;
}

}  // namespace ixtest
