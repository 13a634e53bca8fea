// SPDX-License-Identifier: MIT
// The block cache: a hash of resident blocks, a least-recently-used order
// for eviction, and the write-back of changed blocks (a run of joined blocks
// in one call, a file's header write as an ordering point).
#include "platform/block_cache.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace ixcore {

namespace {

uint32_t bucketOf(const BlockCache& c, int fd, uint32_t index) {
    const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(fd)) * 0x9E3779B97F4A7C15ull ^
                       static_cast<uint64_t>(index) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<uint32_t>(h >> 32) & (c.bucketCount - 1);
}

int32_t findSlot(const BlockCache& c, int fd, uint32_t index) {
    for (int32_t s = c.buckets[bucketOf(c, fd, index)]; s >= 0; s = c.slots[s].hashNext)
        if (c.slots[s].fd == fd && c.slots[s].index == index) return s;
    return -1;
}

uint8_t* bytesOf(const BlockCache& c, int32_t s) { return c.arena + static_cast<size_t>(s) * c.blockSize; }

bool isDirty(const CacheBlock& b) { return b.dirtyTo > b.dirtyFrom; }

void hashInsert(BlockCache& c, int32_t s) {
    int32_t& head = c.buckets[bucketOf(c, c.slots[s].fd, c.slots[s].index)];
    c.slots[s].hashNext = head;
    head = s;
}

void hashRemove(BlockCache& c, int32_t s) {
    int32_t* link = &c.buckets[bucketOf(c, c.slots[s].fd, c.slots[s].index)];
    while (*link != s) {
        assert(*link >= 0);
        link = &c.slots[*link].hashNext;
    }
    *link = c.slots[s].hashNext;
    c.slots[s].hashNext = -1;
}

void unlinkUse(BlockCache& c, int32_t s) {
    CacheBlock& b = c.slots[s];
    if (b.older >= 0) c.slots[b.older].newer = b.newer;
    else c.oldest = b.newer;
    if (b.newer >= 0) c.slots[b.newer].older = b.older;
    else c.newest = b.older;
    b.older = b.newer = -1;
}

void linkNewest(BlockCache& c, int32_t s) {
    c.slots[s].older = c.newest;
    c.slots[s].newer = -1;
    if (c.newest >= 0) c.slots[c.newest].newer = s;
    else c.oldest = s;
    c.newest = s;
}

// An empty slot goes to the old end, where the next block to come in takes it.
void linkOldest(BlockCache& c, int32_t s) {
    c.slots[s].newer = c.oldest;
    c.slots[s].older = -1;
    if (c.oldest >= 0) c.slots[c.oldest].older = s;
    else c.newest = s;
    c.oldest = s;
}

void forget(BlockCache& c, int32_t s) {
    hashRemove(c, s);
    unlinkUse(c, s);
    c.slots[s] = CacheBlock{};
    linkOldest(c, s);
}

// Writes the run of joined blocks that holds slot s with one call. Joined
// blocks are resident together: the first ends dirty, the next begins so.
bool writeRun(BlockCache& c, const BlockIo& io, int32_t s) {
    if (!isDirty(c.slots[s])) return true;
    const int fd = c.slots[s].fd;
    int32_t first = s;
    while (c.slots[first].index > 0) {
        const int32_t before = findSlot(c, fd, c.slots[first].index - 1);
        if (before < 0 || !c.slots[before].joinsNext) break;
        first = before;
    }
    std::vector<int32_t> run;
    std::vector<BlockPiece> pieces;
    uint64_t total = 0;
    for (int32_t at = first; at >= 0;) {
        const CacheBlock& b = c.slots[at];
        assert(isDirty(b));
        run.push_back(at);
        pieces.push_back({bytesOf(c, at) + b.dirtyFrom, b.dirtyTo - b.dirtyFrom});
        total += b.dirtyTo - b.dirtyFrom;
        if (!b.joinsNext) break;
        assert(b.dirtyTo == c.blockSize);
        at = findSlot(c, fd, b.index + 1);
        assert(at >= 0 && c.slots[at].dirtyFrom == 0);
    }
    const uint64_t offset = static_cast<uint64_t>(c.slots[first].index) * c.blockSize + c.slots[first].dirtyFrom;
    const int64_t n = io.write(fd, pieces.data(), static_cast<unsigned>(pieces.size()), offset);
    if (n < 0 || static_cast<uint64_t>(n) != total) return false;
    for (const int32_t at : run) {
        c.slots[at].dirtyFrom = c.slots[at].dirtyTo = 0;
        c.slots[at].joinsNext = false;
    }
    return true;
}

// A slot for a block coming in: a free one, else the least recently used
// unpinned block, written first when it changed. -1 when that write failed.
int32_t takeSlot(BlockCache& c, const BlockIo& io, const std::vector<int32_t>& pinned) {
    if (c.slotsUsed < c.blockCount) {
        const int32_t s = static_cast<int32_t>(c.slotsUsed++);
        c.slots[s] = CacheBlock{};
        return s;
    }
    int32_t s = c.oldest;
    while (s >= 0 && std::find(pinned.begin(), pinned.end(), s) != pinned.end()) s = c.slots[s].newer;
    assert(s >= 0);   // callers pin at most half of the blocks
    if (c.slots[s].fd < 0) {
        unlinkUse(c, s);
        return s;
    }
    if (!writeRun(c, io, s)) return -1;
    hashRemove(c, s);
    unlinkUse(c, s);
    c.slots[s] = CacheBlock{};
    return s;
}

// The block index of fd, resident and the most recently used; -1 when it
// could not be read or room could not be made.
int32_t blockFor(BlockCache& c, const BlockIo& io, int fd, uint32_t index, const std::vector<int32_t>& pinned) {
    int32_t s = findSlot(c, fd, index);
    if (s >= 0) {
        unlinkUse(c, s);
        linkNewest(c, s);
        return s;
    }
    s = takeSlot(c, io, pinned);
    if (s < 0) return -1;
    uint8_t* bytes = bytesOf(c, s);
    // Past the size the reader sees nothing was ever written: zeros, as a
    // hole reads. Below it, the file's bytes.
    const uint64_t start = static_cast<uint64_t>(index) * c.blockSize;
    const uint64_t size = c.size[fd];
    const uint32_t wanted = start >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(c.blockSize, size - start));
    uint32_t got = 0;
    while (got < wanted) {
        const int64_t n = io.read(fd, bytes + got, wanted - got, start + got);
        if (n < 0) {
            linkOldest(c, s);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
    }
    std::memset(bytes + got, 0, c.blockSize - got);
    c.slots[s].fd = fd;
    c.slots[s].index = index;
    hashInsert(c, s);
    linkNewest(c, s);
    return s;
}

// Puts bytes the file now holds into the resident copies of their blocks.
void copyIntoResident(BlockCache& c, int fd, const uint8_t* in, uint32_t length, uint64_t offset) {
    for (uint32_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint32_t within = static_cast<uint32_t>(at % c.blockSize);
        const uint32_t take = std::min(length - done, c.blockSize - within);
        const int32_t s = findSlot(c, fd, static_cast<uint32_t>(at / c.blockSize));
        if (s >= 0) std::memcpy(bytesOf(c, s) + within, in + done, take);
        done += take;
    }
}

int64_t writeThrough(BlockCache& c, const BlockIo& io, int fd, const uint8_t* in, uint32_t length,
                     uint64_t offset) {
    const BlockPiece piece{in, length};
    const int64_t n = io.write(fd, &piece, 1, offset);
    if (n != static_cast<int64_t>(length)) return -1;
    copyIntoResident(c, fd, in, length, offset);
    c.size[fd] = std::max(c.size[fd], offset + length);
    return n;
}

}  // namespace

void cacheStart(BlockCache& cache, uint32_t blockSize, uint32_t blockCount, uint8_t* arena, CacheBlock* slots,
                int32_t* buckets, uint32_t bucketCount) {
    assert(blockSize > 0 && blockCount >= 2 && bucketCount > 0 && (bucketCount & (bucketCount - 1)) == 0);
    cache = BlockCache{};
    cache.blockSize = blockSize;
    cache.blockCount = blockCount;
    cache.arena = arena;
    cache.slots = slots;
    cache.buckets = buckets;
    cache.bucketCount = bucketCount;
    std::fill(buckets, buckets + bucketCount, -1);
}

void cacheAttach(BlockCache& cache, int fd, uint64_t size) {
    assert(fd >= 0 && static_cast<unsigned>(fd) < cacheMaxFiles && !cache.cached[fd]);
    cache.cached[fd] = true;
    cache.size[fd] = size;
}

bool cacheHolds(const BlockCache& cache, int fd) {
    return fd >= 0 && static_cast<unsigned>(fd) < cacheMaxFiles && cache.cached[fd];
}

int64_t cacheRead(BlockCache& c, const BlockIo& io, int fd, uint8_t* out, uint32_t length, uint64_t offset) {
    const uint64_t size = c.size[fd];
    if (offset >= size) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
    const std::vector<int32_t> none;
    for (uint32_t done = 0; done < n;) {
        const uint64_t at = offset + done;
        const uint32_t within = static_cast<uint32_t>(at % c.blockSize);
        const uint32_t take = std::min(n - done, c.blockSize - within);
        const int32_t s = blockFor(c, io, fd, static_cast<uint32_t>(at / c.blockSize), none);
        if (s < 0) return -1;
        std::memcpy(out + done, bytesOf(c, s) + within, take);
        done += take;
    }
    return n;
}

int64_t cacheWrite(BlockCache& c, const BlockIo& io, int fd, const uint8_t* in, uint32_t length,
                   uint64_t offset) {
    if (length == 0) return 0;
    if (offset == 0) {
        if (!cacheFlush(c, io, fd)) return -1;
        return writeThrough(c, io, fd, in, length, offset);
    }
    const uint32_t firstIndex = static_cast<uint32_t>(offset / c.blockSize);
    const uint32_t lastIndex = static_cast<uint32_t>((offset + length - 1) / c.blockSize);
    // A write wider than half the cache goes straight to the file; the
    // resident copies of its blocks take its bytes, so none is left stale.
    if (lastIndex - firstIndex + 1 > c.blockCount / 2) return writeThrough(c, io, fd, in, length, offset);
    // Every block of the write is brought in (and held) before one byte
    // changes, so a failure leaves the cache as it was.
    std::vector<int32_t> pinned;
    for (uint32_t index = firstIndex; index <= lastIndex; ++index) {
        const int32_t s = blockFor(c, io, fd, index, pinned);
        if (s < 0) return -1;
        pinned.push_back(s);
    }
    for (uint32_t index = firstIndex; index <= lastIndex; ++index) {
        CacheBlock& b = c.slots[pinned[index - firstIndex]];
        const uint64_t blockStart = static_cast<uint64_t>(index) * c.blockSize;
        const uint32_t from = index == firstIndex ? static_cast<uint32_t>(offset - blockStart) : 0;
        const uint32_t to = index == lastIndex ? static_cast<uint32_t>(offset + length - blockStart) : c.blockSize;
        std::memcpy(bytesOf(c, pinned[index - firstIndex]) + from, in + (blockStart + from - offset), to - from);
        if (isDirty(b)) {
            b.dirtyFrom = std::min(b.dirtyFrom, from);
            b.dirtyTo = std::max(b.dirtyTo, to);
        } else {
            b.dirtyFrom = from;
            b.dirtyTo = to;
        }
        if (index != lastIndex) b.joinsNext = true;
    }
    c.size[fd] = std::max(c.size[fd], offset + length);
    return length;
}

bool cacheFlush(BlockCache& c, const BlockIo& io, int fd) {
    std::vector<std::pair<uint32_t, int32_t>> changed;
    for (uint32_t s = 0; s < c.slotsUsed; ++s)
        if (c.slots[s].fd == fd && isDirty(c.slots[s])) changed.push_back({c.slots[s].index, static_cast<int32_t>(s)});
    std::sort(changed.begin(), changed.end());
    bool ok = true;
    for (const auto& [index, s] : changed)
        if (!writeRun(c, io, s)) ok = false;   // the block stays changed; the others still go
    return ok;
}

bool cacheDetach(BlockCache& c, const BlockIo& io, int fd) {
    const bool ok = cacheFlush(c, io, fd);
    for (uint32_t s = 0; s < c.slotsUsed; ++s)
        if (c.slots[s].fd == fd) forget(c, static_cast<int32_t>(s));
    c.cached[fd] = false;
    c.size[fd] = 0;
    return ok;
}

uint32_t cacheBlocksHeld(const BlockCache& c) {
    uint32_t n = 0;
    for (uint32_t s = 0; s < c.slotsUsed; ++s) n += c.slots[s].fd >= 0 ? 1u : 0u;
    return n;
}

uint32_t cacheBlocksChanged(const BlockCache& c) {
    uint32_t n = 0;
    for (uint32_t s = 0; s < c.slotsUsed; ++s) n += c.slots[s].fd >= 0 && isDirty(c.slots[s]) ? 1u : 0u;
    return n;
}

}  // namespace ixcore
