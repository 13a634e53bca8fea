// SPDX-License-Identifier: MIT
// The clock and the waits: the board's 32-bit seconds since 1970 UTC, local
// calendar time by the TZ rules, and sleeps that a signal does not cut short.
#include "platform/dos.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace ixcore {

void dosSleepSeconds(unsigned seconds) {
    struct timespec ts{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool dosClockFitsBoardDates() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    return now >= INT32_MIN && now <= INT32_MAX;
}

int32_t dosTimeNow() {
    // The board keeps 32-bit times; the value wraps as the board's own clock would.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(::time(nullptr))));
}

bool dosLocalTime(int32_t seconds, DosTime& out) {
    const time_t t = seconds;
    struct tm tmv;
    if (::localtime_r(&t, &tmv) == nullptr) return false;
    out.year = tmv.tm_year;
    out.month = tmv.tm_mon + 1;
    out.day = tmv.tm_mday;
    out.hour = tmv.tm_hour;
    out.minute = tmv.tm_min;
    out.second = tmv.tm_sec;
    out.weekday = tmv.tm_wday;
    return true;
}

void dosSleepMilliseconds(unsigned milliseconds) {
    struct timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace ixcore
