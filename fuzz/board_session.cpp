// SPDX-License-Identifier: MIT
// Opening and closing a fuzzed board the way the pack run does.
#include "fuzz/board_session.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "files/build.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "isam/isam.h"
#include "pack/board.h"
#include "platform/dos.h"

namespace ixfuzz {

namespace {

void writeLockFile(const std::string& dir) {
    const std::vector<uint8_t>& bytes = soundLockFile();
    const std::string path = dir + "/DUMMYLOK.DAT";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
}

}  // namespace

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "\n==ixfuzz== finding: %s\n", what);
    std::abort();
}

Session openSession(ixcore::Isam& ix, ixcore::BoardSets& sets, const Board& board, const std::string& dir) {
    using namespace ixcore;
    Session s;
    size_t total = 0;
    for (int p = 0; p < partCount; ++p) total += board.bytes[p].size();
    s.stepLimit = static_cast<uint32_t>(total / 5 + 16);

    // The lock file's bytes are made by the library itself, before this start.
    if constexpr (multiUser) writeLockFile(dir);
    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0)
        finding("the library does not start");
    if constexpr (multiUser) {
        std::snprintf(sets.dummylokName, setNameAreaSize, "%s/DUMMYLOK", dir.c_str());
        if (openFileSet(ix, &sets.dummylokSet) != 0 || sets.dummylokSet.assignedFileNo != 0)
            finding("the sound lock file does not open as file number 0");
    }
    std::snprintf(sets.memberName, setNameAreaSize, "%s/MEMBER", dir.c_str());
    std::snprintf(sets.usersName, setNameAreaSize, "%s/USERS", dir.c_str());
    s.memberOpen = openFileSet(ix, &sets.memberSet) == 0;
    s.usersOpen = openFileSet(ix, &sets.usersSet) == 0;
    return s;
}

void closeSession(ixcore::Isam& ix) {
    using namespace ixcore;
    std::vector<int16_t> handles;
    if (ix.fileTable != nullptr)
        for (int16_t i = 0; i < ix.fileCount; ++i)
            if (ix.fileTable[i].state == stateOpen && ix.fileTable[i].handle >= 0)
                handles.push_back(ix.fileTable[i].handle);
    closeAllFiles(ix);
    // A close that failed part-way keeps its handle; the product would exit
    // now, the harness goes on. Closed handles are refused by the DOS layer.
    for (int16_t h : handles) dosClose(h);
    resetLibrary(ix);
}

}  // namespace ixfuzz
