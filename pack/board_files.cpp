// SPDX-License-Identifier: MIT
// VELMOR.CNF's data directory and the causes of refused opens, for the
// pack programs and the tools alike.
#include "pack/board_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/board.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore {

// Puts two kinds of refusal into words: a configuration buffer that yields no usable data
// directory, and a board file that would not open. The first judges bytes already read and hands
// the directory back through dataDir. The second turns the DOS path into a host path and probes
// the file afresh, so it tells the file's present state. In both, an empty string means nothing
// wrong was found.
std::string boardConfigRefusal(const uint8_t* config, size_t length, unsigned maxDirectory, std::string& dataDir) {
    dataDir.clear();
    if (length < boardConfigLength)
        return "VELMOR.CNF is too short: " + std::to_string(length) + " bytes read, " +
               std::to_string(boardConfigLength) + " needed.\n";
    const uint8_t* text = config + configDataDirOffset;
    const void* nul = std::memchr(text, 0, dataDirAreaSize);
    if (nul == nullptr)
        return "VELMOR.CNF holds no data directory: no NUL within the " + std::to_string(dataDirAreaSize) +
               " bytes at offset " + std::to_string(configDataDirOffset) + ".\n";
    dataDir.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(static_cast<const uint8_t*>(nul) - text));
    while (!dataDir.empty() && dataDir.back() == ' ') dataDir.pop_back();
    // An empty directory would put every path in the root ("\\MEMBER").
    if (dataDir.empty())
        return "VELMOR.CNF holds no data directory: the text at offset " + std::to_string(configDataDirOffset) +
               " is empty.\n";
    // Trailing spaces no longer count here: with a limit of 50, 50 characters pass and 51 are
    // refused. dataDir keeps the overlong text, so only the returned string tells success.
    if (dataDir.size() > maxDirectory)
        return "Data directory too long (more than " + std::to_string(maxDirectory) + " characters): " + dataDir +
               "\n";
    return "";
}

namespace {

std::string fileCause(const std::string& host) {
    struct stat st;
    // lstat sees the link itself and stat its target; without this test a dangling link would read
    // as a plain missing file.
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(host.c_str(), &st) != 0)
        return "a link to nothing";
    if (::stat(host.c_str(), &st) != 0) return dosErrorText(errno);
    if (!S_ISREG(st.st_mode))
        return std::string("not a regular file (") + dosFileKindWords(dosPathKind(host.c_str())) + ")";
    // O_NONBLOCK: a file replaced by a FIFO meanwhile must not block.
    int fd = ::open(host.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        // Kept because the second open and the close may overwrite errno, and the refused write
        // access is the cause to report.
        const int error = errno;
        fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return dosErrorText(error);
        ::close(fd);
        return std::string(dosErrorText(error)) + " (it opens for reading only)";
    }
    if (fd < 0) return dosErrorText(errno);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(dosShareLockOffset);
    fl.l_len = 1;
    // The query takes no lock; it sets l_type to F_UNLCK when nothing conflicts. A failed query
    // counts as not held.
    const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held ? "held by another program" : "";
}

}  // namespace

std::string openRefusalCause(const char* dosPath) {
    char host[512];
    if (!dosPathToHost(dosPath, host, sizeof host)) return std::string(dosPath) + ": the path is too long";
    const std::string cause = fileCause(host);
    return cause.empty() ? "" : std::string(host) + ": " + cause;
}

std::string creationRefusalCause(const char* dosPath) {
    char host[512];
    if (!dosPathToHost(dosPath, host, sizeof host)) return std::string(dosPath) + ": the path is too long";
    // Something at the name (a link to nothing, say) is a cause of its own.
    struct stat st;
    if (::lstat(host, &st) == 0) return "";
    std::string dir = host;
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // The directory's own refusal (read-only file system, no write
    // permission) is the cause; the missing file is only its result.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return std::string(host) + ": cannot be made: " + dir + ": " + dosErrorText(errno);
    return std::string(host) + ": cannot be made";
}

}  // namespace ixcore
