// SPDX-License-Identifier: MIT
// A bounded cache of whole blocks of files that this process holds alone:
// reads and writes are served from memory, and changed blocks reach the file
// when they are evicted, when the file is flushed or closed.
#pragma once

#include <cstdint>

namespace ixcore {

// A piece of a write: the pieces of one call lie back to back in the file.
struct BlockPiece {
    const uint8_t* bytes;
    uint32_t length;
};

// The system calls the cache makes, given by its owner so that they are
// counted (and, in tests, watched). Each returns the bytes moved or -1.
struct BlockIo {
    int64_t (*read)(int fd, uint8_t* buffer, uint32_t length, uint64_t offset);
    int64_t (*write)(int fd, const BlockPiece* pieces, unsigned count, uint64_t offset);
};

// One block in memory. Its changed bytes lie within [dirtyFrom, dirtyTo)
// (empty when clean). joinsNext: a write ran on into the next block of the
// file, which is then resident and dirty from its first byte; the two go to
// the file in one call, so that no stop between calls can leave half of
// that write on disk.
struct CacheBlock {
    int32_t fd = -1;            // -1: the slot holds no block
    uint32_t index = 0;         // block number within its file
    uint32_t dirtyFrom = 0;
    uint32_t dirtyTo = 0;
    bool joinsNext = false;
    int32_t hashNext = -1;      // next slot in the same bucket
    int32_t older = -1;         // least recently used order
    int32_t newer = -1;
};

inline constexpr unsigned cacheMaxFiles = 256;

// The bound on memory is blockCount blocks of blockSize bytes, in the arena
// the owner gives (it is touched only as blocks come into use). The owner
// also gives the slots (blockCount) and the hash buckets (bucketCount, a
// power of two).
struct BlockCache {
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    uint8_t* arena = nullptr;
    CacheBlock* slots = nullptr;
    int32_t* buckets = nullptr;
    uint32_t bucketCount = 0;
    uint32_t slotsUsed = 0;     // slots below this have held a block
    int32_t oldest = -1;
    int32_t newest = -1;
    bool cached[cacheMaxFiles] = {};
    uint64_t size[cacheMaxFiles] = {};   // the file's size as its reader sees it
};

void cacheStart(BlockCache& cache, uint32_t blockSize, uint32_t blockCount, uint8_t* arena, CacheBlock* slots,
                int32_t* buckets, uint32_t bucketCount);

// From now on the file open on fd (of the given size) is served by the cache.
void cacheAttach(BlockCache& cache, int fd, uint64_t size);
bool cacheHolds(const BlockCache& cache, int fd);

// Reads up to length bytes at offset: fewer at the end of the file, as a
// read of the file would. The bytes moved, or -1 when a block could not be
// read or room could not be made (a changed block that could not be written).
int64_t cacheRead(BlockCache& cache, const BlockIo& io, int fd, uint8_t* out, uint32_t length, uint64_t offset);

// Writes length bytes at offset into the cache: length, or -1 with nothing
// changed. A write at offset 0, where every file of the board keeps its
// header and the flag that marks it as being changed, is an ordering point:
// every change the file holds in the cache reaches the file first, then the
// write itself goes to the file before the call returns. So a file is marked
// on disk before any change of it, and unmarked only after all of them.
int64_t cacheWrite(BlockCache& cache, const BlockIo& io, int fd, const uint8_t* in, uint32_t length,
                   uint64_t offset);

// Writes every changed block of the file, in file order; the blocks stay.
// False when a write failed (those blocks stay changed in memory).
bool cacheFlush(BlockCache& cache, const BlockIo& io, int fd);
// Flushes the file and forgets its blocks (they are dropped even when a
// write failed: the file is being closed). False when a write failed.
bool cacheDetach(BlockCache& cache, const BlockIo& io, int fd);

// Blocks held now, and changed blocks among them.
uint32_t cacheBlocksHeld(const BlockCache& cache);
uint32_t cacheBlocksChanged(const BlockCache& cache);

}  // namespace ixcore
