// SPDX-License-Identifier: MIT
// The build switch: one compile definition picks the multi-user (packnet) or
// the single-user (packsolo) variant of every routine that differs.
#pragma once

#ifndef IXCORE_MULTI_USER
#error "IXCORE_MULTI_USER must be defined to 1 (packnet) or 0 (packsolo)"
#endif

namespace ixcore {

inline constexpr bool multiUser = IXCORE_MULTI_USER != 0;

}  // namespace ixcore
