// SPDX-License-Identifier: MIT
// Calls made together: a few threads, each taking the next call of the
// group until none is left, the caller among them.
#include "platform/together.h"

#include <atomic>
#include <cerrno>
#include <functional>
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

// Runs call(0..count-1) on up to maxHelpers threads beside the caller.
void runTogether(unsigned count, const std::function<void(unsigned)>& call) {
    if (count == 0) return;
    std::atomic<unsigned> next{0};
    const auto work = [&] {
        for (unsigned i = next.fetch_add(1); i < count; i = next.fetch_add(1)) call(i);
    };
    std::thread helpers[maxHelpers];
    unsigned started = 0;
    const unsigned wanted = count - 1 < maxHelpers ? count - 1 : maxHelpers;
    for (; started < wanted; ++started) {
        try {
            helpers[started] = std::thread(work);
        } catch (const std::system_error&) {
            break;   // the calls left are made by those already started and the caller
        }
    }
    work();
    for (unsigned i = 0; i < started; ++i) helpers[i].join();
}

}  // namespace

void syncTogether(const int* fds, unsigned count, SyncWay way, bool* ok) {
    runTogether(count, [&](unsigned i) { ok[i] = syncOne(fds[i], way); });
}

void writeTogether(GroupWrite* writes, unsigned count) {
    runTogether(count, [&](unsigned i) {
        GroupWrite& w = writes[i];
        ssize_t n;
        do {
            n = ::pwrite(w.fd, w.bytes, w.length, static_cast<off_t>(w.offset));
        } while (n < 0 && errno == EINTR);
        w.done = n;
    });
}

}  // namespace ixcore
