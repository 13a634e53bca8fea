// SPDX-License-Identifier: MIT
// Linux side of the process services: /dev/null on closed standard handles,
// stop signals that only set a flag, raw console writes and stat-based kinds.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos.h"
#include "platform/dos_state.h"

namespace ixcore {

namespace {

// Both dosHoldStops and dosArmScratch install their handlers for this list, so whichever ran last
// decides what these signals do. A signal added here also needs a case in dosSignalName, or it is
// reported as "a signal".
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written inside a handler and read by ordinary code, hence the volatile sig_atomic_t. Nothing
// sets it back to 0, so a stop once noted stays noted.
volatile std::sig_atomic_t stopSignal = 0;

void noteStop(int signal) {
    // SIGINT followed by SIGTERM leaves SIGINT here. The test and the store are not split by
    // another stop signal, because dosHoldStops blocks the whole list while this handler runs.
    if (stopSignal == 0) stopSignal = signal;
}

void removeScratchAtSignal(int signal) {
    dosRemoveScratch();
    // The default action must be back before the raise, or this handler would run again. The
    // signal is blocked while its handler runs, so the raised one is delivered on return and the
    // process ends by that signal.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void removeScratchAtExit() { dosRemoveScratch(); }

bool copyScratchPath(char* to, const char* from) {
    const size_t length = std::strlen(from);
    // The terminator needs room too: with a room of 4096, a path of 4095 characters fits and one
    // of 4096 is refused.
    if (length >= dos_detail::scratchPathRoom) return false;
    std::memcpy(to, from, length + 1);
    return true;
}

DosFileKind kindOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return DosFileKind::regular;
    if (S_ISDIR(st.st_mode)) return DosFileKind::directory;
    if (S_ISFIFO(st.st_mode)) return DosFileKind::fifo;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return DosFileKind::device;
    if (S_ISSOCK(st.st_mode)) return DosFileKind::socket;
    return DosFileKind::other;
}

}  // namespace

bool dosFillStandardHandles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower handles are open, so the lowest free one is fd itself.
        const int got = ::open("/dev/null", O_RDWR);
        // Also taken when the open failed with -1. Handles filled in earlier rounds stay open on
        // /dev/null.
        if (got != fd) {
            if (got >= 0) ::close(got);
            return false;
        }
    }
    return true;
}

void dosHoldStops() {
    struct sigaction note {};
    note.sa_handler = noteStop;
    sigemptyset(&note.sa_mask);
    for (const int s : stopSignals) sigaddset(&note.sa_mask, s);
    // Restarted calls keep a signal from failing a read, write or sync of a
    // change in progress; a wait between lock attempts that a signal cuts
    // sleeps out the rest, so a deletion takes its usual time.
    note.sa_flags = SA_RESTART;
    for (const int s : stopSignals) {
        struct sigaction was {};
        // A signal whose disposition cannot be read still gets the handler; only one known to be
        // ignored is passed over.
        if (::sigaction(s, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &note, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

int dosStopRequested() { return stopSignal; }

// Handing back the earlier hook lets a caller put it back when its own use ends.
DosStopHook dosSetFatalStopHook(DosStopHook hook) {
    const DosStopHook earlier = dos_detail::dosProcess.fatalStopHook;
    dos_detail::dosProcess.fatalStopHook = hook;
    return earlier;
}

DosStopHook dosFatalStopHook() { return dos_detail::dosProcess.fatalStopHook; }

const char* dosSignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

int dosConsoleWrite(DosStream stream, const char* text, size_t length) {
    const int fd = stream == DosStream::output ? STDOUT_FILENO : STDERR_FILENO;
    dosBeforeConsoleWrite();
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing would repeat forever, so it is reported as an I/O error
        // although errno was not set.
        if (n == 0) return EIO;
        // If 4 of 10 bytes were taken, the next round writes the remaining 6 from text + 4.
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

const char* dosErrorText(int error) { return std::strerror(error); }

DosFileKind dosPathKind(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return DosFileKind::none;
    struct stat st;
    if (::stat(host, &st) != 0) return DosFileKind::none;
    return kindOf(st);
}

bool dosNameIsRegularFile(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return false;
    struct stat st;
    return ::lstat(host, &st) == 0 && S_ISREG(st.st_mode);
}

// An empty regular file also gives 0, so the result alone does not tell it from a missing path.
uint64_t dosPathSize(const char* path) {
    char host[512];
    if (!dosPathToHost(path, host, sizeof host)) return 0;
    struct stat st;
    if (::stat(host, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

DosFileKind dosHandleKind(int16_t handle) {
    struct stat st;
    if (handle < 0 || ::fstat(handle, &st) != 0) return DosFileKind::none;
    return kindOf(st);
}

const char* dosFileKindWords(DosFileKind kind) {
    switch (kind) {
    case DosFileKind::none:
        return "not to be found";
    case DosFileKind::regular:
        return "a regular file";
    case DosFileKind::directory:
        return "a directory";
    case DosFileKind::fifo:
        return "a FIFO";
    case DosFileKind::device:
        return "a device";
    case DosFileKind::socket:
        return "a socket";
    case DosFileKind::other:
        break;
    }
    return "a special file";
}

bool dosArmScratch(const char* directory, const char* const* files, unsigned count) {
    dos_detail::ScratchNames& scratch = dos_detail::dosProcess.scratch;
    // Disarmed before the names are overwritten, so that a stop during the copying does not act on
    // a half-replaced set. A refusal below leaves it at 0, and the earlier names are then no
    // longer removed.
    scratch.armed = 0;
    if (count > dos_detail::scratchFileLimit || !copyScratchPath(scratch.directory, directory)) return false;
    for (unsigned i = 0; i < count; ++i)
        if (!copyScratchPath(scratch.files[i], files[i])) return false;
    scratch.fileCount = count;
    // Hooks go in once per process, since each atexit call would add another run; later arming
    // only changes the names they read.
    if (!scratch.hooked) {
        scratch.hooked = true;
        std::atexit(removeScratchAtExit);
        for (const int s : stopSignals) {
            struct sigaction action {};
            action.sa_handler = removeScratchAtSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(s, &action, nullptr);
        }
    }
    scratch.armed = 1;
    return true;
}

void dosRemoveScratch() {
    dos_detail::ScratchNames& scratch = dos_detail::dosProcess.scratch;
    if (scratch.armed == 0) return;
    // Cleared first, so a second call, such as the exit hook after a removal by the tool itself,
    // does nothing.
    scratch.armed = 0;
    // Files go before the directory because rmdir refuses one that is not empty; a directory
    // holding anything else therefore stays.
    for (unsigned i = 0; i < scratch.fileCount; ++i) ::unlink(scratch.files[i]);
    ::rmdir(scratch.directory);
}

}  // namespace ixcore
