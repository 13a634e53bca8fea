// SPDX-License-Identifier: MIT
// The name services of the DOS stand-in: links that never replace, syncs of a
// file and of its directory, and whether a name still leads to a handle's file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos.h"

namespace ixcore {

namespace {

constexpr unsigned hostPathSize = 512;

}  // namespace

int16_t dosLinkNew(const char* existing, const char* newName) {
    char from[hostPathSize];
    char to[hostPathSize];
    if (!dosPathToHost(existing, from, sizeof from) || !dosPathToHost(newName, to, sizeof to)) return dosFailed;
    if (::link(from, to) == 0) return 0;
    if (errno == EEXIST) return dosExists;
    // Also a missing directory; the caller has just made a file there.
    if (errno == ENOENT) return dosMissing;
    return dosFailed;
}

int16_t dosSyncHandle(int16_t handle) {
    if (handle < 0 || handle >= dosMaxHandles) return -1;
    ++dosCounters.syncs;
    ++dosCounters.waits;
    int r;
    do {
        r = ::fsync(handle);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
    dosAfterDataSync(handle);
    return 0;
}

int16_t dosSyncData(int16_t handle) {
    if (handle < 0 || handle >= dosMaxHandles || !dosWriteCachedBlocks(handle)) return -1;
    if (dosFaultNow(DosOp::sync)) return -1;
    ++dosCounters.syncs;
    ++dosCounters.waits;
    int r;
    do {
        r = ::fdatasync(handle);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return -1;
    dosAfterDataSync(handle);
    return 0;
}

int16_t dosSyncDirectoryOf(const char* path) {
    char host[hostPathSize];
    if (!dosPathToHost(path, host, sizeof host)) return -1;
    char* slash = std::strrchr(host, '/');
    if (slash == nullptr) {
        host[0] = '.';
        host[1] = '\0';
    } else if (slash == host) {
        host[1] = '\0';
    } else {
        *slash = '\0';
    }
    const int fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    ++dosCounters.syncs;
    ++dosCounters.waits;
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    // Some file systems refuse fsync on a directory and keep names durable
    // without it.
    const bool synced = r == 0 || errno == EINVAL;
    ::close(fd);
    return synced ? 0 : -1;
}

bool dosSameFile(int16_t handle, const char* path) {
    char host[hostPathSize];
    if (handle < 0 || !dosPathToHost(path, host, sizeof host)) return false;
    struct stat byHandle;
    struct stat byName;
    if (::fstat(handle, &byHandle) != 0 || ::stat(host, &byName) != 0) return false;
    return byHandle.st_dev == byName.st_dev && byHandle.st_ino == byName.st_ino;
}

}  // namespace ixcore
