// SPDX-License-Identifier: MIT
// Calls that nothing orders among themselves, issued together: a device or
// a server then serves them at once, and the caller waits for all of them
// once instead of for each in turn. The syncs of one disk reset, and the
// writes of one change on a network share.
#pragma once

#include <cstdint>

namespace ixcore {

enum class SyncWay : uint8_t {
    data,    // fdatasync: the file's data and what reading it back needs, then a device flush
    range,   // sync_file_range, waiting before and after: the pages written out, no flush, no metadata
};

// Makes the calls for fds[0..count) (each as way says) at the same time,
// on helper threads beside the caller, and returns when every one has
// returned; ok[i] tells whether the call for fds[i] succeeded. Where no
// helper thread can be had, the calls are made one after the other, with
// the same results.
void syncTogether(const int* fds, unsigned count, SyncWay way, bool* ok);

// One pwrite of a group: its own bytes (aligned as O_DIRECT wants them).
struct GroupWrite {
    int fd;
    const uint8_t* bytes;
    uint32_t length;
    uint64_t offset;
    int64_t done;   // out: the bytes written, or -1
};

// The pwrite of each of writes[0..count) at the same time, as syncTogether
// makes its calls; returns when all have returned (EINTR retried).
void writeTogether(GroupWrite* writes, unsigned count);

}  // namespace ixcore
