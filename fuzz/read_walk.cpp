// SPDX-License-Identifier: MIT
// The read side the harnesses share: every index of a set walked both ways,
// lookups around a few targets, and the physical scans of the data file.
#include "fuzz/read_walk.h"

#include <vector>

#include "files/errors.h"
#include "files/file_control.h"
#include "fuzz/board_session.h"
#include "isam/isam.h"
#include "isam/retrieve.h"

namespace ixfuzz {

namespace {

using namespace ixcore;

// Walks from the first (or last) record in the file's order until the walk
// reports an end or an error; a walk that outlasts the session's step limit
// never ends.
void walk(ixcore::Isam& ix, FileNo file, std::vector<uint8_t>& buffer, bool forward, uint32_t limit) {
    int16_t status = forward ? firstRecord(ix, file, buffer.data()) : lastRecord(ix, file, buffer.data());
    uint32_t steps = 0;
    while (status == 0) {
        if (++steps > limit) finding(forward ? "a forward walk does not end" : "a backward walk does not end");
        status = forward ? nextRecord(ix, file, buffer.data()) : previousRecord(ix, file, buffer.data());
    }
}

// A lookup by one target, then a few steps either way from where it landed.
void lookAround(ixcore::Isam& ix, FileNo index, const std::vector<uint8_t>& target, std::vector<uint8_t>& buffer) {
    using Lookup = int16_t (*)(Isam&, FileNo, const uint8_t*, void*);
    const Lookup lookups[] = {equalRecord, atLeastRecord, atMostRecord};
    for (Lookup lookup : lookups) {
        if (lookup(ix, index, target.data(), buffer.data()) != 0) continue;
        for (int i = 0; i < 3 && nextRecord(ix, index, buffer.data()) == 0; ++i) {
        }
        for (int i = 0; i < 3 && previousRecord(ix, index, buffer.data()) == 0; ++i) {
        }
        rereadRecord(ix, dataFileOf(ix, index), buffer.data());
    }
}

}  // namespace

void readSet(ixcore::Isam& ix, const ixcore::FileSetDef& def, const Board& board, uint32_t limit) {
    using namespace ixcore;
    const FileNo data = def.assignedFileNo;
    // Buffers of exactly the caller's size: a read past them is a finding.
    std::vector<uint8_t> buffer(def.dataRecordLength);
    const std::vector<uint8_t>& params = board.bytes[partParams];
    size_t paramAt = 0;
    for (int16_t i = 0; i < def.indexCount; ++i) {
        const FileNo index = static_cast<FileNo>(data + 1 + i);
        const size_t keyLength = static_cast<size_t>(def.indexList[i].keyLength);
        walk(ix, index, buffer, true, limit);
        walk(ix, index, buffer, false, limit);

        std::vector<std::vector<uint8_t>> targets;
        targets.emplace_back(keyLength, 0x00);
        targets.emplace_back(keyLength, 0xFF);
        if (firstRecord(ix, index, buffer.data()) == 0) targets.emplace_back(ix.foundKey, ix.foundKey + keyLength);
        for (int t = 0; t < 3 && !params.empty(); ++t) {
            std::vector<uint8_t> key(keyLength);
            for (size_t b = 0; b < keyLength; ++b) key[b] = params[paramAt++ % params.size()];
            targets.push_back(std::move(key));
        }
        for (const auto& target : targets) lookAround(ix, index, target, buffer);
    }
    walk(ix, data, buffer, true, limit);
    walk(ix, data, buffer, false, limit);
}

}  // namespace ixfuzz
