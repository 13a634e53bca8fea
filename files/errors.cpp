// The error setters, the fatal stop and the library's block allocator.
#include "files/errors.h"

#include <cstdio>
#include <cstdlib>

namespace ixcore {

int16_t setIoError(int16_t error) {
    ioError = error;
    return error;
}

int16_t setIsamError(int16_t error, FileNo file) {
    isamError = error;
    isamErrorFile = file;
    return error;
}

void fatalStop(int number) {
#ifdef IXCORE_FATAL_HOOK
    if (fatalStopHook != nullptr) fatalStopHook(number);
#endif
    std::printf("\nixcore fatal error #%d.\n", number);
    std::fputs("\a\a\a\a\a\a\a\a\a\a\a\a\a\a", stdout);
    // exit() flushes stdio; nothing of the library is written any more.
    std::exit(1);
}

void* zeroAlloc(uint16_t count, uint16_t size) {
    if (count == 0 || size == 0) count = size = 1;
    const uint32_t bytes = static_cast<uint32_t>(count) * size;
    if (bytes >= 65536u) return nullptr;
    return std::calloc(bytes, 1);
}

void releaseBlock(void* block) { std::free(block); }

void reverseBytes(uint8_t* bytes, size_t length) {
    if (length < 2) return;
    for (size_t i = 0, j = length - 1; i < j; ++i, --j) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

}  // namespace ixcore
