// The one shape of every lock the layer takes or looks at: an open-file-
// description lock of one byte from the start of the file.
#pragma once

#include <cstring>
#include <fcntl.h>

namespace ixcore {

inline struct flock oneByteLock(short type, off_t at) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fl;
}

}  // namespace ixcore
