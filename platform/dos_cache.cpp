// SPDX-License-Identifier: MIT
// packsolo's block cache as the handles see it: its one instance in the
// process state, its system calls (counted, and watched by the tests' hooks),
// and which handles it serves.
#include "platform/dos.h"
#include "platform/dos_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ixcore {

namespace dos_detail {

namespace {

constinit CacheState& cache = dosProcess.cache;

// Buckets for count blocks: a power of two, about two per block.
uint32_t bucketsFor(uint32_t count) {
    uint32_t n = 16;
    while (n < 2 * count) n *= 2;
    return n;
}

int64_t cacheSystemRead(int fd, uint8_t* buffer, uint32_t length, uint64_t offset) {
    ++dosCounters.reads;
    ++dosCounters.waits;
    const bool direct = dosProcess.handles[fd].direct;
    uint32_t done = 0;
    // A direct handle moves at most the aligned buffer per call.
    do {
        const uint32_t part =
            direct ? std::min<uint32_t>(length - done, sizeof dosProcess.directBuffer) : length - done;
        ssize_t n;
        do {
            n = ::pread(fd, direct ? dosProcess.directBuffer : buffer + done, part, static_cast<off_t>(offset + done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        if (direct) std::memcpy(buffer + done, dosProcess.directBuffer, static_cast<size_t>(n));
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
        noteWritten(dosProcess.handles[fd], offset + done, static_cast<uint64_t>(n));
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
        for (; i < count && filled + pieces[i].length <= sizeof dosProcess.directBuffer; ++i) {
            std::memcpy(dosProcess.directBuffer + filled, pieces[i].bytes, pieces[i].length);
            filled += pieces[i].length;
        }
        if (filled == 0) return -1;   // a piece wider than the buffer: the cache makes none
        ssize_t n;
        do {
            n = ::pwrite(fd, dosProcess.directBuffer, filled, static_cast<off_t>(offset + done));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
        noteWritten(dosProcess.handles[fd], offset + done, static_cast<uint64_t>(n));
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
    return dosProcess.handles[fd].direct ? writeDirect(fd, pieces, count, offset)
                                         : writeVectored(fd, pieces, count, offset);
}

constexpr BlockIo cacheSystemIo{cacheSystemRead, cacheSystemWrite};

}  // namespace

bool cachedHandle(int16_t handle) { return cache.on && cacheHolds(cache.cache, handle); }

int64_t cacheReadAt(int16_t handle, uint8_t* buffer, uint32_t length, uint64_t offset) {
    return cacheRead(cache.cache, cacheSystemIo, handle, buffer, length, offset);
}

int64_t cacheWriteAt(int16_t handle, const uint8_t* buffer, uint32_t length, uint64_t offset) {
    return cacheWrite(cache.cache, cacheSystemIo, handle, buffer, length, offset);
}

bool cacheFlushHandle(int16_t handle) { return cacheFlush(cache.cache, cacheSystemIo, handle); }

bool cacheDetachHandle(int16_t handle) { return cacheDetach(cache.cache, cacheSystemIo, handle); }

// Whatever ends the process (a fatal stop, a stop before the sets are
// closed) leaves on disk every write the library made, as it would have
// without the cache; files being changed stay marked.
void flushCachedHandles() {
    for (int fd = 0; fd < dosMaxHandles; ++fd)
        if (dosProcess.handles[fd].open && cachedHandle(static_cast<int16_t>(fd)))
            cacheFlush(cache.cache, cacheSystemIo, fd);
}

// The size the cache starts from is the file's on disk: nobody else changes it.
void attachToCache(int16_t handle) {
    struct stat st;
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return;   // left to the plain path
    if (static_cast<uint64_t>(st.st_size) > cache.admitsUpTo) return;
    cacheAttach(cache.cache, handle, static_cast<uint64_t>(st.st_size));
}

}  // namespace dos_detail

using namespace dos_detail;

void dosStartBlockCache(uint64_t bytes) {
    if (cache.on) return;
    uint32_t blockSize = cacheBlockSize;
    uint32_t blockCount = cacheBlockLimit;
    cache.admitsUpTo = size_t{cacheBlockSize} * cacheBlockLimit;
    if (bytes != 0) {
        const uint64_t blocks = std::clamp<uint64_t>(bytes / cacheBlockSize, 2, cacheArenaBytes / cacheBlockSize);
        blockCount = static_cast<uint32_t>(blocks);
        cache.admitsUpTo = UINT64_MAX;
    }
    // The tests' shape (test builds only): smaller, serving files of any
    // size, so that a small board already evicts; or no cache at all. A
    // shape beyond the arena or the slots keeps the built-in one.
    const DosCacheShape shape = dosTestCacheShape();
    if (shape.off) return;
    if (shape.blockCount >= 2 && shape.blockSize >= 16 && shape.blockCount * shape.blockSize <= cacheArenaBytes &&
        shape.blockCount <= cacheSlotLimit) {
        blockSize = static_cast<uint32_t>(shape.blockSize);
        blockCount = static_cast<uint32_t>(shape.blockCount);
        cache.admitsUpTo = UINT64_MAX;
    }
    cacheStart(cache.cache, blockSize, blockCount, cache.arena, cache.slots, cache.buckets, bucketsFor(blockCount));
    cache.on = true;
    std::atexit(flushCachedHandles);
}

bool dosCachedHandle(int16_t handle) { return stateOf(handle) != nullptr && cachedHandle(handle); }

bool dosWriteCachedBlocks(int16_t handle) {
    return stateOf(handle) == nullptr || !cachedHandle(handle) || cacheFlushHandle(handle);
}

}  // namespace ixcore
