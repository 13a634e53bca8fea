// SPDX-License-Identifier: MIT
// boardload: one of several processes that change a board's memberships at
// the same time as packnet, under the lock protocol, logging every change so
// that a checker can replay what each process did and decide the final state.
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/seeded_random.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "tools/tool_options.h"

namespace {

using namespace ixcore;

constexpr int32_t daySeconds = 86400;
constexpr int32_t packDays = 30;
constexpr uint32_t dateAdjustment = 0x7C543000u;
// Loader k adds memberships only for user numbers ((k + 1) << userShift) | i,
// far above any number a board hands out, so no two loaders (and no board
// user) ever share a key of usernum_idx.
constexpr unsigned userShift = 20;
constexpr int maxLoaders = 16;
constexpr unsigned keyBytes = 6;   // usernum_idx: userNumber, then forumNumber, as stored

struct Options {
    int id = 0;
    int loaders = 1;
    uint64_t seed = 1;
    int64_t seconds = -1;
    int64_t ops = -1;
    uint32_t users = 200;
    unsigned staleAddPercent = 25;
    unsigned renewPercent = 50;
    std::string log;
    std::string dir = ".";
};

using ixtools::Random;
using ixtools::below;
using ixtools::nextRandom;

using Key = std::string;   // the 6 key bytes of usernum_idx

Key keyOf(const uint8_t* record) { return Key(reinterpret_cast<const char*>(record + 1), keyBytes); }

uint32_t userOf(const uint8_t* record) { return get32le(record + memberUserNumberOffset); }
uint16_t forumOf(const uint8_t* record) { return get16le(record + memberForumNumberOffset); }
int32_t joinedOf(const uint8_t* record) { return static_cast<int32_t>(get32le(record + memberLastJoinedOffset)); }

int32_t adjusted(int32_t lastJoined) {
    uint32_t v = static_cast<uint32_t>(lastJoined);
    if (lastJoined < 0) v += dateAdjustment;
    return static_cast<int32_t>(v);
}

std::string hexOf(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A membership this process believes is on the board, as it last wrote it.
struct Owned {
    uint8_t image[memberRecordLength];
    RecordPos slot;
};

// A stale membership of the original board that this process may renew.
struct Candidate {
    uint8_t image[memberRecordLength];
    RecordPos slot;
};

// Everything one run of the load keeps, passed to each step. The library
// keeps the address of each data file's last buffer, so the record buffers
// live here, for the whole run.
struct Loader {
    Options o;
    Random r;
    uint32_t userBase = 0;
    std::map<Key, Owned> owned;
    std::vector<Candidate> renewals;
    FILE* logFile = stdout;
    unsigned faults = 0;
    FileNo memberFile = -1;
    FileNo usernumIndex = -1;
    uint16_t forumCount = 0;
    uint8_t readBuffer[memberRecordLength] = {};
    uint8_t newBuffer[memberRecordLength] = {};
    uint8_t walkBuffer[memberRecordLength] = {};
    uint8_t addBuffer[memberRecordLength] = {};
};

void logLine(Loader& l, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(Loader& l, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(l.logFile, format, args);
    va_end(args);
    std::fputc('\n', l.logFile);
    std::fflush(l.logFile);
}

std::string status(Loader& l, int16_t error) {
    if (error == 0) return "ok";
    if (error == ROLLBACK_FAILED) ++l.faults;
    return "err=" + std::to_string(error);
}

const ToolUsage usage{
    "boardload", "[options] [DIR]",
    "Adds, rewrites and deletes memberships of the board in DIR (default: the current directory)\n"
    "while other processes use it, under the lock protocol, and logs every change.\n",
    {{"id", 0, "K", "this process's number, 0 .. loaders - 1 (default 0)"},
     {"loaders", 0, "P", "processes in the run, at most 16 (default 1)"},
     {"seed", 0, "N", "seed of every choice (default 1)"},
     {"seconds", 0, "T", "stop after T seconds"},
     {"ops", 0, "N", "stop after N operations (0: open, list the candidates, close)"},
     {"users", 0, "N", "user numbers of its own to add memberships for (default 200)"},
     {"stale-adds", 0, "PCT", "share of added memberships dated before a 30-day cut-off (default 25)"},
     {"renew", 0, "PCT", "share of its stale board memberships to renew (default 50)"},
     {"log", 0, "FILE", "the log (default: standard output)"}},
    "Exit code: 0 done, 1 the board cannot be opened, 2 a usage error, 3 a fault was seen.\n",
    1};

// The options into o; false after a usage error, which it has reported.
bool readOptions(const ToolArgs& args, Options& o) {
    if (!args.operands.empty()) o.dir = args.operands[0];
    for (const auto& [name, value] : args.given) {
        if (name == "log") {
            o.log = value;
            continue;
        }
        uint64_t n = 0;
        if (!parseUnsigned(value, n) || n > 0xFFFFFFFFull) {
            toolUsageError(usage, "--" + name + " wants a number of at most 32 bits, not \"" + value + "\"");
            return false;
        }
        if (name == "id") o.id = static_cast<int>(n);
        else if (name == "loaders") o.loaders = static_cast<int>(n);
        else if (name == "seed") o.seed = n;
        else if (name == "seconds") o.seconds = static_cast<int64_t>(n);
        else if (name == "ops") o.ops = static_cast<int64_t>(n);
        else if (name == "users") o.users = static_cast<uint32_t>(n);
        else if (name == "stale-adds") o.staleAddPercent = static_cast<unsigned>(n);
        else o.renewPercent = static_cast<unsigned>(n);
    }
    const char* wrong = nullptr;
    if (o.loaders < 1 || o.loaders > maxLoaders || o.id < 0 || o.id >= o.loaders)
        wrong = "--loaders must be 1 to 16 and --id below it";
    else if (o.users < 1 || o.users > (1u << userShift)) wrong = "--users is out of range";
    else if (o.staleAddPercent > 100 || o.renewPercent > 100) wrong = "percentages run from 0 to 100";
    if (wrong != nullptr) {
        toolUsageError(usage, wrong);
        return false;
    }
    if (o.seconds < 0 && o.ops < 0) o.ops = 1000;
    return true;
}

// --- Opening the board as packnet does -------------------------------------

bool readDataDirectory(char* out) {
    FILE* f = std::fopen("VELMOR.CNF", "rb");
    if (f == nullptr) return false;
    uint8_t work[boardConfigLength];
    const size_t got = std::fread(work, 1, sizeof work, f);
    std::fclose(f);
    if (got < boardConfigLength) return false;
    const uint8_t* text = work + configDataDirOffset;
    const void* nul = std::memchr(text, 0, dataDirAreaSize);
    if (nul == nullptr) return false;
    std::memcpy(out, text, static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) + 1);
    size_t n = std::strlen(out);
    while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
    return true;
}

bool openSet(Isam& ix, FileSetDef& def, char* nameArea, const char* dataDir, const char* name) {
    std::snprintf(nameArea, setNameAreaSize, "%s\\%s", dataDir, name);
    return openFileSet(ix, &def) == 0;
}

// The lock file must be file number 0; it is made whole as packnet makes it,
// and when another process makes it first, that one is opened.
bool openLockFile(Isam& ix, BoardSets& sets, const char* dataDir) {
    if (openSet(ix, sets.dummylokSet, sets.dummylokName, dataDir, "DUMMYLOK")) return true;
    return createFileSetWhole(ix, &sets.dummylokSet) == 0 && openFileSet(ix, &sets.dummylokSet) == 0;
}

// --- The operations ----------------------------------------------------------

// Finds the membership of key without locks, going past reads refused because
// the record changed between the index search and the read.
int16_t findMembership(Isam& ix, Loader& l, const Key& key, RecordPos& slot) {
    int16_t e = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        e = equalRecord(ix, l.usernumIndex, reinterpret_cast<const uint8_t*>(key.data()), l.readBuffer);
        if (e == 0) {
            slot = dataState(ix, l.memberFile).currentRecord;
            return 0;
        }
        if (e != RECORD_CHANGED) return e;
    }
    return e;
}

// Under LOCK_ON_READ: the current record read again under its lock. "gone"
// when the slot was deleted or now holds another membership.
enum class Reread { same, gone, failed };
Reread rereadLocked(Isam& ix, Loader& l, const Key& key, int16_t& error) {
    error = rereadRecord(ix, l.memberFile, l.readBuffer);
    if (error == RECORD_CHANGED) return Reread::gone;
    if (error != 0) return Reread::failed;
    return keyOf(l.readBuffer) == key ? Reread::same : Reread::gone;
}

void checkImage(Loader& l, const char* op, const uint8_t* expected) {
    if (std::memcmp(l.readBuffer, expected, memberRecordLength) == 0) return;
    ++l.faults;
    logLine(l, "fault %s: record %s read back as %s", op, hexOf(expected, memberRecordLength).c_str(),
            hexOf(l.readBuffer, memberRecordLength).c_str());
}

// Finds the membership, reads it again under its lock (LOCK_ON_READ) and,
// while it is still the one with that key, applies change, which returns an
// error number. The outcome: "ok", "gone", or the failure's status.
template <typename Change>
std::string changeLocked(Isam& ix, Loader& l, const Key& key, RecordPos& slot, Change change) {
    int16_t e = findMembership(ix, l, key, slot);
    if (e == NO_RECORD) return "gone";
    if (e != 0) return status(l, e);
    setLockMode(ix, LOCK_ON_READ);
    std::string outcome;
    const Reread rr = rereadLocked(ix, l, key, e);
    if (rr == Reread::gone) {
        outcome = "gone";
    } else if (rr == Reread::failed) {
        outcome = status(l, e);
    } else {
        outcome = status(l, change());
    }
    setLockMode(ix, LOCK_OFF);
    return outcome;
}

void fillNoise(Random& r, uint8_t* record) {
    for (unsigned i = 0; i < memberRecordLength; ++i) record[i] = static_cast<uint8_t>(nextRandom(r));
    record[0] = static_cast<uint8_t>(below(r, 255));   // never the deleted mark
}

int32_t freshDate(Random& r, int32_t now) { return now - static_cast<int32_t>(below(r, 10 * daySeconds)); }
int32_t staleDate(Random& r, int32_t now) {
    return now - (packDays + 10) * daySeconds - static_cast<int32_t>(below(r, 365 * daySeconds));
}

Key ownKey(uint32_t user, uint16_t forum) {
    uint8_t k[keyBytes];
    put32le(k, user);
    put16le(k + 4, forum);
    return Key(reinterpret_cast<const char*>(k), keyBytes);
}

void addOne(Isam& ix, Loader& l) {
    Key key;
    uint32_t user = 0;
    uint16_t forum = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        user = l.userBase | static_cast<uint32_t>(below(l.r, l.o.users));
        forum = static_cast<uint16_t>(1 + below(l.r, l.forumCount));
        key = ownKey(user, forum);
        if (l.owned.count(key) == 0) break;
        key.clear();
    }
    if (key.empty()) return;
    fillNoise(l.r, l.addBuffer);
    const int32_t now = dosTimeNow();
    const int32_t joined = below(l.r, 100) < l.o.staleAddPercent ? staleDate(l.r, now) : freshDate(l.r, now);
    put32le(l.addBuffer + memberUserNumberOffset, user);
    put16le(l.addBuffer + memberForumNumberOffset, forum);
    put32le(l.addBuffer + memberLastJoinedOffset, static_cast<uint32_t>(joined));
    // Under LOCK_ON_READ the new slot's lock is listed and released with the
    // mode; under LOCK_OFF it would stay locked until the lock file closes.
    setLockMode(ix, LOCK_ON_READ);
    const int16_t e = addRecord(ix, l.memberFile, l.addBuffer);
    const RecordPos slot = e == 0 ? dataState(ix, l.memberFile).currentRecord : 0;
    setLockMode(ix, LOCK_OFF);
    if (e == 0) {
        Owned& w = l.owned[key];
        std::memcpy(w.image, l.addBuffer, memberRecordLength);
        w.slot = slot;
    }
    logLine(l, "add %" PRIu32 " %u %" PRId32 " %" PRIu32 " %s %s", user, forum, joined, slot,
            hexOf(l.addBuffer, memberRecordLength).c_str(), status(l, e).c_str());
}

std::map<Key, Owned>::iterator pickOwned(Loader& l) {
    auto it = l.owned.begin();
    std::advance(it, static_cast<long>(below(l.r, l.owned.size())));
    return it;
}

void deleteOne(Isam& ix, Loader& l) {
    const auto it = pickOwned(l);
    const Key key = it->first;
    const Owned w = it->second;
    RecordPos slot = 0;
    const std::string outcome = changeLocked(ix, l, key, slot, [&] {
        checkImage(l, "delete", w.image);
        return deleteRecord(ix, l.memberFile);
    });
    if (outcome == "ok" || outcome == "gone") l.owned.erase(key);
    logLine(l, "delete %" PRIu32 " %u %" PRIu32 " %s", userOf(w.image), forumOf(w.image), slot, outcome.c_str());
}

// Rewrites one of its own memberships with a fresh date and new noise, half
// the time under another forum, so that both index keys change.
void rewriteOne(Isam& ix, Loader& l) {
    const auto it = pickOwned(l);
    const Key key = it->first;
    const Owned w = it->second;
    const uint32_t user = userOf(w.image);
    uint16_t forum = forumOf(w.image);
    if (below(l.r, 2) == 0) {
        const uint16_t other = static_cast<uint16_t>(1 + below(l.r, l.forumCount));
        if (l.owned.count(ownKey(user, other)) == 0) forum = other;
    }
    const Key newKey = ownKey(user, forum);
    RecordPos slot = 0;
    int32_t joined = 0;
    const std::string outcome = changeLocked(ix, l, key, slot, [&] {
        checkImage(l, "rewrite", w.image);
        fillNoise(l.r, l.newBuffer);
        joined = freshDate(l.r, dosTimeNow());
        put32le(l.newBuffer + memberUserNumberOffset, user);
        put16le(l.newBuffer + memberForumNumberOffset, forum);
        put32le(l.newBuffer + memberLastJoinedOffset, static_cast<uint32_t>(joined));
        return rewriteRecord(ix, l.memberFile, l.newBuffer);
    });
    if (outcome == "gone") l.owned.erase(key);
    if (outcome == "ok") {
        l.owned.erase(key);
        Owned& n = l.owned[newKey];
        std::memcpy(n.image, l.newBuffer, memberRecordLength);
        n.slot = slot;
    }
    logLine(l, "rewrite %" PRIu32 " %u %u %" PRId32 " %" PRIu32 " %s %s", user, forumOf(w.image), forum, joined, slot,
            outcome == "ok" ? hexOf(l.newBuffer, memberRecordLength).c_str() : "-", outcome.c_str());
}

// Moves the date of a stale membership of the original board into the recent
// past, so that a pack run that re-reads it afterwards must keep it.
void renewOne(Isam& ix, Loader& l) {
    const size_t at = static_cast<size_t>(below(l.r, l.renewals.size()));
    const Candidate c = l.renewals[at];
    l.renewals[at] = l.renewals.back();
    l.renewals.pop_back();
    const Key key = keyOf(c.image);
    RecordPos slot = 0;
    int32_t joined = 0;
    const std::string outcome = changeLocked(ix, l, key, slot, [&] {
        checkImage(l, "renew", c.image);
        if (slot != c.slot) {
            ++l.faults;
            logLine(l, "fault renew: membership found at %" PRIu32 ", listed at %" PRIu32, slot, c.slot);
        }
        std::memcpy(l.newBuffer, l.readBuffer, memberRecordLength);
        joined = dosTimeNow() - daySeconds - static_cast<int32_t>(below(l.r, 3600));
        put32le(l.newBuffer + memberLastJoinedOffset, static_cast<uint32_t>(joined));
        return rewriteRecord(ix, l.memberFile, l.newBuffer);
    });
    logLine(l, "renew %" PRIu32 " %u %" PRId32 " %" PRId32 " %" PRIu32 " %s", userOf(c.image), forumOf(c.image),
            joinedOf(c.image), joined, slot, outcome.c_str());
}

// Reads up to 20 memberships in usernum_idx order from a random key; each
// must come after the one before, whatever the other processes change.
void walkSome(Isam& ix, Loader& l) {
    uint8_t start[keyBytes];
    for (uint8_t& b : start) b = static_cast<uint8_t>(nextRandom(l.r));
    int16_t e = atLeastRecord(ix, l.usernumIndex, start, l.walkBuffer);
    unsigned count = 0;
    Key previous;
    while (e == 0 && count < 20) {
        const Key here = keyOf(l.walkBuffer);
        if (count > 0 && !(previous < here)) {
            ++l.faults;
            logLine(l, "fault walk: %s after %s",
                    hexOf(reinterpret_cast<const uint8_t*>(here.data()), keyBytes).c_str(),
                    hexOf(reinterpret_cast<const uint8_t*>(previous.data()), keyBytes).c_str());
        }
        previous = here;
        ++count;
        e = nextRecord(ix, l.usernumIndex, l.walkBuffer);
    }
    // The end of the index, or a record changed under the read, ends a walk.
    logLine(l, "walk %u %s", count, e == 0 || e == NO_RECORD || e == RECORD_CHANGED ? "ok" : status(l, e).c_str());
}

// The stale memberships of the original board in this process's share (user
// number modulo the number of loaders), read once in usernum_idx order.
void listCandidates(Isam& ix, Loader& l) {
    const int32_t cutOff = dosTimeNow() - packDays * daySeconds;
    int16_t e = firstRecord(ix, l.usernumIndex, l.walkBuffer);
    unsigned retries = 0;
    while (e == 0 || (e == RECORD_CHANGED && retries < 100)) {
        if (e == 0) {
            const uint32_t user = userOf(l.walkBuffer);
            const int32_t joined = adjusted(joinedOf(l.walkBuffer));
            if ((user >> userShift) == 0 && user % static_cast<uint32_t>(l.o.loaders) == uint32_t(l.o.id) &&
                joined != 0 && joined < cutOff && below(l.r, 100) < l.o.renewPercent) {
                Candidate c;
                std::memcpy(c.image, l.walkBuffer, memberRecordLength);
                c.slot = dataState(ix, l.memberFile).currentRecord;
                l.renewals.push_back(c);
            }
        } else {
            ++retries;
        }
        e = dataState(ix, l.memberFile).currentRecord == 0 ? firstRecord(ix, l.usernumIndex, l.walkBuffer)
                                                           : nextRecord(ix, l.usernumIndex, l.walkBuffer);
    }
    logLine(l, "ready renewals=%zu scan=%s", l.renewals.size(), e == NO_RECORD ? "ok" : status(l, e).c_str());
}

uint16_t countForums(const char* dataDir) {
    char path[200];
    char host[200];
    std::snprintf(path, sizeof path, "%s\\FORUM.DAT", dataDir);
    if (!dosPathToHost(path, host, sizeof host)) return 0;
    struct stat st;
    if (::stat(host, &st) != 0) return 0;
    const uint64_t n = static_cast<uint64_t>(st.st_size) / forumRecordLength;
    return static_cast<uint16_t>(n > 65535 ? 65535 : n);
}

// Enters the board's directory and opens its sets as packnet does: the
// lock file first, then MEMBER, then USERS.
bool openBoard(Isam& ix, BoardSets& sets, Loader& l) {
    const Options& o = l.o;
    if (::chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "boardload: cannot enter %s\n", o.dir.c_str());
        return false;
    }
    char dataDir[dataDirAreaSize] = "";
    if (!readDataDirectory(dataDir)) {
        std::fprintf(stderr, "boardload: VELMOR.CNF names no data directory\n");
        return false;
    }
    l.forumCount = countForums(dataDir);
    if (l.forumCount == 0) {
        std::fprintf(stderr, "boardload: %s\\FORUM.DAT holds no forum\n", dataDir);
        return false;
    }
    startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode);
    if (!openLockFile(ix, sets, dataDir) || !openSet(ix, sets.memberSet, sets.memberName, dataDir, "MEMBER") ||
        !openSet(ix, sets.usersSet, sets.usersName, dataDir, "USERS")) {
        std::fprintf(stderr, "boardload: cannot open the board's sets in %s (error %d)\n", dataDir, ix.isamError);
        return false;
    }
    return true;
}

// The load itself: operations drawn at random until the count or the time
// given runs out; returns the number done.
int64_t runLoad(Isam& ix, Loader& l) {
    const Options& o = l.o;
    const auto started = std::chrono::steady_clock::now();
    int64_t done = 0;
    while (true) {
        if (o.ops >= 0 && done >= o.ops) break;
        if (o.seconds >= 0 &&
            std::chrono::steady_clock::now() - started >= std::chrono::seconds(o.seconds))
            break;
        const uint64_t roll = below(l.r, 100);
        if (!l.renewals.empty() && roll < 25) renewOne(ix, l);
        else if (l.owned.empty() || roll < 60) addOne(ix, l);
        else if (roll < 75) deleteOne(ix, l);
        else if (roll < 90) rewriteOne(ix, l);
        else walkSome(ix, l);
        ++done;
    }
    return done;
}

}  // namespace

int main(int argc, char** argv) {
    // The library handle of the whole run, in static storage: a stop may exit from within a call.
    static ixcore::Isam ix;
    const ToolParse parsed = parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    Loader l;
    if (!readOptions(parsed.args, l.o)) return toolUsageExit;
    const Options& o = l.o;
    if (!o.log.empty()) {
        l.logFile = std::fopen(o.log.c_str(), "w");
        if (l.logFile == nullptr) {
            std::fprintf(stderr, "boardload: cannot write %s\n", o.log.c_str());
            return 1;
        }
    }
    BoardSets sets;
    if (!openBoard(ix, sets, l)) return 1;
    l.memberFile = sets.memberSet.assignedFileNo;
    l.usernumIndex = static_cast<FileNo>(l.memberFile + usernumIndexOffset);
    l.r.state = o.seed * 0x100000001B3ull + static_cast<uint64_t>(o.id);
    l.userBase = static_cast<uint32_t>(o.id + 1) << userShift;

    logLine(l, "boardload id=%d loaders=%d seed=%" PRIu64 " users=%" PRIu32 " base=%" PRIu32 " forums=%u pid=%ld", o.id,
            o.loaders, o.seed, o.users, l.userBase, l.forumCount, static_cast<long>(::getpid()));
    listCandidates(ix, l);
    const int64_t done = runLoad(ix, l);
    const int16_t closed = closeAllFiles(ix);
    logLine(l, "end ops=%" PRId64 " l.faults=%u close=%s", done, l.faults, status(l, closed).c_str());
    if (l.logFile != stdout) std::fclose(l.logFile);
    return l.faults == 0 && closed == 0 ? 0 : 3;
}
