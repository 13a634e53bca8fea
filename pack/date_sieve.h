// SPDX-License-Identifier: MIT
// The pack run's note, taken in one pass over MEMBER.DAT before the scan, of
// the memberships the run's date rule keeps: the scan passes their index
// entries by without reading their records.
#pragma once

#include <cstdint>
#include <memory>

#include "isam/isam.h"
#include "isam/scan.h"

namespace ixcore {

// One bit per slot of the data file up to its logical end: set when the
// slot held an active record, dated not before the cut-off, whose key in
// the index is not null; that key is kept beside it (keyLength bytes a
// slot). In packsolo, which holds its files alone, each noted slot still
// holds the record the pass read (the run deletes only memberships dated
// before the cut-off). In packnet the notes are hints: a slot may have been
// changed since, but an entry is passed by only when its slot's noted key
// is the entry's own, and a membership of that key only gets younger when
// joined again (pack/README.md).
struct DateSieve {
    FileNo index = -1;
    SlotRange slots;          // wholeSlots 0: nothing noted, every entry takes the scan's own path
    uint16_t keyLength = 0;
    uint64_t notedCount = 0;
    std::unique_ptr<uint64_t[]> noted;
    std::unique_ptr<uint8_t[]> keys;
};

// False where the tests turned the sieve off (platform/test_hooks.h), so that
// a run reads every record.
bool dateSieveWanted();

// Reads the slots of the index's fixed-length data file in large pieces
// and notes those the date rule keeps against cutOff. A read that fails,
// or a file the sieve cannot describe (variable-length, keys with variable
// fields), ends the pass: what was noted before stays, the rest is left to
// the scan.
DateSieve sieveByDate(Isam& ix, FileNo index, int32_t cutOff);

// True when the entry (its key, its record position) may be passed by: its
// slot was noted and its record builds exactly this key, as the scan's own
// check of a record read through the index would find.
bool sievePasses(Isam& ix, const DateSieve& sieve, RecordPos pos, const uint8_t* key);

// The scan's pass-by test of the sieve (sievePasses), for a scan of the
// index the sieve was taken for; none for another index or an empty sieve.
// The sieve must outlive the scan.
ScanPassBy passByDate(const DateSieve& sieve, FileNo index);

}  // namespace ixcore
