// SPDX-License-Identifier: MIT
// The tools' one source of seeded choices (splitmix64): the same sequence for
// a seed on every platform, so boards and loads can be made again.
#pragma once

#include <cstdint>

namespace ixtools {

struct Random {
    uint64_t state = 0;
};

inline uint64_t nextRandom(Random& r) {
    uint64_t z = (r.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline uint64_t below(Random& r, uint64_t n) { return n == 0 ? 0 : nextRandom(r) % n; }

}  // namespace ixtools
