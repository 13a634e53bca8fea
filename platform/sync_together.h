// SPDX-License-Identifier: MIT
// The sync calls of one disk reset that nothing orders among themselves,
// issued together: a device or a server then serves them at once, and the
// caller waits for all of them once instead of for each in turn.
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

}  // namespace ixcore
