// The date rule of the pack run, shared with the tools that count what a
// run would delete: the cut-off of a day count, and when a membership's
// lastJoined lies before it. All of it wraps as the board's 32-bit clock
// arithmetic does, in unsigned types.
#pragma once

#include <cstdint>

namespace ixcore {

// Added to a negative lastJoined: the same as taking 25568 days away (the
// move from a 1900 to a 1970 epoch).
inline constexpr uint32_t dateAdjustment = 0x7C543000u;
inline constexpr uint32_t secondsPerDay = 86400;
// Days whose product with 86400 still fits a signed 32-bit number.
inline constexpr int32_t maxDayCount = 24855;

inline int32_t cutOffFor(int32_t now, int32_t dayCount) {
    const uint32_t offset = static_cast<uint32_t>(dayCount) * (0u - secondsPerDay);
    return static_cast<int32_t>(static_cast<uint32_t>(now) + offset);
}

// lastJoined as stored, a negative value moved by dateAdjustment.
inline int32_t adjustedJoined(uint32_t stored) {
    if (static_cast<int32_t>(stored) < 0) stored += dateAdjustment;
    return static_cast<int32_t>(stored);
}

// Set (not 0) and strictly before the cut-off, in signed comparison.
inline bool joinedBefore(int32_t lastJoined, int32_t cutOff) { return lastJoined != 0 && cutOff > lastJoined; }

}  // namespace ixcore
