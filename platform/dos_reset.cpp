// SPDX-License-Identifier: MIT
// The disk reset: every handle written since the last one made durable, with
// one device flush where it covers several handles, and the early start of
// write-outs that lets their pages travel while the caller goes on.
#include "platform/dos.h"
#include "platform/dos_state.h"
#include "platform/together.h"

#include <fcntl.h>

namespace ixcore {

using namespace dos_detail;

namespace {

// Each call is counted and listed in the order given; the group is one wait:
// its calls are issued together (together.h), since nothing orders the
// syncs of different handles among themselves.
void syncGroup(const int* fds, unsigned count, SyncWay way, bool* ok) {
    if (count == 0) return;
    for (unsigned i = 0; i < count; ++i) {
        ++dosCounters.syncs;
        if (way == SyncWay::range) ++dosCounters.rangeSyncs;
        dosProcess.lastSteps[dosProcess.lastStepCount++] = {static_cast<int16_t>(fds[i]),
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
    dosProcess.handles[fd].started = true;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void startWriteOut(int fd) {
    dosProcess.lastSteps[dosProcess.lastStepCount++] = {static_cast<int16_t>(fd), DosSyncKind::start};
    beginWriteOut(fd);
}

}  // namespace

// Pages written out by sync_file_range sit in the device's volatile cache
// until some later flush of that device. So a range write-out is taken only
// where an fdatasync of a flushing file system on the same device follows it
// in this reset; every fdatasync is issued after every range write-out.
void dosDiskReset() {
    dosProcess.lastStepCount = 0;
    if (dosProcess.group.on) issueKept();
    // Changed blocks still in the cache are written first, so that they too
    // are made durable (a failed write leaves them changed in memory).
    flushCachedHandles();
    int due[dosMaxHandles];
    bool full[dosMaxHandles];
    int dueCount = 0;
    for (int fd = 0; fd < dosMaxHandles; ++fd) {
        HandleState& h = dosProcess.handles[fd];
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
        const dev_t device = dosProcess.handles[due[i]].device;
        bool carried = false;
        for (int j = 0; j < dueCount && !carried; ++j)
            carried = full[j] && dosProcess.handles[due[j]].flushFs && dosProcess.handles[due[j]].device == device;
        if (!carried) full[i] = true;
    }

    // The write-outs of the fdatasync handles start first, so that their
    // pages and those of the range write-outs are in flight together rather
    // than one file after the other.
    bool anyRange = false;
    for (int i = 0; i < dueCount; ++i) anyRange = anyRange || !full[i];
    if (anyRange) {
        for (int i = 0; i < dueCount; ++i)
            if (full[i] && !dosProcess.handles[due[i]].started) startWriteOut(due[i]);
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
        HandleState& h = dosProcess.handles[group[k]];
        h.sizeChanged = false;
        if (!h.flushFs) continue;
        for (int j = 0; j < dueCount; ++j)
            if (dosProcess.handles[due[j]].device == h.device) flushed[j] = true;
    }
    for (int i = 0; i < dueCount; ++i) dosProcess.handles[due[i]].started = false;
    // The flush meant to cover these pages failed: each gets its own attempt.
    n = 0;
    for (int i = 0; i < dueCount; ++i)
        if (rangeDone[i] && !flushed[i]) group[n++] = due[i];
    syncGroup(group, n, SyncWay::data, ok);
}

void dosStartWriteOuts() {
    // Kept writes to a flushing file system are made first, so that their
    // pages are among those started; on a share nothing is started, and the
    // kept writes stay kept.
    issueKeptOfFlushingFiles();
    for (int fd = 0; fd < dosMaxHandles; ++fd) {
        const HandleState& h = dosProcess.handles[fd];
        // Elsewhere each handle gets an fdatasync of its own, which writes it.
        if (h.open && h.written && !h.started && h.flushFs) beginWriteOut(fd);
    }
}

unsigned dosLastResetSteps(const DosSyncStep*& steps) {
    steps = dosProcess.lastSteps;
    return dosProcess.lastStepCount;
}

}  // namespace ixcore
