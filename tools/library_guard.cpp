// SPDX-License-Identifier: MIT
// Fatal stops of the library caught for the tools: the hook throws out of
// the library, and the caller's state is put back as a fresh start has it.
#include "tools/library_guard.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "files/errors.h"
#include "isam/isam.h"
#include "platform/process.h"

namespace ixcore {

namespace {

struct FatalStopped {
    int number;
};

[[noreturn]] void throwStop(int number) { throw FatalStopped{number}; }

}  // namespace

std::string fatalStopText(int number) {
    const std::string meaning = fatalStopMeaning(number);
    return "ixcore fatal error #" + std::to_string(number) + (meaning.empty() ? "" : " (" + meaning + ")");
}

int runCatchingFatalStops(Isam& ix, const std::string& doing, const std::function<void()>& work) {
    // The library may change directory for a scratch file; the way back.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DosStopHook earlier = dosSetFatalStopHook(throwStop);
    int stopped = 0;
    try {
        work();
    } catch (const FatalStopped& stop) {
        stopped = stop.number;
    }
    dosSetFatalStopHook(earlier);
    if (stopped != 0) {
        abandonAllFiles(ix);
        if (here >= 0 && ::fchdir(here) != 0) std::perror("fchdir");
        std::fprintf(stderr, "ixcore fatal error #%d while %s: %s\n", stopped, doing.c_str(),
                     fatalStopMeaning(stopped));
    }
    if (here >= 0) ::close(here);
    return stopped;
}

}  // namespace ixcore
