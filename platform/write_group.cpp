// SPDX-License-Identifier: MIT
// The writes of one change (dosBeginWriteGroup .. dosEndWriteGroup): each
// write kept in a copy of its own and answered at once, then made, in the
// order kept, when anything needs them; on a network share together.
#include "platform/dos.h"
#include "platform/dos_state.h"
#include "platform/together.h"

#include <cstring>

namespace ixcore {

namespace dos_detail {

namespace {

constinit WriteGroupState& group = dosProcess.group;

}  // namespace

bool overlapsKept(int16_t handle, uint32_t position, uint32_t length) {
    for (unsigned i = 0; i < group.keptCount; ++i) {
        const KeptWrite& k = group.kept[i];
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
    const unsigned n = group.keptCount;
    if (n == 0) return true;
    group.keptCount = 0;
    GroupWrite writes[groupCapacity];
    bool shared = false;
    for (unsigned i = 0; i < n; ++i) {
        writes[i] = {group.kept[i].handle, group.arena[i], group.kept[i].length, group.kept[i].position, -1};
        shared = shared || dosProcess.handles[group.kept[i].handle].direct;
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
            noteWritten(dosProcess.handles[group.kept[i].handle], group.kept[i].position,
                        static_cast<uint64_t>(writes[i].done));
        if (writes[i].done != static_cast<int64_t>(group.kept[i].length)) all = false;
    }
    if (!all) group.failed = true;
    return all;
}

bool keepWrite(int16_t handle, const void* buffer, uint32_t position, uint16_t length) {
    // A write at offset 0 is a header, an ordering point: it is never kept.
    if (position == 0 || group.keptCount >= groupCapacity || overlapsKept(handle, position, length)) return false;
    std::memcpy(group.arena[group.keptCount], buffer, length);
    group.kept[group.keptCount++] = {handle, position, length};
    return true;
}

void issueKeptOfFlushingFiles() {
    bool keptFlushing = false;
    for (unsigned i = 0; i < group.keptCount; ++i)
        keptFlushing = keptFlushing || dosProcess.handles[group.kept[i].handle].flushFs;
    if (group.on && keptFlushing) issueKept();
}

}  // namespace dos_detail

using namespace dos_detail;

void dosBeginWriteGroup() {
    group.on = true;
    group.failed = false;
}

bool dosEndWriteGroup() {
    issueKept();
    group.on = false;
    return !group.failed;
}

}  // namespace ixcore
