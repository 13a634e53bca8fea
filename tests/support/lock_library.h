// SPDX-License-Identifier: MIT
// Shared test helpers of the lock, record and space tests: a started library
// with a lock file as file 0, a second handle on the lock file, and a forked
// process that holds lock bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "index/start_up.h"
#include "locks/lock_mode.h"
#include "platform/dos.h"
#include "support/file_images.h"
#include "support/test_support.h"

namespace ixtest {


using namespace ixcore;

inline constexpr uint16_t sharedPermanent = modeShared | modePermanent;   // how the board's sets are opened

// The test's handle started, with the lock file open as file 0 the way the
// pack run opens it. Everything is closed and released at the end; the
// handle outlives the object.
struct LockLibrary {
    IndexLayer& ix;
    TempDir dir;
    std::string lockPath = dir / "DUMMYLOK.DAT";

    explicit LockLibrary(IndexLayer& handle, bool openLockFile = true) : ix(handle) {
        clearDosFaults();
        ix.ioError = ix.isamError = 0;
        ix.isamErrorFile = 0;
        ix.lockMode = LOCK_OFF;
        ix.lockSkipOnce = false;
        clearLockTable(ix);
        EXPECT_EQ(initFileTables(ix, 12, 16, 8), 0);
        writeFile(lockPath, headerAreaBytes(fixedHeader(128)));
        if (openLockFile) {
            EXPECT_EQ(openFile(ix, 0, lockPath.c_str(), sharedPermanent), 0);
        }
    }
    ~LockLibrary() {
        clearDosFaults();
        ix.lockMode = LOCK_OFF;
        ix.lockSkipOnce = false;
        clearLockTable(ix);
        if (ix.fileTable == nullptr) return;
        for (int16_t i = 0; i < ix.fileCount; ++i) {
            FileControl& e = ix.fileTable[i];
            if (e.state == stateOpen && e.header.memberIndex == 0 && e.handle >= 0) dosClose(e.handle);
        }
        releaseFileTables(ix);
    }
    LockLibrary(const LockLibrary&) = delete;
    LockLibrary& operator=(const LockLibrary&) = delete;

    // Writes the bytes as file name and opens it under fileNo with mode.
    std::string open(FileNo fileNo, const std::string& name, const std::vector<uint8_t>& bytes,
                     uint16_t mode = sharedPermanent) {
        const std::string path = dir / name;
        writeFile(path, bytes);
        EXPECT_EQ(openFile(ix, fileNo, path.c_str(), mode), 0) << name;
        return path;
    }
};

// Another open file description of the lock file: its byte locks conflict
// with the library's as another process's would.
struct OtherHandle {
    int16_t handle;
    explicit OtherHandle(const std::string& lockPath)
        : handle(dosOpen(lockPath.c_str(), DosAccess::readWrite, DosSharing::noLock)) {
        EXPECT_GE(handle, 0);
    }
    ~OtherHandle() {
        if (handle >= 0) dosClose(handle);
    }
    OtherHandle(const OtherHandle&) = delete;
    OtherHandle& operator=(const OtherHandle&) = delete;

    // True when the byte is locked by someone else; the probe leaves nothing held.
    bool sees(uint32_t address) {
        const DosLockResult r = dosLockByte(handle, address);
        if (r == DosLockResult::done) dosUnlockByte(handle, address);
        return r == DosLockResult::refused;
    }
};

// A child process that locks the given bytes of the lock file and holds them
// until the object goes.
struct ForkedHolder {
    pid_t pid = -1;
    int toParent[2] = {-1, -1};
    int toChild[2] = {-1, -1};
    bool holding = false;

    ForkedHolder(const std::string& lockPath, const std::vector<uint32_t>& addresses) {
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            const int16_t h = dosOpen(lockPath.c_str(), DosAccess::readWrite, DosSharing::noLock);
            char ok = h >= 0 ? 'y' : 'n';
            for (uint32_t a : addresses)
                if (ok == 'y' && dosLockByte(h, a) != DosLockResult::done) ok = 'n';
            if (::write(toParent[1], &ok, 1) != 1) ::_exit(2);
            char go;
            if (::read(toChild[0], &go, 1) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        char ok = 'n';
        holding = pid > 0 && ::read(toParent[0], &ok, 1) == 1 && ok == 'y';
    }
    ~ForkedHolder() {
        if (pid <= 0) return;
        const char go = 'g';
        [[maybe_unused]] const ssize_t sent = ::write(toChild[1], &go, 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(toParent[0]);
        ::close(toChild[1]);
    }
    ForkedHolder(const ForkedHolder&) = delete;
    ForkedHolder& operator=(const ForkedHolder&) = delete;
};

}  // namespace ixtest
