// SPDX-License-Identifier: MIT
// mkboard: builds a board (VELMOR.CNF, FORUM.DAT, the USERS and MEMBER sets)
// through the library, deterministically for a seed and a clock.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "tools/seeded_random.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "pack/board.h"
#include "platform/dos.h"
#include "tools/tool_options.h"

namespace {

using namespace ixcore;

constexpr int32_t daySeconds = 86400;
constexpr int32_t packDays = 30;
constexpr int32_t dateAdjustment = 0x7C543000;   // what the run adds to a negative lastJoined
constexpr int32_t fiveYears = 5 * 365 * daySeconds;
constexpr unsigned maxDataDirChars = 50;         // packnet's paths allow no more

struct Options {
    uint64_t users = 20;
    uint64_t forums = 5;
    uint64_t members = 60;
    uint64_t stalePercent = 30;
    uint64_t inactivePercent = 20;
    uint64_t seed = 1;
    int64_t now = -1;
    std::string dataDir = "DATA";
    std::string dir = ".";
};

using ixtools::Random;
using ixtools::below;
using ixtools::nextRandom;

uint8_t noiseByte(Random& r) { return static_cast<uint8_t>(nextRandom(r)); }

void fillNoise(Random& r, uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = noiseByte(r);
}

template <typename T>
void shuffle(Random& r, std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(r, i)]);
}

const ToolUsage usage{
    "mkboard", "[options] [DIR]",
    "Builds a board in DIR (default: the current directory): VELMOR.CNF, and in its data\n"
    "directory FORUM.DAT and the USERS and MEMBER file sets. Existing board files are never\n"
    "overwritten. The same options, seed and --now give the same bytes.\n",
    {{"users", 0, "N", "users (default 20)"},
     {"forums", 0, "N", "forums, at most 65535 (default 5)"},
     {"members", 0, "N", "memberships, at most users x forums (default 60)"},
     {"stale", 0, "PERCENT", "share of the memberships dated before the cut-off of a 30-day pack at --now (default 30)"},
     {"inactive", 0, "PERCENT", "share of the forums whose activeFlag is not 'Y' (default 20)"},
     {"now", 0, "SECONDS", "the clock the dates are made for (default: the current time)"},
     {"seed", 0, "N", "seed of every random choice (default 1)"},
     {"data-dir", 0, "NAME", "the data directory in VELMOR.CNF, made under DIR (default DATA; at most 50 characters)"}},
    "With at least 5 users, 2 forums and 20 memberships the board also holds the cases the\n"
    "pack run must get right: lastJoined 0, exactly at and one second before the cut-off,\n"
    "negative values, two stale memberships in a row, a membership of user 0 in forum 0,\n"
    "a user with all-space names and level 24543, and (from 256 users) users 256 and 1\n"
    "both stale in forum 1.\n"
    "Exit code: 0 made, 1 a board is already there or a library call failed, 2 a usage error.\n",
    1};

// The fixed cases need a few users, two forums and room among the memberships.
bool hasEdgeCases(const Options& o) { return o.users >= 5 && o.forums >= 2 && o.members >= 20; }

// The options into o; false after a usage error, which it has reported.
bool readOptions(const ToolArgs& args, Options& o) {
    for (const auto& [name, value] : args.given) {
        if (name == "data-dir") {
            o.dataDir = value;
            continue;
        }
        uint64_t n = 0;
        if (!parseUnsigned(value, n)) {
            toolUsageError(usage, "--" + name + " wants a non-negative number, not \"" + value + "\"");
            return false;
        }
        if (name == "users") o.users = n;
        else if (name == "forums") o.forums = n;
        else if (name == "members") o.members = n;
        else if (name == "stale") o.stalePercent = n;
        else if (name == "inactive") o.inactivePercent = n;
        else if (name == "seed") o.seed = n;
        else o.now = n > static_cast<uint64_t>(INT32_MAX) ? -2 : static_cast<int64_t>(n);
    }
    if (!args.operands.empty()) o.dir = args.operands[0];
    if (o.now == -1) o.now = static_cast<int64_t>(std::time(nullptr));
    const char* wrong = nullptr;
    if (o.stalePercent > 100 || o.inactivePercent > 100) wrong = "percentages run from 0 to 100";
    else if (o.forums > 65535) wrong = "forum numbers are 16-bit: at most 65535 forums";
    else if (o.users > 0xFFFFFFFEull) wrong = "serial numbers are 32-bit: too many users";
    else if (o.members > 0 && (o.users == 0 || o.forums == 0)) wrong = "memberships need users and forums";
    else if (o.members > o.users * o.forums + (hasEdgeCases(o) ? 1 : 0))
        wrong = "each user is a member of a forum at most once: --members is above users x forums";
    else if (o.now < 0 || o.now < int64_t(packDays) * daySeconds + 2)
        wrong = "--now must be a time in seconds from 2592002 to 2147483647";
    else if (o.dataDir.empty() || o.dataDir.size() > maxDataDirChars)
        wrong = "--data-dir must have 1 to 50 characters";
    if (wrong != nullptr) {
        toolUsageError(usage, wrong);
        return false;
    }
    return true;
}

// --- The board's contents ------------------------------------------------------

struct Membership {
    int64_t user;        // index of the user in add order; -1 for user number 0
    uint16_t forum;
    int32_t lastJoined;
};

const char* const firstNames[] = {"ANNE", "LUIS", "AL", "OLGA", "Zoe", "J.R.", "Xenia", "MARY", "DIETER", "GRETA",
                                  "EVA", "TINA", "JAN", "Pieter", "KENJI", "AMARA", "LIAM", "NOOR", "SVEN", "IDA",
                                  "MARCO", "LENA", "OMAR", "ROSA", "Yuki", "BORIS", "CLARA", "DEV", "ELIF", "FINN"};
const char* const lastNames[] = {"KOWALSKI", "NOVAK", "van Dyke", "OKAFOR", "SMITH", "ROSSI", "Ng", "MUELLER",
                                 "GARCIA", "TANAKA", "O'BRIEN", "SILVA", "NIELSEN", "DUBOIS", "IVANOV", "KHAN",
                                 "LARSEN", "MORENO", "PETROV", "QUINN", "REYES", "SATO", "TORRES", "WEBER",
                                 "YILMAZ", "ZHANG", "de la Cruz", "BERG", "COSTA", "HALL"};
const int16_t levels[] = {1, 10, 20, 50, 100, 255, 7382, 0, -1, 32767, -32768, 5, 30};

// A name field of 16 bytes in one of the forms boards hold: padded with
// spaces and ended by a NUL, ended by a NUL with leftover bytes after it, or
// padded with spaces to the full width (only where allowNoNul).
void writeName(Random& r, uint8_t* field, const std::string& text, bool allowNoNul) {
    const size_t n = std::min<size_t>(text.size(), 15);
    const uint64_t style = below(r, allowNoNul ? 3 : 2);
    std::memcpy(field, text.data(), n);
    if (style == 1) {
        field[n] = 0;
        fillNoise(r, field + n + 1, 15 - n);
    } else {
        std::memset(field + n, ' ', 16 - n);
        if (style == 0) field[15] = 0;
    }
}

std::string lowerText(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return s;
}

std::string lettersOnly(const std::string& s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    return out;
}

// One user record; its sequenceNumber is left to the file's serial number.
// The (lastName, firstName) pair is unique, as "user_index" demands, and so
// is the handle: letters and then the user's place in the add order.
void makeUser(Random& r, uint64_t index, bool blank, std::unordered_set<std::string>& names, uint8_t* u) {
    fillNoise(r, u, userRecordLength);
    std::string first = "nobody";
    if (blank) {
        std::memset(u + userFirstNameOffset, ' ', userNameLength);
        std::memset(u + userLastNameOffset, ' ', userNameLength);
        put16le(u + userLevelOffset, 24543);
    } else {
        first = firstNames[below(r, std::size(firstNames))];
        std::string last = lastNames[below(r, std::size(lastNames))];
        for (unsigned extra = 2;; ++extra) {
            writeName(r, u + userFirstNameOffset, first, false);
            writeName(r, u + userLastNameOffset, last, true);
            const std::string key = std::string(reinterpret_cast<const char*>(u + userLastNameOffset), userNameLength) +
                                    std::string(reinterpret_cast<const char*>(u + userFirstNameOffset), userNameLength);
            if (names.insert(key).second) break;
            last = std::string(lastNames[below(r, std::size(lastNames))]).substr(0, 8) + std::to_string(extra);
        }
        put16le(u + userLevelOffset, static_cast<uint16_t>(levels[below(r, std::size(levels))]));
    }
    const std::string number = std::to_string(index + 1);
    const std::string handle = lowerText(lettersOnly(first)).substr(0, std::min<size_t>(8, 15 - number.size())) + number;
    uint8_t* h = u + userHandleOffset;
    std::memcpy(h, handle.data(), handle.size());
    if (below(r, 2) == 0) {
        std::memset(h + handle.size(), ' ', 15 - handle.size());
    } else {
        h[handle.size()] = 0;
        fillNoise(r, h + handle.size() + 1, 15 - handle.size() - 1);
    }
}

// Forums to leave inactive: from 3 up first, so that forums 1 and 2, which
// carry the edge cases, stay active while the share allows.
std::vector<uint8_t> makeForums(Random& r, const Options& o, uint64_t& inactive) {
    std::vector<uint8_t> forums(o.forums * forumRecordLength);
    fillNoise(r, forums.data(), forums.size());
    std::vector<uint64_t> order;
    for (uint64_t f = 3; f <= o.forums; ++f) order.push_back(f);
    shuffle(r, order);
    if (o.forums >= 2) order.push_back(2);
    if (o.forums >= 1) order.push_back(1);
    inactive = (o.forums * o.inactivePercent + 50) / 100;
    const uint8_t inactiveFlags[] = {'N', 'N', 'N', 'y', ' ', 0};
    for (uint64_t f = 1; f <= o.forums; ++f) forums[(f - 1) * forumRecordLength + forumActiveFlagOffset] = forumActive;
    for (uint64_t i = 0; i < inactive; ++i)
        forums[(order[i] - 1) * forumRecordLength + forumActiveFlagOffset] =
            inactiveFlags[below(r, std::size(inactiveFlags))];
    return forums;
}

bool forumActiveFlag(const std::vector<uint8_t>& forums, uint16_t forum) {
    if (forum == 0 || size_t(forum) * forumRecordLength > forums.size()) return false;
    return forums[(forum - 1u) * forumRecordLength + forumActiveFlagOffset] == forumActive;
}

// A negative lastJoined as the run reads it: raised by dateAdjustment, mod 2^32.
int32_t adjustedDate(int32_t lastJoined) {
    uint32_t joined = static_cast<uint32_t>(lastJoined);
    if (lastJoined < 0) joined += static_cast<uint32_t>(dateAdjustment);
    return static_cast<int32_t>(joined);
}

int32_t staleDate(Random& r, int32_t cutOff) {
    const int64_t room = std::min<int64_t>(fiveYears, int64_t(cutOff) - 2);
    return static_cast<int32_t>(cutOff - 1 - static_cast<int64_t>(below(r, static_cast<uint64_t>(room) + 1)));
}

int32_t recentDate(Random& r, int32_t cutOff, int32_t now) {
    return static_cast<int32_t>(cutOff + static_cast<int64_t>(below(r, static_cast<uint64_t>(now - cutOff) + 1)));
}

// The fixed cases, then distinct random (user, forum) pairs, in random order.
std::vector<Membership> makeMemberships(Random& r, const Options& o, int32_t now, int64_t user256,
                                        uint64_t& stale) {
    const int32_t cutOff = static_cast<int32_t>(now - packDays * daySeconds);
    std::vector<Membership> list;
    if (hasEdgeCases(o)) {
        list.push_back({0, 1, cutOff - 1});                 // one second before the cut-off: deleted
        list.push_back({1, 1, cutOff});                     // exactly the cut-off: kept
        list.push_back({2, 1, 0});                          // no date: never deleted
        list.push_back({1, 2, -1235294688});                // adjusted into 1996: deleted
        list.push_back({0, 2, -dateAdjustment});            // adjusted to 0: kept
        list.push_back({3, 1, INT32_MIN});                  // still negative after the adjustment: deleted
        list.push_back({3, 2, staleDate(r, cutOff)});       // with the one before: two stale in a row
        list.push_back({4, 1, staleDate(r, cutOff)});       // the user with all-space names
        list.push_back({-1, 0, staleDate(r, cutOff)});      // user 0 in forum 0: null keys, never visited
        const int64_t recentNegative = int64_t(now) - 5 * daySeconds - dateAdjustment;
        if (recentNegative < 0)
            list.push_back({2, 2, static_cast<int32_t>(recentNegative)});   // adjusted to 5 days ago: kept
        if (user256 >= 0) list.push_back({user256, 1, staleDate(r, cutOff)});   // visited before user 1
    }
    const uint64_t randomCount = o.members - std::min<uint64_t>(o.members, list.size());
    std::unordered_set<uint64_t> taken;
    for (const Membership& m : list)
        if (m.user >= 0) taken.insert(uint64_t(m.user) * o.forums + (m.forum - 1u));
    const uint64_t total = o.users * o.forums;
    std::vector<uint64_t> pairs;
    if (randomCount > total - taken.size()) return {};
    if (total <= 4 * randomCount + 1024) {
        // Dense: pick from the list of every free pair.
        for (uint64_t p = 0; p < total; ++p)
            if (!taken.count(p)) pairs.push_back(p);
        for (uint64_t i = 0; i < randomCount; ++i) std::swap(pairs[i], pairs[i + below(r, pairs.size() - i)]);
        pairs.resize(randomCount);
    } else {
        while (pairs.size() < randomCount) {
            const uint64_t p = below(r, total);
            if (taken.insert(p).second) pairs.push_back(p);
        }
    }
    const uint64_t staleCount = (randomCount * o.stalePercent + 50) / 100;
    for (uint64_t i = 0; i < randomCount; ++i) {
        const uint64_t p = pairs[i];
        const int32_t date = i < staleCount ? staleDate(r, cutOff) : recentDate(r, cutOff, now);
        list.push_back({static_cast<int64_t>(p / o.forums), static_cast<uint16_t>(p % o.forums + 1), date});
    }
    stale = 0;
    for (const Membership& m : list) {
        const int32_t adjusted = adjustedDate(m.lastJoined);
        if (adjusted != 0 && adjusted < cutOff) ++stale;
    }
    shuffle(r, list);
    return list;
}

// The pack run's rule for one membership, from the generator's own data.
bool packDeletes(const Membership& m, const std::vector<uint8_t>& forums, int32_t now) {
    if (m.user < 0 && m.forum == 0) return false;   // no key in usernum_idx: never visited
    if (!forumActiveFlag(forums, m.forum)) return false;
    const int32_t adjusted = adjustedDate(m.lastJoined);
    if (adjusted == 0) return false;
    const int32_t cutOff = static_cast<int32_t>(now - packDays * daySeconds);
    return cutOff > adjusted;
}

// --- Files ----------------------------------------------------------------------

bool makeDirectories(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        if (i < path.size()) partial += path[i];
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wbx");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

int fail(Isam& ix, const char* what, const std::string& detail, int16_t error) {
    std::fprintf(stderr, "mkboard: %s %s failed (error %d)\n", what, detail.c_str(), error);
    closeAllFiles(ix);
    return 1;
}

// Makes and enters the board's directory and its data directory, refusing
// one that already holds a board; `dataHost` is left as the data
// directory's host path.
bool enterBoardDirectory(const Options& o, std::string& dataHost) {
    if (!makeDirectories(o.dir) || ::chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "mkboard: cannot make or enter %s\n", o.dir.c_str());
        return false;
    }
    std::vector<char> hostDir(o.dataDir.size() + 1);
    dosPathToHost(o.dataDir.c_str(), hostDir.data(), static_cast<unsigned>(hostDir.size()));
    dataHost = hostDir.data();
    bool occupied = exists("VELMOR.CNF");
    for (const char* name : {"FORUM.DAT", "USERS.DAT", "USERS.IDX", "MEMBER.DAT", "MEMBER.IDX"})
        occupied = occupied || exists(dataHost + "/" + name);
    if (occupied) {
        std::fprintf(stderr, "mkboard: %s already holds a board; mkboard never overwrites one\n", o.dir.c_str());
        return false;
    }
    if (!makeDirectories(dataHost)) {
        std::fprintf(stderr, "mkboard: cannot make the data directory %s\n", dataHost.c_str());
        return false;
    }
    return true;
}

// Writes VELMOR.CNF and FORUM.DAT; `forums` is left as FORUM.DAT's bytes.
bool writeConfigAndForums(Random& r, const Options& o, const std::string& dataHost, std::vector<uint8_t>& forums,
                          uint64_t& inactive) {
    std::vector<uint8_t> config(boardConfigLength);
    fillNoise(r, config.data(), config.size());
    std::memcpy(config.data() + configDataDirOffset, o.dataDir.c_str(), o.dataDir.size() + 1);
    forums = makeForums(r, o, inactive);
    if (!writeWholeFile("VELMOR.CNF", config) || !writeWholeFile(dataHost + "/FORUM.DAT", forums)) {
        std::fprintf(stderr, "mkboard: cannot write VELMOR.CNF or FORUM.DAT\n");
        return false;
    }
    return true;
}

// Adds the users; each one's number is the serial number its file hands
// out. `user256` is left as the user numbered 256 (-1 for none, or for one
// the fixed cases already place in forum 1). Returns the exit code, 0 when
// every user was added.
int addUsers(Isam& ix, Random& r, const Options& o, FileNo usersFile, std::vector<uint32_t>& userNumbers,
             int64_t& user256) {
    userNumbers.reserve(o.users);
    user256 = -1;
    std::unordered_set<std::string> names;
    uint8_t user[userRecordLength];
    for (uint64_t i = 0; i < o.users; ++i) {
        makeUser(r, i, i == 4, names, user);
        if (addRecord(ix, usersFile, user) != 0) return fail(ix, "adding user", std::to_string(i + 1), ix.isamError);
        userNumbers.push_back(get32le(user + userSequenceOffset));
        if (userNumbers.back() == 256) user256 = static_cast<int64_t>(i);
    }
    // User 256 must not be one of the users the fixed cases already place in forum 1.
    if (user256 >= 0 && user256 < 5) user256 = -1;
    return 0;
}

// Adds the memberships of `list`; `deletes` is left as the number a pack at
// `now` deletes. Returns the exit code, 0 when every one was added.
int addMemberships(Isam& ix, Random& r, FileNo memberFile, const std::vector<Membership>& list,
                   const std::vector<uint32_t>& userNumbers, const std::vector<uint8_t>& forums, int32_t now,
                   uint64_t& deletes) {
    uint8_t member[memberRecordLength];
    for (size_t i = 0; i < list.size(); ++i) {
        const Membership& m = list[i];
        fillNoise(r, member, sizeof member);
        member[0] = static_cast<uint8_t>(below(r, 255));   // never the deleted mark 0xFF
        put32le(member + memberUserNumberOffset, m.user < 0 ? 0 : userNumbers[static_cast<size_t>(m.user)]);
        put16le(member + memberForumNumberOffset, m.forum);
        put32le(member + memberLastJoinedOffset, static_cast<uint32_t>(m.lastJoined));
        if (addRecord(ix, memberFile, member) != 0)
            return fail(ix, "adding membership", std::to_string(i + 1), ix.isamError);
        if (packDeletes(m, forums, now)) ++deletes;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The library handle of the whole run, in static storage: a stop may exit from within a call.
    static ixcore::Isam ix;
    const ToolParse parsed = parseToolArgs(usage, argc, argv);
    if (!parsed.run) return parsed.exitCode;
    Options o;
    if (!readOptions(parsed.args, o)) return toolUsageExit;
    const int32_t now = static_cast<int32_t>(o.now);
    Random r{o.seed};

    std::string dataHost;
    if (!enterBoardDirectory(o, dataHost)) return 1;
    uint64_t inactive = 0;
    std::vector<uint8_t> forums;
    if (!writeConfigAndForums(r, o, dataHost, forums, inactive)) return 1;

    if (startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode) != 0)
        return fail(ix, "starting", "the library", ix.isamError);
    const std::string usersPath = o.dataDir + "\\USERS";
    const std::string memberPath = o.dataDir + "\\MEMBER";
    BoardSets sets;
    std::snprintf(sets.usersName, sizeof sets.usersName, "%s", usersPath.c_str());
    std::snprintf(sets.memberName, sizeof sets.memberName, "%s", memberPath.c_str());
    if (createFileSet(ix, &sets.usersSet) != 0) return fail(ix, "creating", usersPath, ix.isamError);
    if (createFileSet(ix, &sets.memberSet) != 0) return fail(ix, "creating", memberPath, ix.isamError);

    std::vector<uint32_t> userNumbers;
    int64_t user256 = -1;
    if (addUsers(ix, r, o, sets.usersSet.assignedFileNo, userNumbers, user256) != 0) return 1;
    uint64_t stale = 0;
    const std::vector<Membership> list = makeMemberships(r, o, now, user256, stale);
    if (list.size() != o.members) return fail(ix, "choosing", "the memberships", 0);
    uint64_t deletes = 0;
    if (addMemberships(ix, r, sets.memberSet.assignedFileNo, list, userNumbers, forums, now, deletes) != 0) return 1;
    if (closeAllFiles(ix) != 0) return fail(ix, "closing", "the files", ix.isamError);

    std::printf("mkboard: board in %s, data directory %s\n", o.dir.c_str(), o.dataDir.c_str());
    std::printf("users=%" PRIu64 " forums=%" PRIu64 " inactive=%" PRIu64 " members=%" PRIu64 " stale=%" PRIu64
                " now=%" PRId32 " cutoff=%" PRId32 " deletes=%" PRIu64 "\n",
                o.users, o.forums, inactive, o.members, stale, now, now - packDays * daySeconds, deletes);
    return finishToolOutput("mkboard", 0, 1);
}
