// SPDX-License-Identifier: MIT
// Killed pack runs for the crash tests.
#include "support/crash_runs.h"

#include <algorithm>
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
#include "isam/intents.h"
#include "platform/dos.h"
#include "records/records.h"

namespace ixtest {

namespace fs = std::filesystem;

// Nothing is removed first: a file below dir that the tree does not name stays there, so an exact
// copy needs an empty dir.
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
    // The output goes beside dir, not into it, so that it does not turn up among the files the run
    // leaves.
    const std::string outPath = dir + "/../killed.out";
    const pid_t pid = spawnProgram(programPath, {"30"}, dir, outPath, env);
    siginfo_t info{};
    // WNOWAIT reports the end but leaves the process waitable, which keeps its number taken until
    // the waitpid below. On failure out is left as it was.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
    const std::string own = std::to_string(pid);
    ::sem_unlink(("/faketime_sem_" + own).c_str());
    ::shm_unlink(("/faketime_shm_" + own).c_str());
    ::waitpid(pid, nullptr, 0);
    out = readText(outPath);
    // si_status is a signal number only for these two codes; otherwise it is the exit status.
    // Without the test an exit with status 9 would pass for SIGKILL.
    return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
}

uint64_t writesOfRun(const std::string& program, const std::string& dir, const std::vector<std::string>& env,
                     const std::string& report, std::string& out) {
    // The caller's environment is extended by the variable that names the report file; the count
    // is read from that file, not from the program's output.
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

bool everyWrite() {
    const char* all = std::getenv("IXCORE_CRASH_EVERY_WRITE");
    // Unset, empty, or any value starting with 0 leaves it off.
    return all != nullptr && *all != '\0' && *all != '0';
}

std::vector<uint64_t> killPoints(uint64_t writes, unsigned sample) {
    std::vector<uint64_t> points;
    // A sample of 0 asks for every write, as does a run no longer than the sample.
    if (sample == 0 || writes <= sample || everyWrite()) {
        for (uint64_t n = 1; n <= writes; ++n) points.push_back(n);
        return points;
    }
    std::set<uint64_t> chosen;
    // A quarter of the sample goes to each end, the rest is spread evenly between. With 100 writes
    // and a sample of 20: 1 to 5, 96 to 100, and 6, 15, 24 up to 87 in steps of 90 / 10. The early
    // return leaves more writes between the ends than middle points, so no two coincide.
    const uint64_t edge = sample / 4;
    for (uint64_t n = 1; n <= edge; ++n) chosen.insert(n);
    for (uint64_t n = writes - edge + 1; n <= writes; ++n) chosen.insert(n);
    const uint64_t middle = sample - 2 * edge;
    for (uint64_t i = 0; i < middle; ++i) chosen.insert(edge + 1 + i * (writes - 2 * edge) / middle);
    return std::vector<uint64_t>(chosen.begin(), chosen.end());
}

Memberships memberships(const std::string& dir) {
    const std::vector<uint8_t> bytes = readFile(dir + "/DATA/MEMBER.DAT");
    Memberships out;
    if (bytes.size() < ixcore::fileHeaderSize) return out;
    ixcore::FileHeader h;
    ixcore::decodeHeader(bytes.data(), h);
    // A record length of 0 would keep the loop below from ever advancing.
    if (h.recordLength < 5) return out;
    // logicalEnd is the offset of the last byte, hence the + 1, made in 64 bits so that 0xFFFFFFFF
    // does not wrap. The file size bounds it too, as a header may claim more than is on disk.
    const uint64_t end = std::min<uint64_t>(uint64_t{h.logicalEnd} + 1, bytes.size());
    for (uint64_t pos = ixcore::firstSlotOf(h.recordLength); pos + h.recordLength <= end; pos += h.recordLength)
        if (bytes[pos] != ixcore::deletedMark)
            out[static_cast<uint32_t>(pos)] = std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(pos),
                                                                  bytes.begin() + static_cast<ptrdiff_t>(pos + h.recordLength));
    return out;
}

// A multiset, because two deletions can print the same line and both must count.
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

std::vector<unsigned> intentsIn(const std::string& journal) {
    std::vector<unsigned> slots;
    const std::vector<uint8_t> bytes = ixtest::fileExists(journal) ? ixtest::readFile(journal) : std::vector<uint8_t>{};
    // Bytes after the last whole slot are ignored; the numbers returned are slot indexes, not file
    // offsets.
    for (unsigned s = 0; (s + 1) * ixcore::intentSlotSize <= bytes.size(); ++s) {
        uint8_t slot[ixcore::intentSlotSize];
        std::memcpy(slot, bytes.data() + s * ixcore::intentSlotSize, sizeof slot);
        ixcore::Intent intent;
        if (ixcore::decodeIntent(slot, intent)) slots.push_back(s);
    }
    return slots;
}

}  // namespace ixtest
