// SPDX-License-Identifier: MIT
// Helpers the tests share: temporary directories, fixture copies, whole-file
// reads, writes and patches, and running a program as a child process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ixtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The directory of the board fixtures shipped with the tests.
std::string fixturesDir();
// Copies a fixture board (e.g. "board-small") into dir, files made writable.
void copyFixture(const std::string& name, const std::string& dir);
// Recursive copy of a directory tree.
void copyTree(const std::string& from, const std::string& to);

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string readText(const std::string& path);
// Writes bytes over the file's own from offset, in place, behind the
// library's back; a failure (fatal) when the file does not reach that far.
void patchFile(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes);
// Hands the file's bytes to change and writes back what it leaves; a failure
// (fatal) for an empty or missing file.
void changeFile(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& change);
bool fileExists(const std::string& path);

struct RunResult {
    int exitCode = -1;       // -1 when killed by a signal
    int signal = 0;
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs program with args in directory cwd; env entries ("TZ=UTC") are added
// to the environment. With a non-empty faketimeSpec the program runs under
// `faketime -f <time>`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env = {}, const std::string& faketimeSpec = "");

// Starts program with args in cwd, standard output and error to outPath,
// env entries added; the caller reaps it with waitExitCode.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& outPath, const std::vector<std::string>& env = {});

// Reaps pid: its exit code, 128 + the signal that ended it, or -1.
int waitExitCode(pid_t pid);

// Every regular file below dir, by its path relative to dir.
using FileTree = std::map<std::string, std::vector<uint8_t>>;
FileTree snapshotTree(const std::string& dir);

// libfaketime's environment for the clock text, as the faketime wrapper sets
// it (TZ=UTC, LD_PRELOAD, FAKETIME), so that a program started with it is our
// direct child and its signals are ours to see; empty without faketime.
std::vector<std::string> fakedClockEnvironment(const std::string& clockText);

// True once pid sleeps between the retries of a refused lock (the only sleep
// a pack run makes), read from /proc; false when that cannot be read.
bool sleepingInLockWait(pid_t pid);

// faketime and libfaketime name a semaphore and a shared memory object after
// the process and remove them at exit; a killed run leaves them, and a later
// process given the same number refuses to start (exit 1, no output). This
// removes, in dir (/dev/shm), those of processes no longer running, and
// returns how many; a running process keeps its own, so test programs
// started together are safe. Every test program calls it before its tests.
int removeStaleFaketimeObjects(const std::string& dir);

// Paths of the two programs and of the one built against the library under test.
std::string packnetPath();
std::string packsoloPath();
std::string packPath();
std::string toolPath(const std::string& name);

// Another program's side of the sharing contract, by hand: an OFD lock of the
// byte at 2^62 of the file open on fd, write (exclusive) or read (shared),
// one attempt. True when taken.
bool holdSharing(int fd, bool exclusive);

}  // namespace ixtest
