// SPDX-License-Identifier: MIT
// The error setters, the fatal stop and the library's block allocator.
#include "files/errors.h"

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace ixcore {

// Returns the number it stores, so a caller can record a failure and leave in one statement, as in
// `return setIoError(ix, READ_ONLY)`. Each call replaces the previous number, so ioError holds
// only the latest one.
int16_t setIoError(ErrorState& ix, int16_t error) {
    ix.ioError = error;
    return error;
}

// Leaves ioError alone: a file-level cause recorded earlier stays readable beside the record-level
// number and the file it concerns.
int16_t setIsamError(ErrorState& ix, int16_t error, FileNo file) {
    ix.isamError = error;
    ix.isamErrorFile = file;
    return error;
}

namespace {

// One row pairs a stop number with its text. The words are string literals, so the pointer
// fatalStopMeaning hands out stays valid for the whole run and must not be freed.
struct FatalMeaning {
    int number;
    const char* words;
};

// Rows are found by number, not by position, so their order is free. Each text is set into the
// middle of fatalStop's stderr line, between a colon and a semicolon, hence no capital and no full
// stop. A stop number added without a row here still stops the program, but prints no meaning.
constexpr FatalMeaning fatalMeanings[] = {
    {FATAL_DIRTY_AT_CLOSE, "a file being closed has a changed node while it is not marked as being changed"},
    {FATAL_SEARCH_RANGE, "the halving search in an index node ended with an inverted range"},
    {FATAL_DIRTY_HIT, "a node lookup met a buffer marked changed"},
    {FATAL_NO_POINTER, "the pointer of an entry was asked for in a node layout without pointers"},
    {FATAL_KEY_TYPE, "an index's key type cannot be compared"},
    {FATAL_PREV_NEGATIVE_COUNT, "a step back met an index node with a negative key count"},
    {FATAL_FIRST_KEY_ZERO, "the descent to an index's first key met node position 0"},
    {FATAL_LAST_KEY_ZERO, "the descent to an index's last key met node position 0"},
    {FATAL_DESCENT_NO_ENTRY, "the descent to a leaf found no qualifying entry in an interior node"},
    {FATAL_DESCENT_ZERO, "the descent to a leaf met node position 0"},
    {FATAL_NEGATIVE_COUNT, "an index node was given a negative key count"},
    {FATAL_INSERT_NO_ENTRY, "a key insertion found no qualifying entry in an interior node"},
    {FATAL_INSERT_ZERO, "a key insertion's descent met node position 0"},
    {FATAL_DELETE_NO_ENTRY, "a key deletion found no qualifying entry in an interior node"},
    {FATAL_DELETE_ZERO, "a key deletion's descent met node position 0"},
    {FATAL_BAD_STATE, "a file table entry has an unknown state"},
    {FATAL_SEGMENT_MODE, "a key segment has an undefined mode"},
    {FATAL_WRITE_OWNER, "a node about to be written belongs to another index than its file entry"},
    {FATAL_READ_OWNER, "a node read from an index file belongs to another index than the one asked for"},
    {FATAL_ENTRY_NUMBER, "an index entry number is out of range"},
    {FATAL_COMPRESSION_COUNTS, "an index entry's compression counts exceed its stored key length"},
    {FATAL_INSERT_POSITION, "an index entry was to be inserted with an inconsistent search result"},
    {FATAL_REENCODE, "an insertion would make the next entry's re-encoding drop more bytes than it adds"},
    {FATAL_NODE_ZERO, "node position 0 was asked for"},
    {FATAL_REPAIR_EMPTY, "removing an index entry leaves the following entry with no bytes"},
    {FATAL_TOO_DEEP, "an index passes more than 9 interior levels (its node size is too small for its keys)"},
    {FATAL_NO_PARENT, "reclaiming an emptied index node found no parent on the descent path"},
    {FATAL_LEAF_NO_PARENT, "the index leaf to reclaim has no parent"},
    {FATAL_COLLAPSE_NOT_FIRST, "an index root collapses while the removed child is not its first"},
    {FATAL_COLLAPSE_NO_RIGHT, "an index root collapses without a right node to take its place"},
    {FATAL_SEPARATOR_NO_PARENT, "no parent for an index separator replacement"},
    {FATAL_SEPARATOR_OVERFLOW, "an index separator replacement overflows its node"},
    {FATAL_NODE_COUNTS, "an index node claims more entries or bytes than it can hold"},
    {FATAL_NODE_LINK, "an index node link points into the header area or past the end of the file"},
    {FATAL_CHAIN_CYCLE, "a chain (delete chain, free-node list, level walk) does not end"},
    {FATAL_ENTRY_BOUNDS, "an index entry runs past its node's entry area"},
    {FATAL_RECORD_KEY, "a step through an index reached a record that does not carry the key it was found by"},
    {FATAL_KEY_ORDER, "a step to the next or previous key did not get past the key it started from (keys out of "
                      "order)"},
    {FATAL_LEAD_COUNT, "a compressed index entry takes leading bytes its predecessor does not store"},
};

}  // namespace

const char* fatalStopMeaning(int number) {
    for (const FatalMeaning& m : fatalMeanings)
        if (m.number == number) return m.words;
    // An empty string rather than null, because fatalStop passes the result straight to a %s.
    // Number 217, for example, has no row and ends here.
    return "";
}

void fatalStop(int number) {
    // The hook runs before anything is printed. If it returns, the stop goes on to the messages
    // and the exit; to keep the process alive it has to leave by another way than returning.
    if (const DosStopHook hook = dosFatalStopHook(); hook != nullptr) hook(number);
    std::printf("\nixcore fatal error #%d.\n", number);
    std::fputs("\a\a\a\a\a\a\a\a\a\a\a\a\a\a", stdout);
    // The number alone tells the sysop nothing; the damage goes to stderr,
    // the format's message stays as it is on stdout.
    std::fflush(stdout);
    std::fprintf(stderr, "ixcore fatal error #%d: %s; nothing more was written to the files.\n", number,
                 fatalStopMeaning(number));
    // exit() flushes stdio; nothing of the library is written any more.
    std::exit(1);
}

void* zeroAlloc(uint16_t count, uint16_t size) {
    if (count == 0 || size == 0) count = size = 1;
    // Widened before multiplying: the largest product, 65535 x 65535 = 4294836225, still fits in
    // 32 bits, so the limit test below sees the true size. 256 x 256 = 65536 is refused, 255 x 257
    // = 65535 passes.
    const uint32_t bytes = static_cast<uint32_t>(count) * size;
    if (bytes >= 65536u) return nullptr;
    // Null on exhaustion as well; no error number is set here, so reporting it is up to the
    // caller.
    return std::calloc(bytes, 1);
}

// Pairs with the calloc in zeroAlloc. Null is accepted and does nothing, so a failed allocation
// needs no test before release.
void releaseBlock(void* block) { std::free(block); }

void reverseBytes(uint8_t* bytes, size_t length) {
    // Without this, a length of 0 would wrap length - 1 to the largest size_t and the loop would
    // run far outside the block.
    if (length < 2) return;
    // Swaps inward from both ends, in place. With 5 bytes it swaps 0 with 4 and 1 with 3, then
    // stops at i = j = 2, leaving the middle byte; with 4 bytes the indexes cross after two swaps.
    for (size_t i = 0, j = length - 1; i < j; ++i, --j) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

}  // namespace ixcore
