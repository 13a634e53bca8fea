// SPDX-License-Identifier: MIT
// Test support for indexes: an index-file writer that lays out B-link trees
// bottom-up from key lists, and a walker and checker that read any index
// through the library's node pool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/file_control.h"
#include "files/file_header.h"
#include "files/types.h"
#include "index/pool.h"
#include "support/test_support.h"

namespace ixtest {

using Bytes = std::vector<uint8_t>;

// One key of an index and the record it names. For an index with
// duplicates the builder writes pos into the key's last 4 bytes (most
// significant first), so callers may leave them as they like.
struct TreeKey {
    Bytes key;
    uint32_t pos = 0;
};

// One index of a file: its definition, its keys and the shape of its tree.
struct IndexLayout {
    int16_t keyLength = 8;
    uint8_t keyType = 0;  // keyTypeBytes / keyTypeReversed, compression bits
    bool duplicates = false;
    std::vector<TreeKey> keys;  // any order; the builder sorts them
    int leafFill = 0;           // entries per leaf; 0 = as many as fit
    int interiorFill = 0;       // children per interior node; 0 = as many as fit
    // Explicit entries per leaf, in order (0 = an empty leaf, as deletions
    // leave in packnet); overrides leafFill and must add up to the keys.
    std::vector<int> leafSizes;
};

struct BuiltIndex {
    uint32_t root = 0;
    // levels[0] are the leaves left to right, the last level holds the root.
    std::vector<std::vector<uint32_t>> levels;
    std::vector<TreeKey> sortedKeys;  // the keys in index order, suffixes written
    ixcore::FileHeader header;        // as written to disk
};

struct BuiltFile {
    uint16_t nodeSize = 0;
    uint32_t fileSize = 0;
    std::vector<BuiltIndex> indexes;  // [0] the host index, then the members
};

struct IndexFileOptions {
    uint16_t nodeSize = 1024;
    uint16_t fileMode = ixcore::modePermanent;
    int freeNodes = 0;          // nodes chained on the host's free-node list after the trees
    uint8_t unusedByte = 0xA7;  // fills node bytes no entry uses, so stray reads show
};

// Writes a complete index file at path: host header, member headers, every
// tree, the free-node list. Throws std::runtime_error when a node cannot hold
// the requested fill.
BuiltFile buildIndexFile(const std::string& path, const std::vector<IndexLayout>& indexes,
                         const IndexFileOptions& options = {});

// Key order of a key type, as the library defines it (bit 0x10 ignored).
bool keyLess(const Bytes& a, const Bytes& b, uint8_t keyType);

// Helpers for making keys in tests.
Bytes textKey(const std::string& text, int16_t length, uint8_t pad = 0x20);
Bytes numberKey(uint32_t value, int16_t length);  // big-endian number in the first 4 bytes, then zeros

// Raw node access in a file that is not open, for hand-made damage.
Bytes readNodeBytes(const std::string& path, uint32_t pos, uint16_t nodeSize);
void writeNodeBytes(const std::string& path, uint32_t pos, const Bytes& node);

// --- Through the library (the index file must be open) ---------------------

struct LeafEntry {
    Bytes key;
    uint32_t pos = 0;
    uint32_t node = 0;
};

// Every entry of every leaf, leftmost leaf first along the right links.
std::vector<LeafEntry> collectLeafKeys(ixcore::IndexLayer& ix, ixcore::FileNo index);

// Checks the whole tree of an index; returns "" when it is a sound B-link
// tree, else a description of the first fault. Checked: per node owner,
// kind, counts and bytesUsed against the entries; keys strictly ascending;
// leaf high keys bounding their leaves and all-0xFF in the rightmost leaf;
// interior separators bounding their subtrees and all-0xFF last in the
// rightmost node of each level; right links per level matching the parents'
// children in order, leaf left links back, interior left links 0; all leaves
// on one level; every compressed entry decoded independently of the library
// and its lead and trail counts within the compression invariants.
std::string checkBLinkTree(ixcore::IndexLayer& ix, ixcore::FileNo index);

// Runs body in a child process with its standard output caught; returns the
// child's exit code (99 when body came back, -1 when killed by a signal).
int runInChild(const std::function<void()>& body, std::string* output = nullptr);

// Runs body in a child process and expects it to stop with "ixcore fatal
// error #number." and exit code 1; returns a failure text, "" when it did.
std::string expectFatalStop(int number, const std::function<void()>& body);

// Starts the tables of the test's handle and releases them afterwards,
// closing any handle still open without writing. The handle outlives it.
struct LibrarySession {
    ixcore::IndexLayer& ix;
    explicit LibrarySession(ixcore::IndexLayer& handle, int16_t buffers = 12, int16_t files = 22, int16_t sectors = 8);
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
};

// A built index file in a temporary directory, opened with openFile at
// fileNo (members after it) in the test's handle, freshly started. With
// lockFile a lock file is created at file number 0 first, for packnet's node
// locks.
struct IndexTestFile {
    LibrarySession session;
    TempDir dir;
    std::string path;
    BuiltFile built;
    ixcore::FileNo fileNo;
    IndexTestFile(ixcore::IndexLayer& ix, const std::vector<IndexLayout>& layouts, uint16_t openMode,
                  const IndexFileOptions& options = {}, bool lockFile = false, ixcore::FileNo fileNo = 1,
                  int16_t buffers = 12);
    ixcore::FileControl* index(int member = 0) const { return &session.ix.fileTable[fileNo + member]; }
};

}  // namespace ixtest
