// SPDX-License-Identifier: MIT
// The handles of the DOS stand-in: open, create, close and the handle table,
// and the transfers, each a pread/pwrite at the offset the call carries
// (direct on network file systems). The sharing modes are OFD locks of the
// file's share byte.
#include "platform/dos.h"
#include "platform/dos_state.h"
#include "platform/one_byte_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ixcore {

namespace dos_detail {

namespace {

// File systems whose fdatasync always ends with a flush of the device cache,
// so that a flush issued there covers pages already written to the device.
constexpr uint64_t ext234Magic = 0xEF53;
constexpr uint64_t xfsMagic = 0x58465342;

// File systems whose clients cache file data apart from the server's copy:
// NFS, SMB/CIFS (three magics), FUSE, Ceph, AFS (two), 9P, GFS2, OCFS2.
constexpr uint64_t networkMagics[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x65735546, 0x00C36400,
                                      0x5346414F, 0x6B414653, 0x01021997, 0x01161970, 0x7461636F};

bool networkFileSystem(uint64_t magic) {
    for (const uint64_t m : networkMagics)
        if (m == magic) return true;
    return false;
}

// The file system under a path, 0 when statfs cannot tell.
uint64_t fileSystemOf(const char* hostPath) {
    struct statfs sf;
    if (::statfs(hostPath, &sf) != 0) return 0;
    return static_cast<uint64_t>(sf.f_type);
}

// Learns once, at open, what the disk reset needs to know of a writable handle.
void learnSyncFacts(int fd, HandleState& h, uint64_t magic) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;   // stays fdatasync-only
    h.knownSize = static_cast<uint64_t>(st.st_size);
    h.device = st.st_dev;
    h.flushFs = magic == ext234Magic || magic == xfsMagic;
    if (!h.flushFs) return;
    // Fewer blocks than bytes means holes or data kept inside the inode; a
    // hole before the end shows the same. Writing there changes metadata.
    // (An empty file has neither; SEEK_HOLE refuses an offset at the end.)
    if (h.knownSize == 0) {
        h.rangeSafe = true;
        return;
    }
    const bool allocated = static_cast<uint64_t>(st.st_blocks) * 512u >= h.knownSize;
    const off_t firstHole = ::lseek(fd, 0, SEEK_HOLE);
    h.rangeSafe = allocated && firstHole >= 0 && static_cast<uint64_t>(firstHole) >= h.knownSize;
}

// The sharing lock of an open: one attempt, never waited for.
bool takeShareLock(int fd, short type) {
    struct flock fl = oneByteLock(type, static_cast<off_t>(dosShareLockOffset));
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Takes a fresh descriptor under the layer: its sharing lock (none for
// noLock), its state slot and its disk-reset facts. Any failure closes it.
int16_t adopt(int fd, bool writable, DosSharing sharing, bool direct, uint64_t magic) {
    if (fd < 0) return dosFailed;
    if (fd >= dosMaxHandles) {
        ::close(fd);
        return dosFailed;
    }
    if (sharing != DosSharing::noLock) {
        const bool reads = sharing == DosSharing::denyNone || sharing == DosSharing::denyWrite;
        if (!takeShareLock(fd, reads ? F_RDLCK : F_WRLCK)) {
            ::close(fd);
            return dosFailed;
        }
    }
    dosProcess.handles[fd] = HandleState{};
    dosProcess.handles[fd].open = true;
    dosProcess.handles[fd].direct = direct;
    dosProcess.handles[fd].readOnly = !writable;
    if (writable) learnSyncFacts(fd, dosProcess.handles[fd], magic);
    return static_cast<int16_t>(fd);
}

}  // namespace

// One transfer at an offset, through the aligned buffer when direct.
ssize_t readAt(int fd, void* buffer, uint16_t length, uint32_t position, bool direct) {
    ssize_t n;
    do {
        n = ::pread(fd, direct ? dosProcess.directBuffer : buffer, length, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (direct && n > 0) std::memcpy(buffer, dosProcess.directBuffer, static_cast<size_t>(n));
    return n;
}

ssize_t writeAt(int fd, const void* buffer, uint16_t length, uint32_t position, bool direct) {
    if (direct) std::memcpy(dosProcess.directBuffer, buffer, length);
    ssize_t n;
    do {
        n = ::pwrite(fd, direct ? dosProcess.directBuffer : buffer, length, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Every write that reaches the system passes here first: the tests' kill and
// power cut come just before it, and it is counted.
void beforeSystemWrite(int fd, uint64_t offset, uint64_t length) {
    dosBeforeFileWrite(fd, offset, length);
    ++dosCounters.writes;
    ++dosCounters.waits;
}

// What the disk reset must know of n bytes written at position.
void noteWritten(HandleState& h, uint64_t position, uint64_t n) {
    h.written = true;
    h.started = false;
    if (n == 0) return;
    // A write that starts past the end leaves a hole: later writes into it
    // allocate blocks, so this handle keeps fdatasync from now on.
    if (position > h.knownSize) h.rangeSafe = false;
    if (position + n > h.knownSize) {
        h.knownSize = position + n;
        h.sizeChanged = true;
    }
}

}  // namespace dos_detail

using namespace dos_detail;

bool dosPathToHost(const char* path, char* out, unsigned outSize) {
    unsigned i = 0;
    for (; path[i] != '\0'; ++i) {
        if (i + 1 >= outSize) return false;
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    if (outSize == 0) return false;
    out[i] = '\0';
    return true;
}

int16_t dosOpen(const char* path, DosAccess access, DosSharing sharing) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return dosFailed;
    if (dosFaultNow(DosOp::open)) return dosFailed;
    ++dosCounters.opens;
    ++dosCounters.waits;
    // A client of a network file system learns O_DIRECT at open, and some
    // caches below the kernel decide by it, so it is given there and not later.
    const bool writable = access == DosAccess::readWrite;
    const uint64_t magic = sharing != DosSharing::noLock || writable ? fileSystemOf(host) : 0;
    const bool direct = sharing != DosSharing::noLock && networkFileSystem(magic);
    // A write lock needs a descriptor open for writing, so a read-only open
    // that denies others' writes on a write lock gets one; the layer still
    // refuses its writes.
    const bool writeLocked = sharing == DosSharing::denyReadWrite || sharing == DosSharing::compatibility;
    // O_NONBLOCK: a FIFO put in a file's place must not hold the open (a
    // read-only open of one waits for a writer for ever); what is not a
    // regular file is no file of a board and is refused.
    const int flags = (writable || writeLocked ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | (direct ? O_DIRECT : 0);
    int fd = ::open(host, flags);
    if (fd >= 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            fd = -1;
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    const int16_t handle = adopt(fd, writable, sharing, direct, magic);
    if (handle >= 0 && dosProcess.cache.on && sharing != DosSharing::noLock) attachToCache(handle);
    return handle;
}

int16_t dosCreateNew(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return dosFailed;
    if (dosFaultNow(DosOp::open)) return dosFailed;
    ++dosCounters.opens;
    ++dosCounters.waits;
    // The directory's file system: the file is not there yet.
    char dir[512];
    std::strcpy(dir, host);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) std::strcpy(dir, ".");
    else if (slash == dir) dir[1] = '\0';
    else *slash = '\0';
    const uint64_t magic = fileSystemOf(dir);
    const bool direct = networkFileSystem(magic);
    const int fd = ::open(host, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0) return errno == EEXIST ? dosExists : dosFailed;
    return adopt(fd, true, DosSharing::compatibility, direct, magic);
}

namespace {

// The file system of the directory holding host (the name may be a link or
// missing; only where it lies is asked).
uint64_t directoryFileSystemOf(const char* host) {
    char dir[512];
    std::snprintf(dir, sizeof dir, "%s", host);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) std::strcpy(dir, ".");
    else if (slash == dir) dir[1] = '\0';
    else *slash = '\0';
    return fileSystemOf(dir);
}

// What fd names, refused unless a regular file with one name; the
// descriptor is closed when refused.
DosOwnOpen keepOwnFile(int fd, bool direct, uint64_t magic, DosSharing sharing) {
    DosOwnOpen r;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
    }
    // A brick of a GlusterFS volume keeps a second name of each of its
    // files under .glusterfs, named by the file's gfid: that name is the
    // volume's own, not a link into another file.
    const bool brickName = S_ISREG(st.st_mode) && st.st_nlink == 2 && ::fgetxattr(fd, "trusted.gfid", nullptr, 0) == 16;
    if (!S_ISREG(st.st_mode) || (st.st_nlink != 1 && !brickName)) {
        r.error = EPERM;
        r.links = static_cast<unsigned long>(st.st_nlink);
        r.refusal = S_ISREG(st.st_mode)  ? "a file with more than one name (a hard link)"
                    : S_ISDIR(st.st_mode)  ? "a directory"
                    : S_ISFIFO(st.st_mode) ? "a FIFO"
                    : S_ISSOCK(st.st_mode) ? "a socket"
                    : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : "not a regular file";
        ::close(fd);
        return r;
    }
    // A regular file: its reads and writes wait as any file's do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
    }
    r.handle = adopt(fd, true, sharing, direct, magic);
    if (r.handle < 0) r.error = EAGAIN;   // adopt closed it: another open holds the sharing lock
    return r;
}

DosOwnOpen openOwn(const char* path, bool create) {
    DosOwnOpen r;
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) {
        r.error = ENAMETOOLONG;
        return r;
    }
    if (dosFaultNow(DosOp::open)) {
        r.error = EIO;
        return r;
    }
    ++dosCounters.opens;
    ++dosCounters.waits;
    const uint64_t magic = directoryFileSystemOf(host);
    const bool direct = networkFileSystem(magic);
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (direct ? O_DIRECT : 0) |
                      (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(host, flags, 0666);
    if (fd < 0) {
        r.error = errno;
        if (errno == ELOOP) r.refusal = "a symbolic link";
        if (errno == EISDIR) r.refusal = "a directory";
        return r;
    }
    return keepOwnFile(fd, direct, magic, create ? DosSharing::compatibility : DosSharing::denyNone);
}

}  // namespace

DosOwnOpen dosOpenOwnFile(const char* path) { return openOwn(path, false); }

DosOwnOpen dosCreateOwnFile(const char* path) { return openOwn(path, true); }

bool dosDirectHandle(int16_t handle) {
    const HandleState* h = stateOf(handle);
    return h != nullptr && h->direct;
}

int16_t dosClose(int16_t handle) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return -1;
    // What the cache still holds of the file goes to it first; a failed
    // write fails the close (the file stays marked, as after a stop).
    if (dosProcess.group.on) issueKept();
    const bool flushed = !cachedHandle(handle) || cacheDetachHandle(handle);
    ++dosCounters.closes;
    ++dosCounters.waits;
    h->open = false;
    h->heldCount = 0;      // closing the description drops its locks
    return ::close(handle) == 0 && flushed ? 0 : -1;
}

bool dosPositionable(int16_t handle, uint32_t position) {
    return stateOf(handle) != nullptr && position <= dosMaxPosition;
}

namespace {

// A read of length bytes at position of an open handle: from the cache when
// it serves the handle, else one pread, after the kept writes it covers.
int32_t readOpen(int16_t handle, HandleState& h, void* buffer, uint16_t length, uint32_t position) {
    if (dosFaultNow(DosOp::read)) return 0;
    if (cachedHandle(handle)) {
        const int64_t got = cacheReadAt(handle, static_cast<uint8_t*>(buffer), length, position);
        return got < 0 ? -1 : static_cast<int32_t>(got);
    }
    if (dosProcess.group.on && overlapsKept(handle, position, length) && !issueKept()) return -1;
    ++dosCounters.reads;
    ++dosCounters.waits;
    const ssize_t n = readAt(handle, buffer, length, position, h.direct);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

// A write of length bytes at position of an open handle: into the cache, or
// kept by the write group, or one pwrite.
int32_t writeOpen(int16_t handle, HandleState& h, const void* buffer, uint16_t length, uint32_t position) {
    if (h.readOnly) {
        errno = EBADF;
        return -1;
    }
    if (dosFaultNow(DosOp::write)) return 0;
    if (cachedHandle(handle)) {
        const int64_t put = cacheWriteAt(handle, static_cast<const uint8_t*>(buffer), length, position);
        return put < 0 ? -1 : static_cast<int32_t>(put);
    }
    if (dosProcess.group.on) {
        if (keepWrite(handle, buffer, position, length)) return length;
        // An ordering point: what is kept goes first, then this write itself.
        if (!issueKept()) {
            errno = EIO;
            return -1;
        }
    }
    beforeSystemWrite(handle, position, length);
    const ssize_t n = writeAt(handle, buffer, length, position, h.direct);
    if (n < 0) return -1;
    noteWritten(h, position, static_cast<uint64_t>(n));
    return static_cast<int32_t>(n);
}

}  // namespace

int32_t dosReadAt(int16_t handle, uint32_t position, void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr || position > dosMaxPosition) return -1;
    return readOpen(handle, *h, buffer, length, position);
}

int32_t dosWriteAt(int16_t handle, uint32_t position, const void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr || position > dosMaxPosition) return -1;
    return writeOpen(handle, *h, buffer, length, position);
}

int32_t dosReadPassingAt(int16_t handle, uint32_t position, void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr || position > dosMaxPosition) return -1;
    if (!cachedHandle(handle)) return readOpen(handle, *h, buffer, length, position);
    if (dosFaultNow(DosOp::read)) return 0;
    // Once the cache's changes are in the file, its clean blocks equal the
    // file's bytes, and a block read later comes from the file as it is.
    if (!cacheFlushHandle(handle)) return -1;
    ++dosCounters.reads;
    ++dosCounters.waits;
    const ssize_t n = readAt(handle, buffer, length, position, h->direct);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int16_t dosRemove(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return -1;
    return ::unlink(host) == 0 ? 0 : -1;
}

bool dosExistsPath(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return false;
    struct stat st;
    return ::stat(host, &st) == 0;
}

}  // namespace ixcore
