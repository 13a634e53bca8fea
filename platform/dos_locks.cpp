// SPDX-License-Identifier: MIT
// Byte locks: one attempt of a one-byte OFD lock, the set of bytes each
// handle holds (DOS refuses a second lock and an unlock of a byte not held),
// the unlock of several held bytes in few calls, and the peek at a byte
// another process holds.
#include "platform/dos.h"
#include "platform/dos_state.h"
#include "platform/one_byte_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace ixcore {

using namespace dos_detail;

namespace {

int heldIndex(const HandleState& h, uint32_t offset) {
    for (int i = 0; i < h.heldCount; ++i)
        if (h.held[i] == offset) return i;
    return -1;
}

DosLockResult byteLock(int16_t handle, uint32_t offset, short type) {
    struct flock fl = oneByteLock(type, static_cast<off_t>(offset));
    if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) return DosLockResult::done;
    if (errno == EAGAIN || errno == EACCES) return DosLockResult::refused;
    return DosLockResult::unsupported;
}

}  // namespace

DosLockResult dosLockByte(int16_t handle, uint32_t offset) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    if (dosFaultNow(DosOp::lock)) return DosLockResult::refused;
    ++dosCounters.locks;
    ++dosCounters.waits;
    // A byte this handle already holds is refused, as DOS refuses a second
    // lock of the same region; OFD locks alone would quietly accept it.
    if (heldIndex(*h, offset) >= 0) return DosLockResult::refused;
    if (h->heldCount >= heldLockCapacity) return DosLockResult::refused;
    const DosLockResult r = byteLock(handle, offset, F_WRLCK);
    if (r == DosLockResult::done) h->held[h->heldCount++] = offset;
    return r;
}

DosLockResult dosUnlockByte(int16_t handle, uint32_t offset) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    const int i = heldIndex(*h, offset);
    if (i < 0) return DosLockResult::refused;
    if (dosProcess.group.on) issueKept();   // a change is written before its lock goes
    ++dosCounters.unlocks;
    ++dosCounters.waits;
    const DosLockResult r = byteLock(handle, offset, F_UNLCK);
    if (r == DosLockResult::done) h->held[i] = h->held[--h->heldCount];
    return r;
}

int dosHeldByteCount(int16_t handle) {
    const HandleState* h = stateOf(handle);
    return h == nullptr ? 0 : h->heldCount;
}

bool dosHoldsByte(int16_t handle, uint32_t offset) {
    const HandleState* h = stateOf(handle);
    return h != nullptr && heldIndex(*h, offset) >= 0;
}

unsigned dosHeldBytesIn(int16_t handle, uint32_t first, uint32_t last, uint32_t* out, unsigned capacity) {
    const HandleState* h = stateOf(handle);
    if (h == nullptr) return 0;
    unsigned n = 0;
    for (int i = 0; i < h->heldCount; ++i) {
        if (h->held[i] < first || h->held[i] > last) continue;
        if (n < capacity) out[n] = h->held[i];
        ++n;
    }
    return n;
}

namespace {

void forgetHeld(HandleState& h, uint32_t offset) {
    const int i = heldIndex(h, offset);
    if (i >= 0) h.held[i] = h.held[--h.heldCount];
}

// True when the handle holds a byte strictly between a and b that is not
// among the bytes being given back.
bool heldBetween(const HandleState& h, uint32_t a, uint32_t b, const uint32_t* giving, unsigned count) {
    for (int i = 0; i < h.heldCount; ++i) {
        const uint32_t o = h.held[i];
        if (o <= a || o >= b) continue;
        bool given = false;
        for (unsigned j = 0; j < count && !given; ++j) given = giving[j] == o;
        if (!given) return true;
    }
    return false;
}

}  // namespace

DosLockResult dosUnlockBytes(int16_t handle, const uint32_t* offsets, unsigned count) {
    HandleState* h = stateOf(handle);
    if (h == nullptr) return DosLockResult::unsupported;
    // The bytes held among those named, in address order.
    uint32_t bytes[heldLockCapacity];
    unsigned n = 0;
    for (unsigned i = 0; i < count && n < heldLockCapacity; ++i)
        if (heldIndex(*h, offsets[i]) >= 0 && std::find(bytes, bytes + n, offsets[i]) == bytes + n)
            bytes[n++] = offsets[i];
    std::sort(bytes, bytes + n);
    if (dosProcess.group.on && n > 0) issueKept();   // a change is written before its locks go
    DosLockResult first = DosLockResult::done;
    for (unsigned start = 0; start < n;) {
        unsigned end = start;
        while (end + 1 < n && !heldBetween(*h, bytes[end], bytes[end + 1], bytes, n)) ++end;
        ++dosCounters.unlocks;
        ++dosCounters.waits;
        struct flock fl = byteRangeLock(F_UNLCK, static_cast<off_t>(bytes[start]),
                                        static_cast<off_t>(bytes[end]) - static_cast<off_t>(bytes[start]) + 1);
        if (::fcntl(handle, F_OFD_SETLK, &fl) == 0) {
            for (unsigned i = start; i <= end; ++i) forgetHeld(*h, bytes[i]);
        } else {
            if (first == DosLockResult::done) first = errno == EAGAIN || errno == EACCES ? DosLockResult::refused
                                                                                           : DosLockResult::unsupported;
            for (unsigned i = start; i <= end; ++i) dosUnlockByte(handle, bytes[i]);
        }
        start = end + 1;
    }
    return first;
}

bool dosByteLockedElsewhere(int16_t handle, uint32_t offset) {
    if (handle < 0 || handle >= dosMaxHandles) return false;
    ++dosCounters.locks;
    ++dosCounters.waits;
    struct flock fl = oneByteLock(F_WRLCK, static_cast<off_t>(offset));
    if (::fcntl(handle, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace ixcore
