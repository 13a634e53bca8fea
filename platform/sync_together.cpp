// SPDX-License-Identifier: MIT
// Sync calls made together: a few threads, each taking the next call of the
// group until none is left, the caller among them.
#include "platform/sync_together.h"

#include <atomic>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ixcore {

namespace {

// A reset syncs a handful of files; beyond this many at once the device or
// server gains nothing from more threads.
constexpr unsigned maxHelpers = 7;

bool syncOne(int fd, SyncWay way) {
    if (way == SyncWay::data) return ::fdatasync(fd) == 0;
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

struct Group {
    const int* fds;
    unsigned count;
    SyncWay way;
    bool* ok;
    std::atomic<unsigned> next{0};
};

void work(Group& g) {
    for (unsigned i = g.next.fetch_add(1); i < g.count; i = g.next.fetch_add(1)) g.ok[i] = syncOne(g.fds[i], g.way);
}

}  // namespace

void syncTogether(const int* fds, unsigned count, SyncWay way, bool* ok) {
    if (count == 0) return;
    Group group{fds, count, way, ok};
    std::thread helpers[maxHelpers];
    unsigned started = 0;
    const unsigned wanted = count - 1 < maxHelpers ? count - 1 : maxHelpers;
    for (; started < wanted; ++started) {
        try {
            helpers[started] = std::thread(work, std::ref(group));
        } catch (const std::system_error&) {
            break;   // the calls left are made by those already started and the caller
        }
    }
    work(group);
    for (unsigned i = 0; i < started; ++i) helpers[i].join();
}

}  // namespace ixcore
