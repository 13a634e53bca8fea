// SPDX-License-Identifier: MIT
// Opening and closing files under the open-handle limit, and the positioned
// block I/O every transfer uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

inline constexpr uint16_t maxOpenHandles = 5;

// blockIo's first argument: which way the bytes go.
enum IoDirection : uint8_t { ioRead, ioWrite };
// Spare bytes behind each node image: room for the one entry by which a node
// may overflow before it is split (pointer, two count bytes, a 64-byte key).
inline constexpr unsigned nodeSpareBytes = 72;

// No function here takes or gives a lock, or keeps a current record: the
// byte locks are locks/'s and the current records the ISAM layer's. Unless
// said otherwise each returns 0 or the error, set in ioError.

// The operating system's side of an entry: openDosFile and createDosFile
// return the handle opened with the sharing the mode asks, or a new file's
// (-1 on failure); reopenDosFile opens a suspended entry's handle again;
// closeHandle closes one (0 or -1, ioError untouched); and
// suspendLeastRecentFile closes the least recently used file that is not
// permanent and marks it suspended, to stay under maxOpenHandles (1 when it
// did, else 0).
int16_t openDosFile(FileLayer& ix, FileControl* entry, uint16_t mode);
int16_t createDosFile(FileLayer& ix, FileControl* entry);
int16_t reopenDosFile(FileLayer& ix, FileControl* entry);
int16_t closeHandle(FileLayer& ix, FileControl* entry);
int16_t suspendLeastRecentFile(FileLayer& ix);
// Opens the file into the entry, its headers read and checked. Locks held
// by the caller stay as they are.
int16_t openFile(FileLayer& ix, FileNo fileNo, const char* name, uint16_t mode);
// Writes back the file's dirty pooled nodes (packsolo, through
// FileLayer::writeBackPooledNodes) and frees its buffers, clears and writes its update
// flag, and closes the file. Takes no lock; any the caller holds on its
// bytes stay until the lock file closes.
int16_t closeFile(FileLayer& ix, FileNo fileNo, uint16_t mode);
// Moves length bytes at position (a length of 0: the whole fixed part), the
// position carried by the call: SEEK_FAILED for a handle not open or a
// position beyond DOS's reach, else the short transfer's error.
int16_t blockIo(FileLayer& ix, IoDirection direction, FileControl* entry, uint32_t position, void* buffer,
                uint16_t length);
// As blockIo's read, for a pass over the file in large pieces that should
// leave a block cache as it is (dosReadPassingAt).
int16_t passingRead(FileLayer& ix, FileControl* entry, uint32_t position, void* buffer, uint16_t length);
// The headers of a file checked as openFile checks them, for a library
// started with sectorsPerNode: 0 when the open accepts them, else the error
// with the field that refuses them in why. checkHeaderImages takes the
// decoded host header and, for an index file, its members after it, and
// the members the file table has room for (22 beyond);
// checkHeaderBytes the file's first bytes (a file too short for its headers
// is refused with 36 and no field).
int16_t checkHeaderImages(const FileHeader* images, int16_t sectorsPerNode, int16_t membersAllowed, HeaderRefusal& why);
int16_t checkHeaderBytes(const uint8_t* bytes, size_t size, int16_t sectorsPerNode, HeaderRefusal& why);
// "header field keyType of index 1 (byte 81) is 0x20 (error 52)": a
// refusal in words, the byte counted from the start of the file.
void describeHeaderRefusal(const HeaderRefusal& why, char* out, size_t size);
// Key types whose keys can be compared.
bool keyTypeComparable(uint8_t keyType);
void flushDiskBuffers();
// Starts the write-out of what has been written since the last flush, so
// that it travels while the rest of a change is made (flushDiskBuffers then
// waits for it).
void startDiskWrites();
int16_t deleteFile(FileLayer& ix, const char* path);

}  // namespace ixcore
