// SPDX-License-Identifier: MIT
// The process's own services on Linux: standard handles kept away from the
// board's files, stop signals noted for the caller to honour between changes,
// console writes whose failure is seen, and the kind of file a path names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixcore {

// Opens /dev/null on each of handles 0, 1 and 2 that is closed, so that no
// file opened later can take one of them. False when one cannot be opened.
bool dosFillStandardHandles();

// SIGINT, SIGTERM and SIGHUP only note that a stop was asked for (the first
// signal is kept); the caller honours it where no change is in progress.
// A signal ignored when the process started (nohup, a background job) stays
// ignored. SIGPIPE is ignored, so that a closed pipe is a failed write.
// Interrupted system calls are restarted.
void dosHoldStops();
// The signal of the stop asked for so far, or 0.
int dosStopRequested();
// "SIGINT", "SIGTERM", "SIGHUP", or "a signal".
const char* dosSignalName(int signal);

// What the library's fatal stop calls before it ends the process: a hook
// that throws turns the stop into an outcome the caller handles (the tools,
// which go on with the next set, and the fuzz harnesses); one that returns
// lets the stop go on. The process's, as the handler of a break is on DOS:
// the stop takes no handle. Returns the hook it replaces; none at start.
using DosStopHook = void (*)(int number);
DosStopHook dosSetFatalStopHook(DosStopHook hook);
DosStopHook dosFatalStopHook();

// A directory a tool builds files in, and those files (host paths, at most
// two), removed if the process ends before dosRemoveScratch: at exit, and at
// SIGINT, SIGTERM or SIGHUP, after which the signal ends the process as it
// would have without a handler. Arming again replaces what was armed. False,
// with nothing armed, when a path does not fit or there are too many files.
bool dosArmScratch(const char* directory, const char* const* files, unsigned count);
// Removes the armed files, then the directory (names already gone are no
// error), and disarms; nothing when nothing is armed. Async-signal-safe.
void dosRemoveScratch();

// Writes all length bytes to standard output or standard error, going on
// after short transfers. 0, or the errno of the write that failed.
enum class DosStream : uint8_t { output, error };
int dosConsoleWrite(DosStream stream, const char* text, size_t length);
// The system's words for an errno.
const char* dosErrorText(int error);

// What a path (DOS form) names, found without opening it, so that a FIFO
// cannot block the caller; links are followed. `none` when there is nothing
// to find (missing, or not reachable).
enum class DosFileKind : uint8_t { none, regular, directory, fifo, device, socket, other };
DosFileKind dosPathKind(const char* path);
// The same for an open handle.
DosFileKind dosHandleKind(int16_t handle);
// True when the name itself (a link not followed) is a regular file.
bool dosNameIsRegularFile(const char* path);
// The size of the regular file a path names; 0 for anything else.
uint64_t dosPathSize(const char* path);
// "a directory", "a FIFO", ... for messages.
const char* dosFileKindWords(DosFileKind kind);

}  // namespace ixcore
