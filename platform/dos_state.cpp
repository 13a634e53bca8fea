// SPDX-License-Identifier: MIT
// The process's one DOS state, its call counters, and the report of them at
// exit that IXCORE_SYSCALL_REPORT asks for.
#include "platform/dos_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ixcore {

namespace dos_detail {

DosProcessState dosProcess;

}  // namespace dos_detail

constinit DosCounters& dosCounters = dos_detail::dosProcess.counters;

void resetDosCounters() { dosCounters = DosCounters{}; }

bool writeDosCounters(const char* path) {
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return false;
    const DosCounters& c = dosCounters;
    const int n = std::fprintf(f,
                               "opens=%llu\ncloses=%llu\nreads=%llu\nwrites=%llu\nlocks=%llu\nunlocks=%llu\n"
                               "syncs=%llu\nrange_syncs=%llu\nwaits=%llu\n",
                               static_cast<unsigned long long>(c.opens), static_cast<unsigned long long>(c.closes),
                               static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(c.writes),
                               static_cast<unsigned long long>(c.locks), static_cast<unsigned long long>(c.unlocks),
                               static_cast<unsigned long long>(c.syncs), static_cast<unsigned long long>(c.rangeSyncs),
                               static_cast<unsigned long long>(c.waits));
    const bool closed = std::fclose(f) == 0;
    return n > 0 && closed;
}

namespace {

void writeReportAtExit() { writeDosCounters(dos_detail::dosProcess.reportPath); }

// Read once, before main: the environment may change later, and the exit
// handler must not depend on it. A process without the variable pays one
// getenv at start-up and nothing after.
[[maybe_unused]] const bool reportRegistered = [] {
    char* const reportPath = dos_detail::dosProcess.reportPath;
    const char* path = std::getenv(dosSyscallReportVariable);
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof dos_detail::dosProcess.reportPath)
        return false;
    std::strcpy(reportPath, path);
    return std::atexit(writeReportAtExit) == 0;
}();

}  // namespace

}  // namespace ixcore
