// One-byte locks on the lock file (file number 0) for the records, nodes and
// headers of shared files. The address formula is a protocol between processes.
#pragma once

#include <cstdint>

#include "files/file_control.h"
#include "files/types.h"

namespace ixcore {

inline constexpr int lockRetries = 10;   // further tries of a refused lock, one second apart

// Lock address of position pos of the owning entry (a data file or an index host).
uint32_t lockByteAddress(const FileControl* owner, uint32_t pos);

int16_t lockRecord(FileControl* data, RecordPos pos);
int16_t unlockRecord(FileControl* data, RecordPos pos);
int16_t lockNode(FileControl* index, NodePos pos);
int16_t unlockNode(FileControl* index, NodePos pos);
int16_t readLock(FileControl* data, RecordPos pos);
int16_t lockByFileNo(FileNo fileNo, uint16_t mode, RecordPos pos);

}  // namespace ixcore
