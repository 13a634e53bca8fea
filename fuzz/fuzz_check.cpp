// SPDX-License-Identifier: MIT
// fuzz_check: ixcheck's checker on a board whose files come from the fuzzer.
// Whatever the files hold, the checker reports; a fatal stop inside it is a
// finding like a crash, since it would end ixcheck without its report. A board
// it calls sound must then also read without a fatal stop.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/board_session.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/read_walk.h"
#include "pack/board.h"
#include "tools/check_board.h"

namespace {

// VELMOR.CNF naming the directory itself as the data directory.
void writeConfig(const std::string& dir) {
    std::vector<uint8_t> config(ixcore::boardConfigLength, 0);
    config[ixcore::configDataDirOffset] = '.';
    const std::string path = dir + "/VELMOR.CNF";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ixfuzz::catchFatalStops();
    ixfuzz::quietStdout();
    writeConfig(ixfuzz::workDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One library handle for every input: each run starts it and leaves it closed.
    static ixcore::Isam ix;
    const ixfuzz::Board board = ixfuzz::splitInput(data, size);
    const std::string& dir = ixfuzz::workDir();
    ixfuzz::writeBoard(board, dir);
    try {
        const ixcore::CheckReport report = ixcore::checkBoard(ix, dir);
        // Every problem is formatted as ixcheck prints it. The checker turns
        // a fatal stop of the library into a problem of the set; its own
        // reading should never need that.
        for (const ixcore::CheckProblem& p : report.problems)
            if (ixcore::formatProblem(p).find("ixcore fatal error #") != std::string::npos)
                ixfuzz::finding(("the checker met " + p.what).c_str());
        if (ixcore::checkExitCode(report) != ixcore::checkSound) return 0;
    } catch (const ixfuzz::FatalStopped& stop) {
        char what[80];
        std::snprintf(what, sizeof what, "the checker met fatal stop %d", stop.number);
        ixfuzz::finding(what);
    }
    try {
        ixcore::BoardSets sets;
        const ixfuzz::Session s = ixfuzz::openSession(ix, sets, board, dir);
        if (s.memberOpen) ixfuzz::readSet(ix, sets.memberSet, board, s.stepLimit);
        if (s.usersOpen) ixfuzz::readSet(ix, sets.usersSet, board, s.stepLimit);
        ixfuzz::closeSession(ix);
    } catch (const ixfuzz::FatalStopped& stop) {
        char what[96];
        std::snprintf(what, sizeof what, "a board the checker calls sound stops the reads with fatal stop %d",
                      stop.number);
        ixfuzz::finding(what);
    }
    return 0;
}
