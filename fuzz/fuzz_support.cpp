// SPDX-License-Identifier: MIT
// The harnesses' common ground: the input container, the per-process board
// directory, the fatal-stop hook and the library reset after a caught stop.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_io.h"
#include "isam/isam.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixfuzz {

namespace {

// Each part travels as a tag byte, a 24-bit little-endian count of its encoded bytes, and then
// those bytes.
constexpr size_t recordHead = 4;
// A run op takes three bytes, so three equal bytes gain nothing and the shortest run encoded is
// four.
constexpr size_t minRun = 4;
// Set names are cut at 59 characters: room for "/DUMMYLOK" after the directory.
constexpr size_t maxWorkDirLength = 48;

// Indexed by part number. A null entry is a part that exists only in the input and has no file, so
// each user of the table tests for it.
const char* const fileNames[partCount] = {"MEMBER.DAT", "MEMBER.IDX", "USERS.DAT", "USERS.IDX", "FORUM.DAT", nullptr};

// Stays empty until workDir() has made the directory.
std::string theWorkDir;

// Runs at normal exit only: std::abort skips exit handlers, so the board files stay on disk after
// a finding.
void removeWorkDir() {
    if (theWorkDir.empty()) return;
    for (int p = 0; p < partCount; ++p)
        if (fileNames[p] != nullptr) ::unlink((theWorkDir + "/" + fileNames[p]).c_str());
    ::unlink((theWorkDir + "/DUMMYLOK.DAT").c_str());
    ::unlink((theWorkDir + "/VELMOR.CNF").c_str());
    ::rmdir(theWorkDir.c_str());
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on from what is done; a return of
    // 0 counts as failure, or it could spin forever.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// The exception unwinds through the library to the harness's catch and leaves the library's state
// as it was at the stop, which is why resetLibrary follows.
[[noreturn]] void throwStop(int number) { throw FatalStopped{number}; }

}  // namespace

const char* partFileName(Part part) { return part < partCount ? fileNames[part] : nullptr; }

// Any byte string decodes to some board. Lengths that run past the input are cut, unknown tags are
// skipped, and a repeated tag replaces the earlier part.
Board splitInput(const uint8_t* data, size_t size) {
    Board board;
    size_t at = 0;
    while (at + recordHead <= size) {
        const uint8_t tag = static_cast<uint8_t>(data[at] % 8);
        const size_t length = data[at + 1] | (data[at + 2] << 8) | (static_cast<size_t>(data[at + 3]) << 16);
        at += recordHead;
        // The loop condition keeps at within size, so the subtraction cannot wrap.
        const size_t end = length < size - at ? at + length : size;
        std::vector<uint8_t> out;
        while (at < end && out.size() < maxPartBytes) {
            const uint8_t op = data[at++];
            if (op < 0x80) {
                // An op below 0x80 copies op + 1 literal bytes: 0x02 copies three, or fewer where
                // the record ends or the part is full.
                const size_t n = std::min<size_t>({static_cast<size_t>(op) + 1, end - at, maxPartBytes - out.size()});
                out.insert(out.end(), data + at, data + at + n);
                at += n;
            } else {
                // A run needs its low count byte and its value; a record cut before both ends the
                // part here.
                if (end - at < 2) {
                    at = end;
                    break;
                }
                // The count less one has 15 bits, high bits first: 0x81 0x2C gives 0x12C + 1 = 301
                // copies.
                const size_t n = std::min<size_t>((static_cast<size_t>(op & 0x7F) << 8 | data[at]) + 1,
                                                  maxPartBytes - out.size());
                out.insert(out.end(), n, data[at + 1]);
                at += 2;
            }
        }
        // Decoding may stop early at maxPartBytes; the jump puts the next record head where the
        // length says.
        at = end;
        // A record of length 0 still marks its part present, giving an empty file rather than a
        // missing one.
        if (tag < partCount) {
            board.bytes[tag] = std::move(out);
            board.present[tag] = true;
        }
    }
    return board;
}

// The inverse of splitInput: a board whose parts are within maxPartBytes comes back unchanged.
std::vector<uint8_t> joinInput(const Board& board) {
    std::vector<uint8_t> out;
    for (int p = 0; p < partCount; ++p) {
        if (!board.present[p]) continue;
        const std::vector<uint8_t>& b = board.bytes[p];
        std::vector<uint8_t> code;
        size_t i = 0;
        // An index and not a pointer, since push_back may move the buffer.
        size_t literalAt = 0;   // the op byte of the literal being filled
        bool literalOpen = false;
        while (i < b.size()) {
            size_t run = 1;
            while (i + run < b.size() && run < 0x8000 && b[i + run] == b[i]) ++run;
            if (run >= minRun) {
                // A run of 301 stores 300 = 0x12C as 0x81 0x2C; the 0x8000 cap on a run keeps the
                // high part within seven bits.
                code.push_back(static_cast<uint8_t>(0x80 | ((run - 1) >> 8)));
                code.push_back(static_cast<uint8_t>(run - 1));
                code.push_back(b[i]);
                i += run;
                literalOpen = false;
                continue;
            }
            // 0x7F already stands for 128 bytes; one more would turn the op into a run.
            if (!literalOpen || code[literalAt] == 0x7F) {
                literalAt = code.size();
                code.push_back(0x00);
                code.push_back(b[i]);
                literalOpen = true;
            } else {
                ++code[literalAt];
                code.push_back(b[i]);
            }
            ++i;
        }
        // The head holds only 24 bits of length.
        if (code.size() > 0xFFFFFF) {
            std::fprintf(stderr, "a part of %zu encoded bytes does not fit the container\n", code.size());
            std::abort();
        }
        const uint8_t head[recordHead] = {static_cast<uint8_t>(p), static_cast<uint8_t>(code.size()),
                                          static_cast<uint8_t>(code.size() >> 8),
                                          static_cast<uint8_t>(code.size() >> 16)};
        out.insert(out.end(), head, head + recordHead);
        out.insert(out.end(), code.begin(), code.end());
    }
    return out;
}

const std::string& workDir() {
    if (!theWorkDir.empty()) return theWorkDir;
    std::string base = "/tmp";
    const char* tmp = std::getenv("TMPDIR");
    // The added name takes 14 characters, so a TMPDIR of up to 33 fits; a longer one falls back to
    // /tmp.
    if (tmp != nullptr && *tmp != '\0' && std::strlen(tmp) + 15 <= maxWorkDirLength) base = tmp;
    std::string pattern = base + "/ixfuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    theWorkDir = name.data();
    std::atexit(removeWorkDir);
    return theWorkDir;
}

void writeBoard(const Board& board, const std::string& dir) {
    for (int p = 0; p < partCount; ++p) {
        if (fileNames[p] == nullptr) continue;
        const std::string path = dir + "/" + fileNames[p];
        // The directory serves every input of the process, so a file left by the one before must
        // go when this board lacks it.
        if (board.present[p]) writeFile(path, board.bytes[p].data(), board.bytes[p].size());
        else ::unlink(path.c_str());
    }
}

void catchFatalStops() { ixcore::dosSetFatalStopHook(throwStop); }

void resetLibrary(ixcore::Isam& ix) {
    using namespace ixcore;
    // A stop in the middle of a deletion leaves packnet's lock mode on; the
    // next input must start as a new process would.
    abandonAllFiles(ix);
}

void tellStop(int number) {
    if (std::getenv("IXFUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "==ixfuzz== fatal stop %d\n", number);
}

// Only stdout is silenced; findings go to stderr and stay visible.
void quietStdout() {
    if (std::getenv("IXFUZZ_VERBOSE") != nullptr) return;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
}

// Made on the first call and kept for the process. That call uses the work directory's
// DUMMYLOK.DAT and removes it afterwards, so it belongs before a session opens that file.
const std::vector<uint8_t>& soundLockFile() {
    static std::vector<uint8_t> bytes;
    if (!bytes.empty()) return bytes;
    using namespace ixcore;
    // A library run of its own, closed again before the harness starts one.
    Isam ix;
    const std::string dir = workDir();
    const std::string path = dir + "/DUMMYLOK.DAT";
    ::unlink(path.c_str());
    BoardSets sets;
    std::snprintf(sets.dummylokName, setNameAreaSize, "%s/DUMMYLOK", dir.c_str());
    // The steps run left to right and stop at the first failure; the file is read back only after
    // the close has succeeded.
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0 ||
        createFileSet(ix, &sets.dummylokSet) != 0 || closeAllFiles(ix) != 0) {
        std::fprintf(stderr, "cannot make the lock file (isamError %d)\n", ix.isamError);
        std::abort();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    // A failed open also ends up here, as no bytes were read.
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot read the lock file back\n");
        std::abort();
    }
    return bytes;
}

}  // namespace ixfuzz
