// SPDX-License-Identifier: MIT
// The platform layer's write groups: writes of one change kept until
// something needs them, made before a read of their bytes, a header write,
// an unlock, a reset and the group's end; and a kept write that fails
// failing the group.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/dos.h"
#include "support/test_support.h"

namespace {

using ixtest::TempDir;

// A file of 8 KiB of 0x11 opened through the layer.
struct GroupFile {
    std::string path;
    int16_t handle = -1;
};

GroupFile makeFile(const TempDir& dir, const std::string& name) {
    GroupFile f;
    f.path = dir / name;
    ixtest::writeFile(f.path, std::vector<uint8_t>(8192, 0x11));
    f.handle = ixcore::dosOpen(f.path.c_str(), ixcore::DosAccess::readWrite, ixcore::DosSharing::denyNone);
    EXPECT_GE(f.handle, 0);
    return f;
}

// The byte at pos as the file holds it (not through the layer).
uint8_t onDisk(const GroupFile& f, uint32_t pos) { return ixtest::readFile(f.path).at(pos); }

bool put(const GroupFile& f, uint32_t pos, uint8_t fill, uint16_t length = 16) {
    const std::vector<uint8_t> bytes(length, fill);
    return ixcore::dosWriteAt(f.handle, pos, bytes.data(), length) == length;
}

uint8_t get(const GroupFile& f, uint32_t pos) {
    uint8_t b = 0;
    EXPECT_EQ(ixcore::dosReadAt(f.handle, pos, &b, 1), 1);
    return b;
}

class WriteGroup : public ::testing::Test {
protected:
    void SetUp() override {
        ixcore::clearDosFaults();
        a = makeFile(dir, "A.DAT");
        b = makeFile(dir, "B.IDX");
        lock = makeFile(dir, "L.DAT");
    }
    void TearDown() override {
        for (GroupFile* f : {&a, &b, &lock})
            if (f->handle >= 0) ixcore::dosClose(f->handle);
    }
    TempDir dir;
    GroupFile a, b, lock;
};

// Each thing that needs the kept writes makes them, and nothing before it
// does: the writes keep their bytes and their counts, and a read through the
// layer always sees what was written.
TEST_F(WriteGroup, KeptWritesAreMadeWhenSomethingNeedsThem) {
    enum class Need { readOfTheirBytes, headerWrite, unlock, diskReset, end };
    uint8_t old = 0x11;   // what the earlier case left
    for (const Need need : {Need::readOfTheirBytes, Need::headerWrite, Need::unlock, Need::diskReset, Need::end}) {
        SCOPED_TRACE(static_cast<int>(need));
        const uint8_t fill = static_cast<uint8_t>(0x30 + static_cast<int>(need));
        ASSERT_EQ(ixcore::dosLockByte(lock.handle, 100), ixcore::DosLockResult::done);
        ixcore::dosBeginWriteGroup();
        ixcore::resetDosCounters();
        ASSERT_TRUE(put(a, 1024, fill));
        ASSERT_TRUE(put(b, 2048, fill));
        ASSERT_TRUE(put(a, 4096, fill));
        // Kept: the files still hold the old bytes, and a read elsewhere
        // in them makes nothing.
        EXPECT_EQ(ixcore::dosCounters.writes, 0u);
        EXPECT_EQ(get(a, 3000), 0x11);
        EXPECT_EQ(onDisk(a, 1024), old);
        EXPECT_EQ(onDisk(b, 2048), old);
        switch (need) {
        case Need::readOfTheirBytes:
            EXPECT_EQ(get(b, 2050), fill);
            break;
        case Need::headerWrite:
            ASSERT_TRUE(put(a, 0, fill, 8));
            EXPECT_EQ(onDisk(a, 0), fill);
            break;
        case Need::unlock:
            EXPECT_EQ(ixcore::dosUnlockByte(lock.handle, 100), ixcore::DosLockResult::done);
            break;
        case Need::diskReset:
            ixcore::dosDiskReset();
            break;
        case Need::end:
            EXPECT_TRUE(ixcore::dosEndWriteGroup());
            break;
        }
        EXPECT_EQ(onDisk(a, 1024), fill);
        EXPECT_EQ(onDisk(b, 2048), fill);
        EXPECT_EQ(onDisk(a, 4096), fill);
        EXPECT_EQ(ixcore::dosCounters.writes, need == Need::headerWrite ? 4u : 3u);
        EXPECT_TRUE(ixcore::dosEndWriteGroup());
        if (need != Need::unlock) {
            EXPECT_EQ(ixcore::dosUnlockByte(lock.handle, 100), ixcore::DosLockResult::done);
        }
        EXPECT_EQ(ixcore::dosHeldByteCount(lock.handle), 0);
        old = fill;
    }
}

// Two writes of the same bytes keep their order: the second is an ordering
// point for the first, so the later bytes are the ones that stay.
TEST_F(WriteGroup, AWriteOverKeptBytesComesAfterThem) {
    ixcore::dosBeginWriteGroup();
    ASSERT_TRUE(put(a, 1000, 0x41, 32));
    ASSERT_TRUE(put(a, 1016, 0x42, 32));
    EXPECT_EQ(onDisk(a, 1000), 0x41);   // the first went out before the second was kept
    EXPECT_TRUE(ixcore::dosEndWriteGroup());
    const std::vector<uint8_t> bytes = ixtest::readFile(a.path);
    EXPECT_EQ(bytes[1015], 0x41);
    EXPECT_EQ(bytes[1016], 0x42);
    EXPECT_EQ(bytes[1047], 0x42);
    EXPECT_EQ(bytes[1048], 0x11);
}

// A fault a test injects fails its write at once, as without a group; a
// kept write the system refuses when it is made fails the group's end, and
// a header write that had to make it first fails too.
TEST_F(WriteGroup, AFailedWriteFailsTheGroup) {
    ixcore::dosBeginWriteGroup();
    ixcore::injectDosFault(ixcore::DosOp::write, 1);
    const uint8_t byte = 0x55;
    EXPECT_EQ(ixcore::dosWriteAt(a.handle, 500, &byte, 1), 0);
    ixcore::clearDosFaults();
    EXPECT_TRUE(ixcore::dosEndWriteGroup());

    for (const bool byHeader : {false, true}) {
        SCOPED_TRACE(byHeader);
        GroupFile c = makeFile(dir, byHeader ? "C2.DAT" : "C1.DAT");
        ixcore::dosBeginWriteGroup();
        ASSERT_TRUE(put(c, 600, 0x66));
        // The handle's descriptor now names the file opened for reading only:
        // the kept write is refused when it is made.
        const int readOnly = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        ASSERT_EQ(::dup2(readOnly, c.handle), c.handle);
        ::close(readOnly);
        if (byHeader) {
            const uint8_t header = 0x77;
            EXPECT_EQ(ixcore::dosWriteAt(c.handle, 0, &header, 1), -1);
        }
        EXPECT_FALSE(ixcore::dosEndWriteGroup());
        EXPECT_EQ(onDisk(c, 600), 0x11);
        EXPECT_EQ(onDisk(c, 0), 0x11);
        ixcore::dosBeginWriteGroup();   // a new group starts sound
        EXPECT_TRUE(ixcore::dosEndWriteGroup());
        ixcore::dosClose(c.handle);
    }
}

}  // namespace
