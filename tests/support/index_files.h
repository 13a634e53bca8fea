// SPDX-License-Identifier: MIT
// Shared test helpers of the insertion and deletion tests: a started library with a lock
// file and index files made by the library or by the index builder, raw node
// and header reads from disk, the free-node list, and a lock probe.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "files/build.h"
#include "files/bytes.h"
#include "files/create.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "files/space_header.h"
#include "index/delete.h"
#include "index/insert.h"
#include "index/node.h"
#include "index/pool.h"
#include "index/search.h"
#include "locks/byte_locks.h"
#include "platform/dos.h"
#include "support/file_images.h"
#include "support/index_builder.h"
#include "support/test_support.h"

namespace ixtest {


using namespace ixcore;

// How the board's sets are opened: shared (packnet locks and re-reads) and permanent.
inline constexpr uint16_t openMode = modeShared | modePermanent;
inline constexpr FileNo hostNo = 1;   // file 0 is the lock file

// The shape of one index of a test file.
struct TestIndex {
    int16_t keyLength = 8;
    uint8_t keyType = 0;
    bool duplicates = false;
};

// A node as it lies on disk.
struct RawNode {
    uint32_t rightLink = 0, leftLink = 0;
    int16_t keyCount = 0;
    uint16_t bytesUsed = 0;
    uint8_t leafFlag = 0;
    int8_t ownerMember = 0;
    Bytes area;   // the entry area
};

// A key of the given length whose every byte is 0xFF: the high key of a
// rightmost node.
inline Bytes allFF(int16_t length) { return Bytes(static_cast<size_t>(length), 0xFF); }

inline RawNode decodeRaw(const Bytes& node) {
    RawNode r;
    r.rightLink = get32le(&node[0]);
    r.leftLink = get32le(&node[4]);
    r.keyCount = static_cast<int16_t>(get16le(&node[8]));
    r.bytesUsed = get16le(&node[10]);
    r.leafFlag = node[12];
    r.ownerMember = static_cast<int8_t>(node[13]);
    r.area.assign(node.begin() + nodeHeaderSize, node.end());
    return r;
}

inline RawNode rawNode(const std::string& path, uint32_t pos) {
    const uint16_t nodeSize = headerOnDisk(path).nodeSize;
    return decodeRaw(readNodeBytes(path, pos, nodeSize));
}

// The leaf's high key on disk, by the formula of the format.
inline Bytes rawHighKey(const RawNode& n, const FileHeader& index) {
    const uint32_t w = static_cast<uint32_t>(index.keyLength) + ((index.keyType & keyLeadCompression) ? 1 : 0) +
                       ((index.keyType & keyTrailCompression) ? 1 : 0);
    const bool pointer = index.duplicateFlag != 1;
    const uint32_t at = pointer ? (w + 4) * static_cast<uint32_t>(index.leafMaxEntries - 1) + 4
                                : w * static_cast<uint32_t>(index.leafMaxEntries - 1);
    return Bytes(n.area.begin() + at, n.area.begin() + at + static_cast<uint32_t>(index.keyLength));
}

// The host's free-node list as it lies on disk, head first.
inline std::vector<uint32_t> freeListOnDisk(const std::string& path) {
    std::vector<uint32_t> out;
    std::set<uint32_t> seen;
    for (uint32_t pos = headerOnDisk(path).freeListHead; pos != 0 && seen.insert(pos).second;) {
        out.push_back(pos);
        pos = rawNode(path, pos).rightLink;
    }
    return out;
}

// The test's handle started with the lock file as file 0 and one index file
// (host at file 1, members after it). Everything is released when the object
// goes; the handle outlives it.
struct IndexFiles {
    IndexLayer& ix;
    TempDir dir;
    std::string lockPath = dir / "LOCK.DAT";
    std::string path = dir / "TREE.IDX";
    std::unique_ptr<LibrarySession> session;
    int16_t members = 0;

    explicit IndexFiles(IndexLayer& handle, int16_t sectors = 8, int16_t buffers = 12) : ix(handle) {
        clearDosFaults();
        session = std::make_unique<LibrarySession>(ix, buffers, 22, sectors);
        EXPECT_EQ(createDataFile(ix, 0, lockPath.c_str(), 128, 0, openMode), 0);
        EXPECT_EQ(closeFile(ix, 0, 0), 0);
        EXPECT_EQ(openFile(ix, 0, lockPath.c_str(), openMode), 0);
    }

    // A new index file made by the library, opened as the board opens its sets.
    void create(const std::vector<TestIndex>& defs, uint16_t extensionSize = 0) {
        members = static_cast<int16_t>(defs.size() - 1);
        ASSERT_EQ(createIndexFile(ix, hostNo, path.c_str(), defs[0].keyLength, defs[0].keyType,
                                  defs[0].duplicates ? 1 : 0, members, extensionSize, openMode),
                  0);
        for (int16_t k = 1; k <= members; ++k) {
            const TestIndex& d = defs[static_cast<size_t>(k)];
            ASSERT_EQ(addIndexMember(ix, hostNo, d.keyLength, d.keyType, d.duplicates ? 1 : 0, k), 0);
        }
        close();
        open();
    }

    // An index file laid out by the builder.
    BuiltFile build(const std::vector<IndexLayout>& layouts, IndexFileOptions options = {}) {
        options.fileMode = openMode;
        BuiltFile built = buildIndexFile(path, layouts, options);
        members = static_cast<int16_t>(layouts.size() - 1);
        open();
        return built;
    }

    void open(uint16_t mode = openMode) { EXPECT_EQ(openFile(ix, hostNo, path.c_str(), mode), 0); }
    void close() { EXPECT_EQ(closeFile(ix, hostNo, 0), 0); }
    // Writes back what packsolo holds in memory, so the disk can be read.
    void reopen() {
        close();
        open();
    }

    FileControl* index(int k = 0) { return &ix.fileTable[hostNo + k]; }
};

// The key list of an index through the library: (full key, record position).
inline std::vector<std::pair<Bytes, uint32_t>> leafPairs(IndexLayer& ix, FileNo index) {
    std::vector<std::pair<Bytes, uint32_t>> out;
    for (const LeafEntry& e : collectLeafKeys(ix, index)) out.push_back({e.key, e.pos});
    return out;
}

inline std::string hexKey(const Bytes& k) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : k) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s += static_cast<char>(b);
        } else {
            s += "\\x";
            s += digits[b >> 4];
            s += digits[b & 15];
        }
    }
    return s;
}

// "" when the two key lists are equal, else where they first differ.
inline std::string keyListDifference(const std::vector<std::pair<Bytes, uint32_t>>& got,
                                     const std::vector<std::pair<Bytes, uint32_t>>& want) {
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
        std::string s = "at entry " + std::to_string(i) + " of " + std::to_string(got.size()) + " (expected " +
                        std::to_string(want.size()) + "): got ";
        s += i < got.size() ? "'" + hexKey(got[i].first) + "' @" + std::to_string(got[i].second) : "nothing";
        s += ", expected ";
        s += i < want.size() ? "'" + hexKey(want[i].first) + "' @" + std::to_string(want[i].second) : "nothing";
        return s;
    }
    return "";
}

// Lock bytes of the index file (its header and every node up to the file's
// end) that some handle holds, as seen from another open of the lock file.
inline std::vector<uint32_t> heldIndexLocks(IndexFiles& f) {
    std::vector<uint32_t> held;
    if constexpr (!multiUser) return held;
    const int16_t probe = dosOpen(f.lockPath.c_str(), DosAccess::readWrite, DosSharing::noLock);
    EXPECT_GE(probe, 0);
    FileControl* host = f.index();
    const uint32_t units = static_cast<uint32_t>(readFile(f.path).size()) / host->header.nodeSize + 2;
    for (uint32_t unit = 0; unit < units; ++unit) {
        const uint32_t address = lockByteAddress(host, unit * host->header.nodeSize);
        const DosLockResult r = dosLockByte(probe, address);
        if (r == DosLockResult::done) dosUnlockByte(probe, address);
        else held.push_back(address);
    }
    dosClose(probe);
    return held;
}

// The weaker soundness of a tree whose last change stopped part-way: the
// leaves in strictly ascending order along the right links, and every key
// found again by a search from the root. "" when sound.
inline std::string searchable(IndexLayer& ix, FileNo index) {
    const auto pairs = leafPairs(ix, index);
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0 && !(pairs[i - 1].first < pairs[i].first)) return "leaf keys out of order at " + std::to_string(i);
        if (findEqual(ix, index, pairs[i].first.data()) != pairs[i].second)
            return "key " + std::to_string(i) + " not found by a search";
    }
    return "";
}

inline Bytes key(const std::string& text, int16_t length) { return textKey(text, length); }

}  // namespace ixtest
