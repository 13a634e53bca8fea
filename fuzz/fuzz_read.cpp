// SPDX-License-Identifier: MIT
// fuzz_read: the read side on a board whose files come from the fuzzer —
// every index walked both ways, lookups by equal, at-least and at-most keys,
// and the physical scans of both data files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/board_session.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/read_walk.h"
#include "pack/board.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ixfuzz::catchFatalStops();
    ixfuzz::quietStdout();
    ixfuzz::soundLockFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One library handle for every input: each run starts it and leaves it closed.
    static ixcore::Isam ix;
    const ixfuzz::Board board = ixfuzz::splitInput(data, size);
    const std::string& dir = ixfuzz::workDir();
    ixfuzz::writeBoard(board, dir);
    try {
        ixcore::BoardSets sets;
        const ixfuzz::Session s = ixfuzz::openSession(ix, sets, board, dir);
        if (s.memberOpen) ixfuzz::readSet(ix, sets.memberSet, board, s.stepLimit);
        if (s.usersOpen) ixfuzz::readSet(ix, sets.usersSet, board, s.stepLimit);
        ixfuzz::closeSession(ix);
    } catch (const ixfuzz::FatalStopped& stop) {
        // A damaged structure met and stopped for: handled.
        ixfuzz::tellStop(stop.number);
        ixfuzz::resetLibrary(ix);
    }
    return 0;
}
