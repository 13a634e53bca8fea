// SPDX-License-Identifier: MIT
// Linux implementation of the DOS services: pread/pwrite at a remembered
// position (direct on network file systems), OFD locks for sharing modes and
// byte locks, and fdatasync and sync_file_range for the disk reset. The tests'
// fault injection is platform/test_hooks.h, called at the system calls.
#include "platform/dos.h"
#include "platform/block_cache.h"
#include "platform/one_byte_lock.h"
#include "platform/together.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ixcore {

DosCounters dosCounters;

namespace {

// Bytes a handle holds locked: DOS refuses to unlock a byte that the handle
// does not hold, Linux does not, so the layer remembers them.
constexpr int heldLockCapacity = 128;

struct HandleState {
    bool open = false;
    bool direct = false;        // O_DIRECT: transfers go through directBuffer
    bool readOnly = false;      // opened for reading: writes are refused, as on DOS
    bool written = false;       // written since the last disk reset
    bool started = false;       // its write-out started since its last write
    // Disk-reset facts, learnt once at open. rangeSafe: the file lies on a
    // file system whose fdatasync always ends with a device flush, and has no
    // holes or inline data, so an overwrite inside it changes no metadata.
    bool flushFs = false;       // fdatasync here ends with a flush of `device`
    bool rangeSafe = false;
    // True until this handle's own fdatasync succeeds after its size changed
    // (or since open, when the size as of the file's last sync is unknown);
    // sync_file_range writes no metadata, so such a handle needs fdatasync.
    bool sizeChanged = true;
    dev_t device = 0;
    uint64_t knownSize = 0;     // size at open, extended by this handle's writes
    uint32_t position = 0;
    uint16_t heldCount = 0;
    uint32_t held[heldLockCapacity] = {};
};

HandleState handles[dosMaxHandles];

HandleState* stateOf(int16_t handle) {
    if (handle < 0 || handle >= dosMaxHandles || !handles[handle].open) return nullptr;
    return &handles[handle];
}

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

// Every direct transfer goes through this buffer, aligned for any device or
// client that wants aligned memory for O_DIRECT. Offsets and lengths stay
// the caller's: widening a write to whole blocks would overwrite bytes
// another process changes under its own lock.
alignas(4096) uint8_t directBuffer[65536];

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
    handles[fd] = HandleState{};
    handles[fd].open = true;
    handles[fd].direct = direct;
    handles[fd].readOnly = !writable;
    if (writable) learnSyncFacts(fd, handles[fd], magic);
    return static_cast<int16_t>(fd);
}

// One transfer at an offset, through the aligned buffer when direct.
ssize_t readAt(int fd, void* buffer, uint16_t length, uint32_t position, bool direct) {
    ssize_t n;
    do {
        n = ::pread(fd, direct ? directBuffer : buffer, length, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (direct && n > 0) std::memcpy(buffer, directBuffer, static_cast<size_t>(n));
    return n;
}

ssize_t writeAt(int fd, const void* buffer, uint16_t length, uint32_t position, bool direct) {
    if (direct) std::memcpy(directBuffer, buffer, length);
    ssize_t n;
    do {
        n = ::pwrite(fd, direct ? directBuffer : buffer, length, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    return n;
}

int heldIndex(const HandleState& h, uint32_t offset) {
    for (int i = 0; i < h.heldCount; ++i)
        if (h.held[i] == offset) return i;
    return -1;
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

// The block cache of the single-user run (dosStartBlockCache). Its arena
// holds up to dosBlockCacheLimit and is touched only as blocks come into
// use, so a cache costs the memory of the blocks it took. Its owner sizes
// it: without a size, cacheBlockLimit blocks (1 MiB) serving only files
// that fit, since blocks of a larger file read at random leave again before
// they serve twice; the pack run, whose scan reads no record it keeps by
// date, sizes it after its board and lets it serve every file. A page per
// block keeps the cost of a block's copy low where blocks come and go.
constexpr uint32_t cacheBlockSize = 4096;
constexpr uint32_t cacheBlockLimit = 256;
constexpr size_t cacheArenaBytes = dosBlockCacheLimit;
constexpr uint32_t cacheSlotLimit = 8192;
alignas(4096) uint8_t cacheArena[cacheArenaBytes];
CacheBlock cacheSlots[cacheSlotLimit];
int32_t cacheBuckets[2 * cacheSlotLimit];

// Buckets for count blocks: a power of two, about two per block.
uint32_t bucketsFor(uint32_t count) {
    uint32_t n = 16;
    while (n < 2 * count) n *= 2;
    return n;
}

BlockCache blockCache;
bool blockCacheOn = false;
uint64_t cacheAdmitsUpTo = 0;   // largest file (at open) the cache serves

int64_t cacheSystemRead(int fd, uint8_t* buffer, uint32_t length, uint64_t offset) {
    ++dosCounters.reads;
    ++dosCounters.waits;
    const bool direct = handles[fd].direct;
    uint32_t done = 0;
    // A direct handle moves at most the aligned buffer per call.
    do {
        const uint32_t part = direct ? std::min<uint32_t>(length - done, sizeof directBuffer) : length - done;
        ssize_t n;
        do {
            n = ::pread(fd, direct ? directBuffer : buffer + done, part, static_cast<off_t>(offset + done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        if (direct) std::memcpy(buffer + done, directBuffer, static_cast<size_t>(n));
        done += static_cast<uint32_t>(n);
        if (static_cast<uint32_t>(n) < part) break;
    } while (direct && done < length);
    return done;
}

int64_t writeVectored(int fd, const BlockPiece* pieces, unsigned count, uint64_t offset) {
    uint64_t done = 0;
    for (unsigned i = 0; i < count;) {
        struct iovec vec[64];
        unsigned k = 0;
        uint64_t span = 0;
        for (; k < 64 && i + k < count; ++k) {
            vec[k] = {const_cast<uint8_t*>(pieces[i + k].bytes), pieces[i + k].length};
            span += pieces[i + k].length;
        }
        ssize_t n;
        do {
            n = ::pwritev(fd, vec, static_cast<int>(k), static_cast<off_t>(offset + done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
        noteWritten(handles[fd], offset + done, static_cast<uint64_t>(n));
        done += static_cast<uint64_t>(n);
        if (static_cast<uint64_t>(n) < span) break;
        i += k;
    }
    return static_cast<int64_t>(done);
}

// A direct handle writes through the aligned buffer, one pwrite per
// buffer's worth of pieces (the cache's runs fit one).
int64_t writeDirect(int fd, const BlockPiece* pieces, unsigned count, uint64_t offset) {
    uint64_t done = 0;
    for (unsigned i = 0; i < count;) {
        uint32_t filled = 0;
        for (; i < count && filled + pieces[i].length <= sizeof directBuffer; ++i) {
            std::memcpy(directBuffer + filled, pieces[i].bytes, pieces[i].length);
            filled += pieces[i].length;
        }
        if (filled == 0) return -1;   // a piece wider than the buffer: the cache makes none
        ssize_t n;
        do {
            n = ::pwrite(fd, directBuffer, filled, static_cast<off_t>(offset + done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
        noteWritten(handles[fd], offset + done, static_cast<uint64_t>(n));
        done += static_cast<uint64_t>(n);
        if (static_cast<uint32_t>(n) < filled) break;
    }
    return static_cast<int64_t>(done);
}

// One write of the pieces, back to back from offset: one call as far as the
// crash tests' kill and the counters go.
int64_t cacheSystemWrite(int fd, const BlockPiece* pieces, unsigned count, uint64_t offset) {
    uint64_t length = 0;
    for (unsigned i = 0; i < count; ++i) length += pieces[i].length;
    beforeSystemWrite(fd, offset, length);
    return handles[fd].direct ? writeDirect(fd, pieces, count, offset) : writeVectored(fd, pieces, count, offset);
}

constexpr BlockIo cacheSystemIo{cacheSystemRead, cacheSystemWrite};

bool cachedHandle(int16_t handle) { return blockCacheOn && cacheHolds(blockCache, handle); }

// A test knob: "COUNTxSIZE", a smaller cache that serves files of any size,
// so that a small board already evicts; "off", none (false). Anything else
// keeps the built-in shape.
bool readCacheShape(uint32_t& blockSize, uint32_t& blockCount) {
    const char* text = std::getenv(dosBlockCacheVariable);
    if (text == nullptr || text[0] == '\0') return true;
    if (std::strcmp(text, "off") == 0) return false;
    char* end = nullptr;
    const unsigned long count = std::strtoul(text, &end, 10);
    if (*end != 'x') return true;
    const unsigned long size = std::strtoul(end + 1, &end, 10);
    if (*end != '\0' || count < 2 || size < 16 || count * size > cacheArenaBytes || count > cacheSlotLimit)
        return true;
    blockSize = static_cast<uint32_t>(size);
    blockCount = static_cast<uint32_t>(count);
    cacheAdmitsUpTo = UINT64_MAX;
    return true;
}

// Whatever ends the process (a fatal stop, a stop before the sets are
// closed) leaves on disk every write the library made, as it would have
// without the cache; files being changed stay marked.
void flushCachedHandles() {
    for (int fd = 0; fd < dosMaxHandles; ++fd)
        if (handles[fd].open && cachedHandle(static_cast<int16_t>(fd))) cacheFlush(blockCache, cacheSystemIo, fd);
}

// The size the cache starts from is the file's on disk: nobody else changes it.
void attachToCache(int16_t handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return;   // left to the plain path
    if (static_cast<uint64_t>(st.st_size) > cacheAdmitsUpTo) return;
    cacheAttach(blockCache, handle, static_cast<uint64_t>(st.st_size));
}

// The writes of one change (dosBeginWriteGroup): each write is kept, in its
// own aligned copy, until something needs it made: a read or a write of
// bytes it covers, a write at offset 0 (a header, the ordering point of
// every file of the format), an unlock (each change is written before its
// lock goes), a write-out's start (when a local file is among them), a disk
// reset, a close, or the group's end. Then the kept writes are made in the order they came; where one of
// them goes to a network share (a direct handle, each write a round trip)
// they go out together and are waited for once. Writes kept together
// touch different bytes, so their order cannot change what the files hold
// once all are made.
constexpr unsigned groupCapacity = 8;
constexpr uint32_t groupSlotBytes = 65536;
alignas(4096) uint8_t groupArena[groupCapacity][groupSlotBytes];
struct KeptWrite {
    int16_t handle;
    uint32_t position;
    uint32_t length;
};
KeptWrite kept[groupCapacity];
unsigned keptCount = 0;
bool groupOn = false;
bool groupFailed = false;   // a kept write failed or fell short since the group began

bool overlapsKept(int16_t handle, uint32_t position, uint32_t length) {
    for (unsigned i = 0; i < keptCount; ++i) {
        const KeptWrite& k = kept[i];
        if (k.handle == handle && position < k.position + k.length && k.position < position + length) return true;
    }
    return false;
}

// Makes every kept write, in the order kept. Each write passes the tests'
// hooks in this thread first, in that order, so a kill or power cut armed
// for one of them still comes just before it with every earlier one made:
// while one is armed they go out one by one. False when one of them failed
// or fell short (the group then fails too).
bool issueKept() {
    const unsigned n = keptCount;
    if (n == 0) return true;
    keptCount = 0;
    GroupWrite writes[groupCapacity];
    bool shared = false;
    for (unsigned i = 0; i < n; ++i) {
        writes[i] = {kept[i].handle, groupArena[i], kept[i].length, kept[i].position, -1};
        shared = shared || handles[kept[i].handle].direct;
    }
    if (shared && n > 1 && !dosStopArmed()) {
        for (unsigned i = 0; i < n; ++i) dosBeforeFileWrite(writes[i].fd, writes[i].offset, writes[i].length);
        dosCounters.writes += n;
        ++dosCounters.waits;
        writeTogether(writes, n);
    } else {
        // A local file takes a write into its page cache at once: a thread
        // would cost more than it saves.
        for (unsigned i = 0; i < n; ++i) {
            beforeSystemWrite(writes[i].fd, writes[i].offset, writes[i].length);
            writeTogether(&writes[i], 1);
        }
    }
    bool all = true;
    for (unsigned i = 0; i < n; ++i) {
        if (writes[i].done > 0)
            noteWritten(handles[kept[i].handle], kept[i].position, static_cast<uint64_t>(writes[i].done));
        if (writes[i].done != static_cast<int64_t>(kept[i].length)) all = false;
    }
    if (!all) groupFailed = true;
    return all;
}

}  // namespace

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
    if (handle >= 0 && blockCacheOn && sharing != DosSharing::noLock) attachToCache(handle);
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
    if (groupOn) issueKept();
    const bool flushed = !cachedHandle(handle) || cacheDetach(blockCache, cacheSystemIo, handle);
    ++dosCounters.closes;
    ++dosCounters.waits;
    h->open = false;
    h->heldCount = 0;      // closing the description drops its locks
    return ::close(handle) == 0 && flushed ? 0 : -1;
}

int16_t dosSeek(int16_t handle, uint32_t position) {
    HandleState* h = stateOf(handle);
    if (h == nullptr || position > 0x7FFFFFFFu) return -1;
    // pread/pwrite take the offset themselves: a seek is bookkeeping only.
    ++dosCounters.seeks;
    h->position = position;
    return 0;
}

int32_t dosRead(int16_t handle, void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return -1;
    if (dosFaultNow(DosOp::read)) return 0;
    if (cachedHandle(handle)) {
        const int64_t got = cacheRead(blockCache, cacheSystemIo, handle, static_cast<uint8_t*>(buffer), length,
                                      h->position);
        if (got < 0) return -1;
        h->position += static_cast<uint32_t>(got);
        return static_cast<int32_t>(got);
    }
    if (groupOn && overlapsKept(handle, h->position, length) && !issueKept()) return -1;
    ++dosCounters.reads;
    ++dosCounters.waits;
    const ssize_t n = readAt(handle, buffer, length, h->position, h->direct);
    if (n < 0) return -1;
    h->position += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

int32_t dosReadPassing(int16_t handle, void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return -1;
    if (!cachedHandle(handle)) return dosRead(handle, buffer, length);
    if (dosFaultNow(DosOp::read)) return 0;
    // Once the cache's changes are in the file, its clean blocks equal the
    // file's bytes, and a block read later comes from the file as it is.
    if (!cacheFlush(blockCache, cacheSystemIo, handle)) return -1;
    ++dosCounters.reads;
    ++dosCounters.waits;
    const ssize_t n = readAt(handle, buffer, length, h->position, h->direct);
    if (n < 0) return -1;
    h->position += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

int32_t dosWrite(int16_t handle, const void* buffer, uint16_t length) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return -1;
    if (h->readOnly) {
        errno = EBADF;
        return -1;
    }
    if (dosFaultNow(DosOp::write)) return 0;
    if (cachedHandle(handle)) {
        const int64_t put = cacheWrite(blockCache, cacheSystemIo, handle, static_cast<const uint8_t*>(buffer), length,
                                       h->position);
        if (put < 0) return -1;
        h->position += static_cast<uint32_t>(put);
        return static_cast<int32_t>(put);
    }
    if (groupOn) {
        if (h->position != 0 && keptCount < groupCapacity && !overlapsKept(handle, h->position, length)) {
            std::memcpy(groupArena[keptCount], buffer, length);
            kept[keptCount++] = {handle, h->position, length};
            h->position += length;
            return length;
        }
        // An ordering point: what is kept goes first, then this write itself.
        if (!issueKept()) {
            errno = EIO;
            return -1;
        }
    }
    beforeSystemWrite(handle, h->position, length);
    const ssize_t n = writeAt(handle, buffer, length, h->position, h->direct);
    if (n < 0) return -1;
    noteWritten(*h, h->position, static_cast<uint64_t>(n));
    h->position += static_cast<uint32_t>(n);
    return static_cast<int32_t>(n);
}

void dosBeginWriteGroup() {
    groupOn = true;
    groupFailed = false;
}

bool dosEndWriteGroup() {
    issueKept();
    groupOn = false;
    return !groupFailed;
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

namespace {

DosSyncStep lastSteps[dosMaxSyncSteps];
unsigned lastStepCount = 0;

// Each call is counted and listed in the order given; the group is one wait:
// its calls are issued together (together.h), since nothing orders the
// syncs of different handles among themselves.
void syncGroup(const int* fds, unsigned count, SyncWay way, bool* ok) {
    if (count == 0) return;
    for (unsigned i = 0; i < count; ++i) {
        ++dosCounters.syncs;
        if (way == SyncWay::range) ++dosCounters.rangeSyncs;
        lastSteps[lastStepCount++] = {static_cast<int16_t>(fds[i]),
                                      way == SyncWay::range ? DosSyncKind::range : DosSyncKind::full};
    }
    ++dosCounters.waits;
    syncTogether(fds, count, way, ok);
    // What each sync made durable, told to the tests' power cut in this
    // thread, in the order given.
    for (unsigned i = 0; i < count; ++i) {
        if (!ok[i]) continue;
        if (way == SyncWay::range) dosAfterRangeWriteOut(fds[i]);
        else dosAfterDataSync(fds[i]);
    }
}

// Only an early start: the fdatasync or range write-out that follows writes
// and waits anyway.
void beginWriteOut(int fd) {
    ++dosCounters.syncs;
    ++dosCounters.rangeSyncs;
    handles[fd].started = true;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void startWriteOut(int fd) {
    lastSteps[lastStepCount++] = {static_cast<int16_t>(fd), DosSyncKind::start};
    beginWriteOut(fd);
}

}  // namespace

// Pages written out by sync_file_range sit in the device's volatile cache
// until some later flush of that device. So a range write-out is taken only
// where an fdatasync of a flushing file system on the same device follows it
// in this reset; every fdatasync is issued after every range write-out.
void dosDiskReset() {
    lastStepCount = 0;
    if (groupOn) issueKept();
    // Changed blocks still in the cache are written first, so that they too
    // are made durable (a failed write leaves them changed in memory).
    flushCachedHandles();
    int due[dosMaxHandles];
    bool full[dosMaxHandles];
    int dueCount = 0;
    for (int fd = 0; fd < dosMaxHandles; ++fd) {
        HandleState& h = handles[fd];
        if (!h.open || !h.written) continue;
        h.written = false;
        if (dosFaultNow(DosOp::sync)) continue;   // a failed sync: sizeChanged stays as it was
        full[dueCount] = !h.rangeSafe || h.sizeChanged;
        due[dueCount++] = fd;
    }
    if (dueCount == 0) return;

    // A device that gets no fdatasync otherwise gets one on its last
    // range-safe handle, which then carries the flush for the others.
    for (int i = dueCount - 1; i >= 0; --i) {
        if (full[i]) continue;
        const dev_t device = handles[due[i]].device;
        bool carried = false;
        for (int j = 0; j < dueCount && !carried; ++j)
            carried = full[j] && handles[due[j]].flushFs && handles[due[j]].device == device;
        if (!carried) full[i] = true;
    }

    // The write-outs of the fdatasync handles start first, so that their
    // pages and those of the range write-outs are in flight together rather
    // than one file after the other.
    bool anyRange = false;
    for (int i = 0; i < dueCount; ++i) anyRange = anyRange || !full[i];
    if (anyRange) {
        for (int i = 0; i < dueCount; ++i)
            if (full[i] && !handles[due[i]].started) startWriteOut(due[i]);
    }

    // Every range write-out at once, then every fdatasync at once: each
    // flush comes after all the pages it is to cover are on the device.
    int group[dosMaxHandles];
    int member[dosMaxHandles];   // which due handle each call of the group is for
    bool ok[dosMaxHandles];
    unsigned n = 0;
    for (int i = 0; i < dueCount; ++i)
        if (!full[i]) member[n] = i, group[n++] = due[i];
    syncGroup(group, n, SyncWay::range, ok);
    bool rangeDone[dosMaxHandles] = {};
    for (unsigned k = 0; k < n; ++k) {
        if (ok[k]) rangeDone[member[k]] = true;
        else full[member[k]] = true;   // fdatasync writes it out instead
    }

    n = 0;
    for (int i = 0; i < dueCount; ++i)
        if (full[i]) member[n] = i, group[n++] = due[i];
    syncGroup(group, n, SyncWay::data, ok);
    bool flushed[dosMaxHandles] = {};   // an fdatasync succeeded on a flushing handle of this one's device
    for (unsigned k = 0; k < n; ++k) {
        if (!ok[k]) continue;
        HandleState& h = handles[group[k]];
        h.sizeChanged = false;
        if (!h.flushFs) continue;
        for (int j = 0; j < dueCount; ++j)
            if (handles[due[j]].device == h.device) flushed[j] = true;
    }
    for (int i = 0; i < dueCount; ++i) handles[due[i]].started = false;
    // The flush meant to cover these pages failed: each gets its own attempt.
    n = 0;
    for (int i = 0; i < dueCount; ++i)
        if (rangeDone[i] && !flushed[i]) group[n++] = due[i];
    syncGroup(group, n, SyncWay::data, ok);
}

void dosStartBlockCache(uint64_t bytes) {
    if (blockCacheOn) return;
    uint32_t blockSize = cacheBlockSize;
    uint32_t blockCount = cacheBlockLimit;
    cacheAdmitsUpTo = size_t{cacheBlockSize} * cacheBlockLimit;
    if (bytes != 0) {
        const uint64_t blocks = std::clamp<uint64_t>(bytes / cacheBlockSize, 2, cacheArenaBytes / cacheBlockSize);
        blockCount = static_cast<uint32_t>(blocks);
        cacheAdmitsUpTo = UINT64_MAX;
    }
    if (!readCacheShape(blockSize, blockCount)) return;
    cacheStart(blockCache, blockSize, blockCount, cacheArena, cacheSlots, cacheBuckets, bucketsFor(blockCount));
    blockCacheOn = true;
    std::atexit(flushCachedHandles);
}

bool dosCachedHandle(int16_t handle) { return stateOf(handle) != nullptr && cachedHandle(handle); }

bool dosWriteCachedBlocks(int16_t handle) {
    return stateOf(handle) == nullptr || !cachedHandle(handle) || cacheFlush(blockCache, cacheSystemIo, handle);
}

void dosStartWriteOuts() {
    // Kept writes to a flushing file system are made first, so that their
    // pages are among those started; on a share nothing is started, and the
    // kept writes stay kept.
    bool keptFlushing = false;
    for (unsigned i = 0; i < keptCount; ++i) keptFlushing = keptFlushing || handles[kept[i].handle].flushFs;
    if (groupOn && keptFlushing) issueKept();
    for (int fd = 0; fd < dosMaxHandles; ++fd) {
        const HandleState& h = handles[fd];
        // Elsewhere each handle gets an fdatasync of its own, which writes it.
        if (h.open && h.written && !h.started && h.flushFs) beginWriteOut(fd);
    }
}

unsigned dosLastResetSteps(const DosSyncStep*& steps) {
    steps = lastSteps;
    return lastStepCount;
}

namespace {

DosLockResult byteLock(int16_t handle, uint32_t offset, short type) {
    struct flock fl = oneByteLock(type, static_cast<off_t>(offset));
    if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) return DosLockResult::done;
    if (errno == EAGAIN || errno == EACCES) return DosLockResult::refused;
    return DosLockResult::unsupported;
}

}  // namespace

DosLockResult dosLockByte(int16_t handle, uint32_t offset) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    if (dosFaultNow(DosOp::lock)) return DosLockResult::refused;
    ++dosCounters.locks;
    ++dosCounters.waits;
    // A byte this handle already holds is refused, as DOS refuses a second
    // lock of the same region; OFD locks alone would quietly accept it.
    if (heldIndex(*h, offset) >= 0) return DosLockResult::refused;
    if (h->heldCount >= heldLockCapacity) return DosLockResult::refused;
    const DosLockResult r = byteLock(handle, offset, F_WRLCK);
    if (r == DosLockResult::done) h->held[h->heldCount++] = offset;
    return r;
}

DosLockResult dosUnlockByte(int16_t handle, uint32_t offset) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    const int i = heldIndex(*h, offset);
    if (i < 0) return DosLockResult::refused;
    if (groupOn) issueKept();   // a change is written before its lock goes
    ++dosCounters.unlocks;
    ++dosCounters.waits;
    const DosLockResult r = byteLock(handle, offset, F_UNLCK);
    if (r == DosLockResult::done) h->held[i] = h->held[--h->heldCount];
    return r;
}

int dosHeldByteCount(int16_t handle) {
    const HandleState* h = stateOf(handle);
    return h == nullptr ? 0 : h->heldCount;
}

bool dosHoldsByte(int16_t handle, uint32_t offset) {
    const HandleState* h = stateOf(handle);
    return h != nullptr && heldIndex(*h, offset) >= 0;
}

namespace {

void forgetHeld(HandleState& h, uint32_t offset) {
    const int i = heldIndex(h, offset);
    if (i >= 0) h.held[i] = h.held[--h.heldCount];
}

// True when the handle holds a byte strictly between a and b that is not
// among the bytes being given back.
bool heldBetween(const HandleState& h, uint32_t a, uint32_t b, const uint32_t* giving, unsigned count) {
    for (int i = 0; i < h.heldCount; ++i) {
        const uint32_t o = h.held[i];
        if (o <= a || o >= b) continue;
        bool given = false;
        for (unsigned j = 0; j < count && !given; ++j) given = giving[j] == o;
        if (!given) return true;
    }
    return false;
}

}  // namespace

DosLockResult dosUnlockBytes(int16_t handle, const uint32_t* offsets, unsigned count) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    // The bytes held among those named, in address order.
    uint32_t bytes[heldLockCapacity];
    unsigned n = 0;
    for (unsigned i = 0; i < count && n < heldLockCapacity; ++i)
        if (heldIndex(*h, offsets[i]) >= 0 && std::find(bytes, bytes + n, offsets[i]) == bytes + n)
            bytes[n++] = offsets[i];
    std::sort(bytes, bytes + n);
    if (groupOn && n > 0) issueKept();   // a change is written before its locks go
    DosLockResult first = DosLockResult::done;
    for (unsigned start = 0; start < n;) {
        unsigned end = start;
        while (end + 1 < n && !heldBetween(*h, bytes[end], bytes[end + 1], bytes, n)) ++end;
        ++dosCounters.unlocks;
        ++dosCounters.waits;
        struct flock fl = byteRangeLock(F_UNLCK, static_cast<off_t>(bytes[start]),
                                        static_cast<off_t>(bytes[end]) - static_cast<off_t>(bytes[start]) + 1);
        if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) {
            for (unsigned i = start; i <= end; ++i) forgetHeld(*h, bytes[i]);
        } else {
            if (first == DosLockResult::done) first = errno == EAGAIN || errno == EACCES ? DosLockResult::refused
                                                                                           : DosLockResult::unsupported;
            for (unsigned i = start; i <= end; ++i) dosUnlockByte(handle, bytes[i]);
        }
        start = end + 1;
    }
    return first;
}

void dosSleepSeconds(unsigned seconds) {
    struct timespec ts{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool dosClockFitsBoardDates() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    return now >= INT32_MIN && now <= INT32_MAX;
}

int32_t dosTimeNow() {
    // The board keeps 32-bit times; the value wraps as the board's own clock would.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(::time(nullptr))));
}

bool dosLocalTime(int32_t seconds, DosTime& out) {
    const time_t t = seconds;
    struct tm tmv;
    if (::localtime_r(&t, &tmv) == nullptr) return false;
    out.year = tmv.tm_year;
    out.month = tmv.tm_mon + 1;
    out.day = tmv.tm_mday;
    out.hour = tmv.tm_hour;
    out.minute = tmv.tm_min;
    out.second = tmv.tm_sec;
    out.weekday = tmv.tm_wday;
    return true;
}

void resetDosCounters() { dosCounters = DosCounters{}; }

bool writeDosCounters(const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const DosCounters& c = dosCounters;
    const int n = std::fprintf(f,
                               "opens=%llu\ncloses=%llu\nreads=%llu\nwrites=%llu\nlocks=%llu\nunlocks=%llu\n"
                               "syncs=%llu\nseeks=%llu\nrange_syncs=%llu\nwaits=%llu\n",
                               static_cast<unsigned long long>(c.opens), static_cast<unsigned long long>(c.closes),
                               static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(c.writes),
                               static_cast<unsigned long long>(c.locks), static_cast<unsigned long long>(c.unlocks),
                               static_cast<unsigned long long>(c.syncs), static_cast<unsigned long long>(c.seeks),
                               static_cast<unsigned long long>(c.rangeSyncs),
                               static_cast<unsigned long long>(c.waits));
    const bool closed = std::fclose(f) == 0;
    return n > 0 && closed;
}

namespace {

// The report path is copied at start-up: the environment may change later,
// and the exit handler must not depend on it.
char reportPath[4096];

void writeReportAtExit() { writeDosCounters(reportPath); }

// Registered once, before main; a process without the variable pays one
// getenv at start-up and nothing after.
[[maybe_unused]] const bool reportRegistered = [] {
    const char* path = std::getenv(dosSyscallReportVariable);
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof reportPath) return false;
    std::strcpy(reportPath, path);
    return std::atexit(writeReportAtExit) == 0;
}();

}  // namespace

}  // namespace ixcore
