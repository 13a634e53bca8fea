// SPDX-License-Identifier: MIT
// The pack run's job done by SQLite on the same board, for the benchmarks, in
// two processes: `load` builds the database from the board's files (untimed);
// `run` is the measured process: open, select, list, delete, close.
//
//   sqlite_pack load [--mode off|full] [--journal wal|delete] [--db FILE] [--stats FILE]
//   sqlite_pack run  [--mode off|full] [--journal wal|delete] [--now SECONDS] [--db FILE]
//                    [--stats FILE] [--count-remaining] DAYS
//
// Both run from the board directory, like packsolo and packnet: VELMOR.CNF
// there names the data directory for the load. The run prints the pack run's
// output on stdout; its stats hold the VFS calls of the whole run process.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

// --- Board file layouts (little-endian) -------------------------------------

constexpr unsigned configLength = 1860;
// The directory name starts here and runs to its NUL, which dataDirectoryOf looks for before
// configLength or the end of the file, whichever comes first.
constexpr unsigned configDataDirOffset = 232;
constexpr unsigned forumRecordLength = 213;
// Counted from the start of each record: forum 1's flag is byte 158 of FORUM.DAT, forum 2's is
// byte 213 + 158 = 371.
constexpr unsigned forumActiveOffset = 158;
// Byte 0 carries the deleted mark, bytes 1 to 4 the user number, 5 and 6 the forum, 14 to 17 the
// last-joined time. Bytes 1 to 6 together are the membership's key.
constexpr unsigned memberRecordLength = 26;
constexpr unsigned userRecordLength = 414;
constexpr uint8_t deletedMark = 0xFF;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift; a top byte of 0x80 or more shifted by 24 as a
// plain int would not fit the sign bit's range.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Exit code 2 keeps these errors apart from the 1 that runStep returns for failed deletions.
// std::exit does not unwind the callers, so a transaction open at this point stays uncommitted.
[[noreturn]] void die(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "sqlite_pack: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::exit(2);
}

std::vector<uint8_t> readWhole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) die("cannot open", path);
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// The active slots of a fixed-length data file: the slots between the header
// area and logicalEnd whose first byte is not the deleted mark.
struct Slot {
    // Byte offset of the slot in its file. It becomes the row's primary key, so it must be unique
    // within the file, which offsets are.
    uint32_t position;
    // Points into the vector given to activeSlots and owns nothing: the vector must outlive the
    // slot and must not be resized meanwhile.
    const uint8_t* bytes;
};

std::vector<Slot> activeSlots(const std::vector<uint8_t>& file, unsigned recordLength, const std::string& name) {
    if (file.size() < 64) die("file too short for a header", name);
    const uint8_t* h = file.data();
    // The marker, the kind and the record length are checked before an offset is derived from
    // them, so another kind of file stops the load instead of being cut into wrong slots.
    if (get16(h) != 97 || get16(h + 10) != 0 || get16(h + 4) != recordLength)
        die("not a fixed-length data file of the expected record length", name);
    // Offset of the last byte in use, not one past it; hence the `- 1` in the loop's first test.
    const uint32_t logicalEnd = get32(h + 28);
    // The first multiple of the record length that is at least 128. For 26-byte records, 153 / 26
    // is 5 and the first slot is at 130; for 414-byte records, 541 / 414 is 1 and it is at 414.
    const uint32_t firstSlot = recordLength * ((recordLength + 127) / recordLength);
    std::vector<Slot> slots;
    // Both the header's end and the real file size bound the walk, so a cut-off last record is
    // left out. With 26-byte records and logicalEnd 181, the slots at 130 and 156 qualify (156 +
    // 25 = 181) and 182 does not. The 64-bit position keeps the sums from wrapping near 4 GiB.
    for (uint64_t pos = firstSlot; pos + recordLength - 1 <= logicalEnd && pos + recordLength <= file.size();
         pos += recordLength) {
        const uint8_t* rec = file.data() + pos;
        if (rec[0] != deletedMark) slots.push_back({static_cast<uint32_t>(pos), rec});
    }
    return slots;
}

// A name field as the listing prints it: up to its NUL (within the field),
// trailing spaces removed.
std::string printedName(const void* field, int length) {
    const char* p = static_cast<const char*>(field);
    // The length test comes first, so a field filled to its last byte without a NUL is not read
    // past. Spaces are trimmed after the cut at the NUL, and a field of spaces alone gives an
    // empty string.
    int n = 0;
    while (n < length && p[n] != '\0') ++n;
    while (n > 0 && p[n - 1] == ' ') --n;
    return std::string(p, static_cast<size_t>(n));
}

// The day count as the pack run reads it: blanks, a sign, digits; 0 without digits.
int32_t parseDays(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    // Unsigned, so a long number wraps modulo 2^32 instead of overflowing: "4294967296" gives 0,
    // which runStep refuses. Reading stops at the first non-digit, so "30x" is 30, and "-5" is
    // negated in the same arithmetic to give -5.
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10u + static_cast<uint32_t>(*s++ - '0');
    return static_cast<int32_t>(negative ? 0u - v : v);
}

// --- A VFS that counts the calls SQLite makes on its files ------------------
// Each counted call is one system call in SQLite's unix VFS (a read is one
// pread, a sync one fsync/fdatasync, a lock one or two fcntl calls).

struct VfsCounters {
    uint64_t opens, closes, reads, writes, syncs, locks, unlocks, shmLocks, truncates, deletes, accesses, sizes;
};
// Shared by the wrappers below and zero at program start. Nothing resets it, so whoever wants the
// figures of one phase must copy it before further database work.
VfsCounters vfsCounters;
// Set by registerCountingVfs before a file is opened; the wrappers hand this pointer on, not the
// counting VFS they were called with.
sqlite3_vfs* realVfs;
sqlite3_vfs countingVfs;

// SQLite allocates szOsFile bytes and knows them only as an sqlite3_file. `base` must therefore
// stay the first member, or the casts between the two types break.
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;  // the real VFS's file, stored right after this struct
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

// Like the other counting wrappers, this counts before it forwards, so a call that fails is
// counted too, and the real VFS's result is returned unchanged.
int cClose(sqlite3_file* f) {
    ++vfsCounters.closes;
    return realOf(f)->pMethods->xClose(realOf(f));
}
int cRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    ++vfsCounters.reads;
    return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int cWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    ++vfsCounters.writes;
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int cTruncate(sqlite3_file* f, sqlite3_int64 size) {
    ++vfsCounters.truncates;
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
int cSync(sqlite3_file* f, int flags) {
    ++vfsCounters.syncs;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int cFileSize(sqlite3_file* f, sqlite3_int64* size) {
    ++vfsCounters.sizes;
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int cLock(sqlite3_file* f, int level) {
    ++vfsCounters.locks;
    return realOf(f)->pMethods->xLock(realOf(f), level);
}
int cUnlock(sqlite3_file* f, int level) {
    ++vfsCounters.unlocks;
    return realOf(f)->pMethods->xUnlock(realOf(f), level);
}
// These queries are forwarded without being counted; the figures cover only the operations that
// have a field in VfsCounters.
int cCheckReserved(sqlite3_file* f, int* out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int cFileControl(sqlite3_file* f, int op, void* arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int cSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int cDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int cShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
// Locks on the WAL's shared memory have their own counter, separate from the file locks of cLock
// and cUnlock.
int cShmLock(sqlite3_file* f, int offset, int n, int flags) {
    ++vfsCounters.shmLocks;
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void cShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int cShmUnmap(sqlite3_file* f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }
// The counting table announces version 3 whatever the real file supports. A null page with
// SQLITE_OK tells SQLite to fall back to xRead, which makes this work over an older real table.
// Pages obtained through a mapping do not raise the read counter.
int cFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
    *out = nullptr;
    return realOf(f)->pMethods->iVersion >= 3 ? realOf(f)->pMethods->xFetch(realOf(f), o, n, out) : SQLITE_OK;
}
int cUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return realOf(f)->pMethods->iVersion >= 3 ? realOf(f)->pMethods->xUnfetch(realOf(f), o, p) : SQLITE_OK;
}

// The initialisers are positional and must follow the member order of sqlite3_io_methods. The
// leading 3 is the interface version, without which SQLite would not use the last two entries.
const sqlite3_io_methods countingMethods = {
    3,         cClose,       cRead,   cWrite,      cTruncate, cSync,      cFileSize, cLock,   cUnlock,
    cCheckReserved, cFileControl, cSectorSize, cDeviceCharacteristics, cShmMap, cShmLock, cShmBarrier, cShmUnmap,
    cFetch,    cUnfetch,
};

int cOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* cf = reinterpret_cast<CountingFile*>(f);
    // The real file lives in the same allocation, directly behind this struct; registerCountingVfs
    // enlarges szOsFile to make room for it.
    cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
    ++vfsCounters.opens;
    const int rc = realVfs->xOpen(realVfs, name, cf->real, flags, outFlags);
    // SQLite calls xClose when pMethods is set, even after a failed open. Mirroring the real
    // file's pointer means the real xClose is reached exactly when the real VFS expects it, and
    // never through a null table.
    cf->base.pMethods = cf->real->pMethods != nullptr ? &countingMethods : nullptr;
    return rc;
}
int cDelete(sqlite3_vfs*, const char* name, int syncDir) {
    ++vfsCounters.deletes;
    return realVfs->xDelete(realVfs, name, syncDir);
}
int cAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    ++vfsCounters.accesses;
    return realVfs->xAccess(realVfs, name, flags, out);
}
int cFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return realVfs->xFullPathname(realVfs, name, n, out);
}

// Must run before openDb, which asks for the VFS by the name "counting". It copies the default VFS
// and replaces only the entries to be wrapped, so the remaining ones, such as sleeping and
// randomness, keep the real behaviour.
void registerCountingVfs() {
    realVfs = sqlite3_vfs_find(nullptr);
    if (realVfs == nullptr) die("no default SQLite VFS");
    countingVfs = *realVfs;
    // Room for the wrapper plus the real VFS's own file object, as cOpen lays them out.
    countingVfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + realVfs->szOsFile;
    countingVfs.zName = "counting";
    // The copied link belongs to the real VFS's place in SQLite's list; registration sets a new
    // one.
    countingVfs.pNext = nullptr;
    countingVfs.xOpen = cOpen;
    countingVfs.xDelete = cDelete;
    countingVfs.xAccess = cAccess;
    countingVfs.xFullPathname = cFullPathname;
    // The 0 keeps the real VFS as the default, so only connections that name "counting" pass
    // through the wrappers.
    if (sqlite3_vfs_register(&countingVfs, 0) != SQLITE_OK) die("cannot register the counting VFS");
}

// --- SQLite helpers -----------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // The text is copied because the message belongs to SQLite and has to be released with
        // sqlite3_free before die ends the process.
        std::string m = msg != nullptr ? msg : "?";
        sqlite3_free(msg);
        die(sql, m);
    }
}

// The caller owns the statement and must finalize it before closing the connection; sqlite3_close
// refuses with SQLITE_BUSY while one is left.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
    return st;
}

// For statements that return no rows. The reset makes the statement ready for the next row's
// bindings, which SQLite rejects on a statement still in progress.
void stepDone(sqlite3* db, sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die("insert", sqlite3_errmsg(db));
    sqlite3_reset(st);
}

// A missing file is created empty, so runStep tests for the file beforehand; otherwise a forgotten
// load would only show up as a missing table.
sqlite3* openDb(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") != SQLITE_OK)
        die("cannot open the database", path);
    return db;
}

// Only differences between two readings mean something. The monotonic clock is used so that
// setting the system time during a run does not distort them.
double monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The memberships' tables and indexes mirror the two file sets: an index
// whose null keys the board skips is a partial index without those rows.
const char* const schema = R"(
CREATE TABLE forum(num INTEGER PRIMARY KEY, active INTEGER NOT NULL);
CREATE TABLE users(slot INTEGER PRIMARY KEY, seq INTEGER NOT NULL, first BLOB NOT NULL, last BLOB NOT NULL,
                   handle_upper BLOB NOT NULL, level INTEGER NOT NULL, rec BLOB NOT NULL);
CREATE TABLE member(slot INTEGER PRIMARY KEY, ukey BLOB NOT NULL, user INTEGER NOT NULL, forum INTEGER NOT NULL,
                    lastJoined INTEGER NOT NULL, rec BLOB NOT NULL);
)";
// SQLite uses a partial index only when the query's own condition implies the index's condition.
// That is why staleQuery repeats `ukey <> x'000000000000'` word for word; dropping it there would
// rule out usernum_idx.
const char* const indexes = R"(
CREATE UNIQUE INDEX sequence_index ON users(seq);
CREATE INDEX user_index ON users(last, first) WHERE last <> x'20202020202020202020202020202020'
                                                 OR first <> x'20202020202020202020202020202020';
CREATE INDEX level_index ON users(level DESC, last);
CREATE INDEX handle_index ON users(handle_upper) WHERE handle_upper <> x'202020202020202020202020202020';
CREATE UNIQUE INDEX usernum_idx ON member(ukey) WHERE ukey <> x'000000000000';
CREATE INDEX forum_idx ON member(forum) WHERE forum <> 0;
)";

// `visited` counts the members whose key is not all zero, which are the rows usernum_idx holds;
// `members` counts all the active ones.
struct Loaded {
    uint64_t users = 0, members = 0, visited = 0, forums = 0;
};

// The journal mode the database keeps on disk for a run of this mode, set by
// the load so that the run's own pragma finds it already in place.
const char* storedJournal(const std::string& mode, const std::string& journal) {
    // Must agree with openRunDb: mode off means a DELETE journal even when the journal option says
    // wal. A mismatch would move the cost of switching the file's mode into the measured run.
    return mode == "off" || journal == "delete" ? "PRAGMA journal_mode=DELETE;" : "PRAGMA journal_mode=WAL;";
}

// FORUM.DAT's records into the forum table.
void loadForums(sqlite3* db, const std::vector<uint8_t>& forumFile, Loaded& n) {
    sqlite3_stmt* insForum = prepare(db, "INSERT INTO forum VALUES(?,?)");
    // FORUM.DAT is read without a header: record 0 is forum 1, and an incomplete record at the end
    // is ignored.
    for (size_t i = 0; (i + 1) * forumRecordLength <= forumFile.size(); ++i) {
        sqlite3_bind_int64(insForum, 1, static_cast<int64_t>(i + 1));
        // Only 'Y' makes a forum active. staleQuery joins on active = 1, so memberships of other
        // forums, or of forums without a record, are not selected.
        sqlite3_bind_int(insForum, 2, forumFile[i * forumRecordLength + forumActiveOffset] == 'Y' ? 1 : 0);
        stepDone(db, insForum);
        ++n.forums;
    }
    sqlite3_finalize(insForum);
}

// USERS.DAT's active records into the users table.
void loadUsers(sqlite3* db, const std::vector<uint8_t>& usersFile, Loaded& n) {
    sqlite3_stmt* insUser = prepare(db, "INSERT INTO users VALUES(?,?,?,?,?,?,?)");
    for (const Slot& s : activeSlots(usersFile, userRecordLength, "USERS.DAT")) {
        uint8_t handle[15];
        // Upper-cases the ASCII letters only; other bytes, including those above 127, are kept as
        // they are.
        for (int i = 0; i < 15; ++i) {
            const uint8_t c = s.bytes[32 + i];
            handle[i] = (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
        }
        sqlite3_bind_int64(insUser, 1, s.position);
        // staleQuery matches this number with member.user. The unique index built after the load
        // makes duplicates end the load with an error.
        sqlite3_bind_int64(insUser, 2, get32(s.bytes + 104));
        // SQLITE_STATIC spares the copy because the bytes lie in usersFile, which outlives the
        // statement.
        sqlite3_bind_blob(insUser, 3, s.bytes, 16, SQLITE_STATIC);
        sqlite3_bind_blob(insUser, 4, s.bytes + 16, 16, SQLITE_STATIC);
        // `handle` is local to this iteration, so SQLite has to take its own copy.
        sqlite3_bind_blob(insUser, 5, handle, 15, SQLITE_TRANSIENT);
        // The detour through int16_t keeps the sign: a stored 0xFFFF becomes -1, not 65535.
        sqlite3_bind_int(insUser, 6, static_cast<int16_t>(get16(s.bytes + 102)));
        sqlite3_bind_blob(insUser, 7, s.bytes, userRecordLength, SQLITE_STATIC);
        stepDone(db, insUser);
        ++n.users;
    }
    sqlite3_finalize(insUser);
}

// MEMBER.DAT's active records into the member table.
void loadMembers(sqlite3* db, const std::vector<uint8_t>& memberFile, Loaded& n) {
    sqlite3_stmt* insMember = prepare(db, "INSERT INTO member VALUES(?,?,?,?,?,?)");
    static const uint8_t nullKey[6] = {};
    for (const Slot& s : activeSlots(memberFile, memberRecordLength, "MEMBER.DAT")) {
        sqlite3_bind_int64(insMember, 1, s.position);
        // The key is kept as its raw little-endian bytes, so its order is not numeric: user 256
        // (00 01 00 00) sorts before user 1 (01 00 00 00).
        sqlite3_bind_blob(insMember, 2, s.bytes + 1, 6, SQLITE_STATIC);
        sqlite3_bind_int64(insMember, 3, get32(s.bytes + 1));
        sqlite3_bind_int(insMember, 4, get16(s.bytes + 5));
        // Taken as signed, so values from 0x80000000 up are stored negative; staleQuery shifts
        // negative values before it compares them.
        sqlite3_bind_int(insMember, 5, static_cast<int32_t>(get32(s.bytes + 14)));
        sqlite3_bind_blob(insMember, 6, s.bytes, memberRecordLength, SQLITE_STATIC);
        stepDone(db, insMember);
        ++n.members;
        if (std::memcmp(s.bytes + 1, nullKey, 6) != 0) ++n.visited;
    }
    sqlite3_finalize(insMember);
}

// Builds the database afresh: old files go first, the board's files are read whole, then the rows,
// the indexes and the statistics follow, and the journal mode comes last. The file vectors stay
// alive throughout because the inserts bind pointers into them.
Loaded loadBoard(const std::string& dataDir, const std::string& dbPath, const char* journalPragma) {
    // The side files go too, since SQLite could take a leftover journal or WAL for that of the new
    // database. A file that is not there is no error.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string p = dbPath + suffix;
        if (std::remove(p.c_str()) != 0 && errno != ENOENT) die("cannot remove", p);
    }
    const std::vector<uint8_t> forumFile = readWhole(dataDir + "/FORUM.DAT");
    const std::vector<uint8_t> usersFile = readWhole(dataDir + "/USERS.DAT");
    const std::vector<uint8_t> memberFile = readWhole(dataDir + "/MEMBER.DAT");

    sqlite3* db = openDb(dbPath);
    // Without a journal an interrupted load can leave a broken file; that is acceptable here
    // because each load starts by deleting it.
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec(db, schema);
    // One transaction for the whole load, so that the inserts do not each commit on their own.
    exec(db, "BEGIN");
    Loaded n;

    loadForums(db, forumFile, n);
    loadUsers(db, usersFile, n);
    loadMembers(db, memberFile, n);
    exec(db, "COMMIT");
    // Created after the rows, so each index is built in one pass instead of being updated with
    // every insert.
    exec(db, indexes);
    // The statistics are stored in the database, so the later run process plans its queries with
    // them.
    exec(db, "ANALYZE");
    // Has to follow the COMMIT: SQLite does not change the journal mode inside a transaction.
    exec(db, journalPragma);
    if (sqlite3_close(db) != SQLITE_OK) die("close after load");
    // The load ran unsynchronised; its pages reach the disk now, so that the
    // run's first durable commit does not pay for them.
    const int fd = ::open(dbPath.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) die("cannot sync the loaded database", dbPath);
    ::close(fd);
    return n;
}

// The stale memberships in usernum_idx order: a BLOB compares bytewise, so
// ORDER BY the six stored key bytes is the index's order.
const char* const staleQuery = R"(
SELECT m.slot, m.forum, m.adjusted, u.first, u.last
FROM (SELECT slot, ukey, user, forum,
             CASE WHEN lastJoined < 0 THEN lastJoined + 2085892096 ELSE lastJoined END AS adjusted
      FROM member WHERE ukey <> x'000000000000') AS m
JOIN forum f ON f.num = m.forum AND f.active = 1
LEFT JOIN users u ON u.seq = m.user
WHERE m.adjusted <> 0 AND m.adjusted < ?1
ORDER BY m.ukey
)";

struct Stale {
    int64_t slot;
    unsigned forum;
    // The adjusted value from staleQuery, not the stored one: a negative -1 becomes 2085892095.
    // The smallest 32-bit value becomes -61591552, so the result still fits this type. A value of
    // 0 after the adjustment is not selected.
    int32_t lastJoined;
    // Both stay empty when no user has the membership's number.
    std::string first, last;
};

// Formats in the local time zone, so the output depends on the environment's TZ as well as on
// `now`. tm_wday counts from 0 for Sunday, the order of the table.
void printTimeLine(int32_t now) {
    static const char* const weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
    const time_t t = now;
    tm lt;
    if (localtime_r(&t, &lt) == nullptr) die("local time");
    std::printf("%sIt is now %s, %02d/%02d/%02d - Time: %02d:%02d:%02d\n\n", "\033[1;37m", weekdays[lt.tm_wday],
                lt.tm_mon + 1, lt.tm_mday, lt.tm_year, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

// The colour sequences are part of the output and stay in force after the line ends; runStep's
// closing count line resets them.
void printListing(const Stale& s) {
    const time_t t = s.lastJoined;
    tm lt;
    if (localtime_r(&t, &lt) == nullptr) die("local time");
    std::printf("%sUser Name: %s%s %s %s- Forum # %s%u %s- Last Date Joined: %s%02d/%02d/%02d\n", "\033[1;33m",
                "\033[1;31m", s.first.c_str(), s.last.c_str(), "\033[1;33m", "\033[1;31m", s.forum, "\033[1;33m",
                "\033[1;31m", lt.tm_mon + 1, lt.tm_mday, lt.tm_year);
}

std::string dataDirectoryOf(const std::string& configPath) {
    const std::vector<uint8_t> cfg = readWhole(configPath);
    if (cfg.size() <= configDataDirOffset) die("VELMOR.CNF too short");
    // A file longer than configLength is searched only up to that length, a shorter one up to its
    // own end.
    const size_t end = std::min<size_t>(cfg.size(), configLength);
    size_t n = configDataDirOffset;
    while (n < end && cfg[n] != 0) ++n;
    if (n == end) die("VELMOR.CNF: data directory without its NUL");
    std::string dir(reinterpret_cast<const char*>(cfg.data()) + configDataDirOffset, n - configDataDirOffset);
    while (!dir.empty() && dir.back() == ' ') dir.pop_back();
    // Turns the stored path into one the platform accepts, after trailing spaces are gone:
    // `DATA\MAIN  ` becomes `DATA/MAIN`.
    for (char& c : dir)
        if (c == '\\') c = '/';
    return dir;
}

// The options of both steps; each step uses its own.
struct Options {
    std::string step, mode = "off", journal = "wal", dbPath = "bench.sqlite", statsPath;
    // `haveNow` is separate from `now` because 0 is itself a time that can be asked for.
    bool haveNow = false, countRemaining = false;
    int64_t now = 0;
    // Points into argv, which lasts as long as the process. Null means no day count was given,
    // which runStep refuses.
    const char* days = nullptr;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    if (argc < 2) die("usage: sqlite_pack load|run [options] [DAYS] (--help for the options)");
    o.step = argv[1];
    if (o.step == "--help") {
        std::printf("usage: sqlite_pack load [--mode off|full] [--journal wal|delete] [--db FILE] [--stats FILE]\n"
                    "       sqlite_pack run [--mode off|full] [--journal wal|delete] [--now SECONDS] [--db FILE]\n"
                    "                       [--stats FILE] [--count-remaining] DAYS\n");
        std::exit(0);
    }
    if (o.step != "load" && o.step != "run") die("the first argument is the step, load or run", o.step);
    // What matches no option is taken as DAYS, once and only in the run step. A count such as "-5"
    // therefore gets through to parseDays, while a second such argument, or one given to load,
    // ends the program.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures `i` by reference and moves it on, so the loop does not look at the option's
        // value as an argument of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after", a);
            return argv[++i];
        };
        if (a == "--mode") o.mode = value();
        else if (a == "--journal") o.journal = value();
        else if (a == "--db") o.dbPath = value();
        else if (a == "--stats") o.statsPath = value();
        else if (a == "--count-remaining") o.countRemaining = true;
        else if (a == "--now") {
            o.now = std::strtoll(value().c_str(), nullptr, 10);
            o.haveNow = true;
        } else if (o.step == "run" && o.days == nullptr) o.days = argv[i];
        else die("unexpected argument", a);
    }
    // Checked after the loop, so only the last value of a repeated option counts.
    if (o.mode != "off" && o.mode != "full") die("--mode is off or full");
    if (o.journal != "wal" && o.journal != "delete") die("--journal is wal or delete");
    return o;
}

std::FILE* openStats(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) die("cannot write", path);
    return f;
}

int loadStep(const Options& o) {
    registerCountingVfs();
    const std::string dataDir = dataDirectoryOf("VELMOR.CNF");
    // The timed part covers reading the board's files, building the database and its final sync,
    // but not reading the configuration.
    const double start = monotonicMs();
    const Loaded n = loadBoard(dataDir, o.dbPath, storedJournal(o.mode, o.journal));
    const double loadMs = monotonicMs() - start;
    if (!o.statsPath.empty()) {
        std::FILE* f = openStats(o.statsPath);
        std::fprintf(f, "users=%llu\nforums=%llu\nmembers=%llu\nvisited=%llu\nload_ms=%.3f\n",
                     static_cast<unsigned long long>(n.users), static_cast<unsigned long long>(n.forums),
                     static_cast<unsigned long long>(n.members), static_cast<unsigned long long>(n.visited), loadMs);
        std::fclose(f);
    }
    return 0;
}

// Opens the database with the journal and synchronisation of the run's mode.
sqlite3* openRunDb(const Options& o) {
    // The journal mode is kept in the file, but `synchronous` belongs to the connection, so it has
    // to be set on each open.
    sqlite3* db = openDb(o.dbPath);
    if (o.mode == "off") {
        exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;");
    } else {
        exec(db, o.journal == "wal" ? "PRAGMA journal_mode=WAL;" : "PRAGMA journal_mode=DELETE;");
        exec(db, "PRAGMA synchronous=FULL;");
    }
    return db;
}

// Deletions in full mode are separate transactions, which SQLite cannot
// commit while the select is still stepping; so the selection is read first.
std::vector<Stale> selectStale(sqlite3* db, sqlite3_stmt* select, int32_t cutOff) {
    std::vector<Stale> stale;
    sqlite3_bind_int(select, 1, cutOff);
    int rc;
    // `rc` outlives the loop because the loop also ends on an error; only SQLITE_DONE means that
    // the list is complete.
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        Stale s;
        s.slot = sqlite3_column_int64(select, 0);
        s.forum = static_cast<unsigned>(sqlite3_column_int(select, 1));
        s.lastJoined = sqlite3_column_int(select, 2);
        // The left join yields NULL when the user is gone, and such a membership is still listed
        // and deleted. Both names come from the same row and are NOT NULL there, so testing one
        // column is enough.
        if (sqlite3_column_type(select, 3) == SQLITE_BLOB) {
            s.first = printedName(sqlite3_column_blob(select, 3), sqlite3_column_bytes(select, 3));
            s.last = printedName(sqlite3_column_blob(select, 4), sqlite3_column_bytes(select, 4));
        }
        stale.push_back(std::move(s));
    }
    if (rc != SQLITE_DONE) die("select", sqlite3_errmsg(db));
    sqlite3_reset(select);
    return stale;
}

// Lists and deletes each stale membership; returns the deletions that failed.
uint64_t deleteStale(sqlite3* db, sqlite3_stmt* remove, const std::vector<Stale>& stale) {
    uint64_t failures = 0;
    for (const Stale& s : stale) {
        printListing(s);
        sqlite3_bind_int64(remove, 1, s.slot);
        // Deleting a slot that does not exist also ends in SQLITE_DONE, so the change count is
        // needed to notice it. A failure is counted and the loop goes on with the next membership.
        if (sqlite3_step(remove) != SQLITE_DONE || sqlite3_changes(db) != 1) {
            ++failures;
            std::fprintf(stderr, "sqlite_pack: delete of slot %lld failed: %s\n", static_cast<long long>(s.slot),
                         sqlite3_errmsg(db));
        }
        // Also done after a failure, since the next slot cannot be bound until the statement is
        // reset.
        sqlite3_reset(remove);
    }
    return failures;
}

// What a run leaves for the tests and the benchmark's report.
struct RunFigures {
    int32_t now = 0;
    // The number of memberships selected, those whose deletion failed included; `failures` counts
    // these separately.
    size_t deleted = 0;
    uint64_t failures = 0;
    double jobMs = 0;
    VfsCounters calls{};
};

// For the tests only: the count is not part of the job, so it is taken
// after the close, through a connection of its own.
long long remainingMemberships(const Options& o) {
    // Stays -1 in the stats when the count was not asked for, which sets it apart from an empty
    // table's 0.
    long long remaining = -1;
    if (o.countRemaining) {
        // This connection uses the counting VFS as well and raises vfsCounters; the stats are
        // unaffected because runStep has already copied them.
        sqlite3* check = openDb(o.dbPath);
        sqlite3_stmt* count = prepare(check, "SELECT count(*) FROM member");
        if (sqlite3_step(count) != SQLITE_ROW) die("count", sqlite3_errmsg(check));
        remaining = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(check);
    }
    return remaining;
}

// Reports the settings in effect, not the ones given: mode off is written as journal=delete and
// synchronous=off even if wal was requested.
void writeRunStats(const Options& o, const RunFigures& run) {
    const long long remaining = remainingMemberships(o);
    const VfsCounters& c = run.calls;
    std::FILE* f = openStats(o.statsPath);
    std::fprintf(f,
                 "mode=%s\njournal=%s\nsynchronous=%s\nnow=%d\ndeleted=%zu\nremaining=%lld\ndelete_failures=%llu\n"
                 "job_ms=%.3f\nvfs_opens=%llu\nvfs_closes=%llu\nvfs_reads=%llu\nvfs_writes=%llu\nvfs_syncs=%llu\n"
                 "vfs_locks=%llu\nvfs_unlocks=%llu\nvfs_shm_locks=%llu\nvfs_truncates=%llu\nvfs_deletes=%llu\n"
                 "vfs_accesses=%llu\nvfs_sizes=%llu\n",
                 o.mode.c_str(), o.mode == "off" ? "delete" : o.journal.c_str(), o.mode == "off" ? "off" : "full",
                 run.now, run.deleted, remaining, static_cast<unsigned long long>(run.failures), run.jobMs,
                 static_cast<unsigned long long>(c.opens), static_cast<unsigned long long>(c.closes),
                 static_cast<unsigned long long>(c.reads), static_cast<unsigned long long>(c.writes),
                 static_cast<unsigned long long>(c.syncs), static_cast<unsigned long long>(c.locks),
                 static_cast<unsigned long long>(c.unlocks), static_cast<unsigned long long>(c.shmLocks),
                 static_cast<unsigned long long>(c.truncates), static_cast<unsigned long long>(c.deletes),
                 static_cast<unsigned long long>(c.accesses), static_cast<unsigned long long>(c.sizes));
    std::fclose(f);
}

// The measured process: everything from the open of the database to its
// close (a WAL checkpoint included) is the job, as the pack programs' whole
// process is theirs.
int runStep(const Options& o) {
    if (o.days == nullptr) die("need the number of days");
    const int32_t days = parseDays(o.days);
    // Also catches text without digits, which parseDays returns as 0.
    if (days == 0) die("cannot pack to 0 days");
    if (::access(o.dbPath.c_str(), F_OK) != 0) die("no database (run the load step first)", o.dbPath);

    registerCountingVfs();
    const double start = monotonicMs();
    sqlite3* db = openRunDb(o);
    sqlite3_stmt* select = prepare(db, staleQuery);
    sqlite3_stmt* remove = prepare(db, "DELETE FROM member WHERE slot = ?1");

    // The clock and the cut-off as the pack run takes them, in 32-bit arithmetic.
    RunFigures run;
    // Keeps the low 32 bits of a given time, so 4294967295 becomes -1.
    run.now = o.haveNow ? static_cast<int32_t>(static_cast<uint32_t>(o.now))
                        : static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
    const uint32_t offset = static_cast<uint32_t>(days) * static_cast<uint32_t>(-86400);
    // With now 1000000000 and 30 days the offset is -2592000 and the cut-off 997408000;
    // memberships last joined strictly before it are stale. A negative day count moves the cut-off
    // past `now`.
    const int32_t cutOff = static_cast<int32_t>(static_cast<uint32_t>(run.now) + offset);

    printTimeLine(run.now);
    // Mode off puts the select and the deletions into one transaction. In full mode there is no
    // BEGIN, so each deletion commits, and is synced, by itself.
    if (o.mode == "off") exec(db, "BEGIN");
    const std::vector<Stale> stale = selectStale(db, select, cutOff);
    run.deleted = stale.size();
    run.failures = deleteStale(db, remove, stale);
    if (o.mode == "off") exec(db, "COMMIT");
    std::printf("\n%sNumber of records deleted: %s%ld%s\n", "\033[1;33m", "\033[1;31m",
                static_cast<long>(stale.size()), "\033[0m");
    // Flushed before the clock is read, so writing out the listing counts as part of the job.
    std::fflush(stdout);
    // Both statements must go before the close, which would otherwise fail with SQLITE_BUSY.
    sqlite3_finalize(select);
    sqlite3_finalize(remove);
    if (sqlite3_close(db) != SQLITE_OK) die("close after the run");
    run.jobMs = monotonicMs() - start;
    // Copied after the close, to include its calls, and before writeRunStats, whose optional count
    // opens the database again.
    run.calls = vfsCounters;

    if (!o.statsPath.empty()) writeRunStats(o, run);
    return run.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    // parseOptions lets only "load" and "run" through, so whatever is not load is run.
    return o.step == "load" ? loadStep(o) : runStep(o);
}
