// SPDX-License-Identifier: MIT
// The sharing-mode contract as another program sees it: a second process takes
// the byte at 2^62 of a file by hand with fcntl, and the layer's opens must
// yield to it and hold it as the mapping table says.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/dos.h"
#include "support/test_support.h"

namespace {

using ixcore::DosAccess;
using ixcore::DosSharing;
using ixtest::TempDir;

constexpr off_t shareByte = off_t{1} << 62;

// What the other program holds on the file while the layer opens it.
enum class Held { nothing, readLock, writeLock, wholeFileFlock };

// One probe of the other program: fcntl(F_OFD_SETLK) of one byte, or a
// non-blocking flock. 'y' taken, 'n' refused.
char probe(int fd, Held what, off_t at = shareByte) {
    if (what == Held::nothing) return 'y';
    if (what == Held::wholeFileFlock) return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = what == Held::readLock ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'y' : 'n';
}

// A second process with its own open of path. It answers each probe it is
// sent and keeps what it took until it is told to end.
struct OtherProgram {
    pid_t pid = -1;
    int toChild = -1, fromChild = -1;

    explicit OtherProgram(const std::string& path) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            const int fd = ::open(path.c_str(), O_RDWR);
            // A request is the held kind and the offset from the share byte.
            struct Request {
                Held what;
                int64_t delta;
            } q;
            while (::read(down[0], &q, sizeof q) == static_cast<ssize_t>(sizeof q)) {
                const char c = fd < 0 ? 'e' : probe(fd, q.what, shareByte + q.delta);
                if (::write(up[1], &c, 1) != 1) break;
            }
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        toChild = down[1];
        fromChild = up[0];
    }
    ~OtherProgram() {
        if (toChild >= 0) ::close(toChild);
        if (fromChild >= 0) ::close(fromChild);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
    // Asks for a lock (kept if taken); 'y', 'n', or 'e' when the child is lost.
    char take(Held what, int64_t delta = 0) {
        struct {
            Held what;
            int64_t delta;
        } q{what, delta};
        char c = 'e';
        if (::write(toChild, &q, sizeof q) != static_cast<ssize_t>(sizeof q) || ::read(fromChild, &c, 1) != 1)
            return 'e';
        return c;
    }
};

const char* name(DosSharing s) {
    switch (s) {
    case DosSharing::compatibility: return "compatibility";
    case DosSharing::denyReadWrite: return "deny-read-write";
    case DosSharing::denyWrite: return "deny-write";
    case DosSharing::denyNone: return "deny-none";
    case DosSharing::noLock: return "no lock";
    }
    return "?";
}
const char* name(Held h) {
    switch (h) {
    case Held::nothing: return "nothing";
    case Held::readLock: return "a read lock";
    case Held::writeLock: return "a write lock";
    case Held::wholeFileFlock: return "an exclusive flock";
    }
    return "?";
}

DosAccess accessFor(DosSharing s) { return s == DosSharing::denyWrite ? DosAccess::readOnly : DosAccess::readWrite; }

constexpr DosSharing everySharing[] = {DosSharing::denyNone, DosSharing::denyWrite, DosSharing::denyReadWrite,
                                       DosSharing::compatibility, DosSharing::noLock};

bool readsOnly(DosSharing s) { return s == DosSharing::denyNone || s == DosSharing::denyWrite; }

// The other program's lock decides whether an open is admitted: a read lock
// admits the shared opens only, a write lock none (but the unlocked read of
// the configuration file), and flock takes no part in the contract.
TEST(PlatformShare, AnotherProgramsLockDecidesTheOpen) {
    TempDir dir;
    const std::string path = dir / "F.DAT";
    ixtest::writeFile(path, std::vector<uint8_t>(300, 0x41));
    for (const Held held : {Held::nothing, Held::readLock, Held::writeLock, Held::wholeFileFlock}) {
        OtherProgram other(path);
        ASSERT_EQ(other.take(held), 'y') << name(held);
        for (const DosSharing s : everySharing) {
            bool admitted = true;
            if (held == Held::readLock) admitted = readsOnly(s) || s == DosSharing::noLock;
            if (held == Held::writeLock) admitted = s == DosSharing::noLock;
            const int16_t h = ixcore::dosOpen(path.c_str(), accessFor(s), s);
            EXPECT_EQ(h >= 0, admitted) << name(s) << " open while the other program holds " << name(held);
            if (h >= 0) {
                // The handle works as a handle; a refused one left nothing open.
                uint8_t byte = 0;
                EXPECT_EQ(ixcore::dosReadAt(h, 10, &byte, 1), 1);
                EXPECT_EQ(byte, 0x41);
                EXPECT_EQ(ixcore::dosClose(h), 0);
            }
        }
    }
}

// What each open holds, seen by the other program: one byte at 2^62, read
// locked by the shared opens and write locked by the exclusive ones and by
// creation; the bytes beside it stay free, and closing lets it go.
TEST(PlatformShare, EachOpenHoldsTheShareByteAsTheTableSays) {
    TempDir dir;
    const std::string path = dir / "F.DAT";
    ixtest::writeFile(path, std::vector<uint8_t>(300, 0));
    struct Case {
        DosSharing sharing;
        bool create;
        char otherReads, otherWrites;
    };
    const Case cases[] = {
        {DosSharing::denyNone, false, 'y', 'n'},      {DosSharing::denyWrite, false, 'y', 'n'},
        {DosSharing::denyReadWrite, false, 'n', 'n'}, {DosSharing::compatibility, false, 'n', 'n'},
        {DosSharing::noLock, false, 'y', 'y'},        {DosSharing::compatibility, true, 'n', 'n'},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.create ? "creation" : name(c.sharing));
        const std::string target = c.create ? dir / "NEW.DAT" : path;
        const int16_t h = c.create ? ixcore::dosCreateNew(target.c_str())
                                   : ixcore::dosOpen(target.c_str(), accessFor(c.sharing), c.sharing);
        ASSERT_GE(h, 0) << what;
        // Each probe from a fresh open of its own, so that one probe's lock
        // does not decide the next.
        {
            OtherProgram other(target);
            EXPECT_EQ(other.take(Held::readLock), c.otherReads) << what;
        }
        {
            OtherProgram other(target);
            EXPECT_EQ(other.take(Held::writeLock), c.otherWrites) << what;
        }
        {
            OtherProgram other(target);
            EXPECT_EQ(other.take(Held::writeLock, -1), 'y') << what << ": the byte below the share byte";
            EXPECT_EQ(other.take(Held::writeLock, 1), 'y') << what << ": the byte above the share byte";
            // The whole-file lock of flock is no part of it: nothing refuses it.
            EXPECT_EQ(other.take(Held::wholeFileFlock), 'y') << what;
        }
        EXPECT_EQ(ixcore::dosClose(h), 0);
        OtherProgram after(target);
        EXPECT_EQ(after.take(Held::writeLock), 'y') << what << ": closed, the byte is free";
        if (c.create) ::unlink(target.c_str());
    }
}

// A read-only open that denies others' writes (as a checker or a repair tool
// holds a file it only reads) still write locks the share byte, and the
// handle refuses writes as a read-only one does.
TEST(PlatformShare, ReadOnlyExclusiveOpensHoldTheWriteLockAndDoNotWrite) {
    TempDir dir;
    const std::string path = dir / "F.DAT";
    ixtest::writeFile(path, std::vector<uint8_t>(300, 0x41));
    for (const DosSharing s : {DosSharing::denyReadWrite, DosSharing::compatibility}) {
        const int16_t h = ixcore::dosOpen(path.c_str(), DosAccess::readOnly, s);
        ASSERT_GE(h, 0) << name(s);
        {
            OtherProgram other(path);
            EXPECT_EQ(other.take(Held::readLock), 'n') << name(s);
        }
        uint8_t byte = 0;
        EXPECT_EQ(ixcore::dosReadAt(h, 10, &byte, 1), 1);
        EXPECT_EQ(byte, 0x41);
        const uint8_t other = 0x42;
        EXPECT_EQ(ixcore::dosWriteAt(h, 10, &other, 1), -1) << name(s);
        EXPECT_EQ(ixcore::dosClose(h), 0);
    }
    EXPECT_EQ(ixtest::readFile(path), std::vector<uint8_t>(300, 0x41));
}

// The one-byte record locks of a handle lie in the 32-bit range and never
// meet its share byte: a shared handle locks its highest lock address while
// another shared open comes in, and unlocks it again.
TEST(PlatformShare, ByteLocksAndTheShareByteDoNotMeet) {
    TempDir dir;
    const std::string path = dir / "DUMMYLOK.DAT";
    ixtest::writeFile(path, std::vector<uint8_t>(128, 0));
    const int16_t a = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyNone);
    ASSERT_GE(a, 0);
    EXPECT_EQ(ixcore::dosLockByte(a, 0xFFFFFFFFu), ixcore::DosLockResult::done);
    EXPECT_EQ(ixcore::dosLockByte(a, 0), ixcore::DosLockResult::done);
    {
        OtherProgram other(path);
        EXPECT_EQ(other.take(Held::readLock), 'y');   // the share byte is only read locked
        EXPECT_EQ(other.take(Held::writeLock, -static_cast<int64_t>(shareByte) + 0xFFFFFFFFll), 'n');
    }
    const int16_t b = ixcore::dosOpen(path.c_str(), DosAccess::readWrite, DosSharing::denyNone);
    EXPECT_GE(b, 0);
    EXPECT_EQ(ixcore::dosUnlockByte(a, 0xFFFFFFFFu), ixcore::DosLockResult::done);
    EXPECT_EQ(ixcore::dosUnlockByte(a, 0), ixcore::DosLockResult::done);
    {
        OtherProgram other(path);
        EXPECT_EQ(other.take(Held::writeLock), 'n');   // a and b still hold their opens
    }
    if (b >= 0) ixcore::dosClose(b);
    ixcore::dosClose(a);
}

// A local file system keeps its page cache: nothing there is opened direct.
TEST(PlatformShare, LocalFilesKeepThePageCache) {
    TempDir dir;
    const std::string path = dir / "F.DAT";
    ixtest::writeFile(path, std::vector<uint8_t>(300, 0));
    for (const DosSharing s : everySharing) {
        const int16_t h = ixcore::dosOpen(path.c_str(), accessFor(s), s);
        ASSERT_GE(h, 0);
        EXPECT_FALSE(ixcore::dosDirectHandle(h)) << name(s);
        EXPECT_EQ(::fcntl(h, F_GETFL) & O_DIRECT, 0) << name(s);
        ixcore::dosClose(h);
    }
}

}  // namespace
