// The one shape of every lock the layer takes or looks at: an open-file-
// description lock of one byte from the start of the file (and the range
// over several such bytes that gives them back together).
#pragma once

#include <cstring>
#include <fcntl.h>

namespace ixcore {

inline struct flock byteRangeLock(short type, off_t at, off_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = length;
    return fl;
}

inline struct flock oneByteLock(short type, off_t at) { return byteRangeLock(type, at, 1); }

}  // namespace ixcore
