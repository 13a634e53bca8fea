// SPDX-License-Identifier: MIT
// packnet under concurrency, through real processes: load processes and pack
// runs at once on one board, then the checker and a replay of every
// process's own account against the memberships left on disk.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_header.h"
#include "isam/isam.h"
#include "isam/maintain.h"
#include "isam/retrieve.h"
#include "locks/lock_mode.h"
#include "pack/board.h"
#include "support/shared_volume.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t daySeconds = 86400;
constexpr uint32_t dateAdjustment = 0x7C543000u;
constexpr unsigned memberFirstSlot = 130;
constexpr unsigned userFirstSlot = 414;

using Image = std::array<uint8_t, ixcore::memberRecordLength>;
using Key = std::string;   // usernum_idx: the 6 stored bytes of user and forum number

Key keyOf(const Image& m) { return Key(reinterpret_cast<const char*>(m.data() + 1), 6); }
uint32_t userOf(const Image& m) { return ixcore::get32le(m.data() + ixcore::memberUserNumberOffset); }
uint16_t forumOf(const Image& m) { return ixcore::get16le(m.data() + ixcore::memberForumNumberOffset); }
int32_t joinedOf(const Image& m) {
    return static_cast<int32_t>(ixcore::get32le(m.data() + ixcore::memberLastJoinedOffset));
}
int32_t adjusted(int32_t lastJoined) {
    uint32_t v = static_cast<uint32_t>(lastJoined);
    if (lastJoined < 0) v += dateAdjustment;
    return static_cast<int32_t>(v);
}

std::string describe(const Image& m) {
    return "user " + std::to_string(userOf(m)) + " forum " + std::to_string(forumOf(m)) + " lastJoined " +
           std::to_string(joinedOf(m));
}

Image imageFromHex(const std::string& hex) {
    Image m{};
    for (size_t i = 0; i < m.size() && 2 * i + 1 < hex.size(); ++i)
        m[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return m;
}

// --- The board as bytes on disk ------------------------------------------------

struct Stored {
    uint32_t slot = 0;
    Image image{};
    bool operator==(const Stored&) const = default;
};

// Active slots of a fixed-length data file, read straight from its bytes.
template <typename Visit>
void forEachActiveSlot(const std::vector<uint8_t>& file, unsigned recordLength, unsigned firstSlot, Visit visit) {
    if (file.size() < ixcore::fileHeaderSize) return;
    ixcore::FileHeader h;
    ixcore::decodeHeader(file.data(), h);
    for (uint64_t pos = firstSlot; pos + recordLength - 1 <= h.logicalEnd && pos + recordLength <= file.size();
         pos += recordLength)
        if (file[pos] != 0xFF) visit(static_cast<uint32_t>(pos), file.data() + pos);
}

// Every membership on disk; a key met twice is a fault reported in `twice`.
std::map<Key, Stored> readMemberships(const std::string& dataDir, std::vector<std::string>* twice = nullptr) {
    std::map<Key, Stored> out;
    forEachActiveSlot(ixtest::readFile(dataDir + "/MEMBER.DAT"), ixcore::memberRecordLength, memberFirstSlot,
                      [&](uint32_t pos, const uint8_t* bytes) {
                          Stored s;
                          s.slot = pos;
                          std::memcpy(s.image.data(), bytes, s.image.size());
                          const auto [it, fresh] = out.emplace(keyOf(s.image), s);
                          if (!fresh && twice != nullptr)
                              twice->push_back(describe(s.image) + " at slots " + std::to_string(it->second.slot) +
                                               " and " + std::to_string(pos));
                      });
    return out;
}

// A name field as the pack run prints it: up to a NUL within its 16 bytes,
// trailing spaces removed.
std::string printedName(const uint8_t* field) {
    std::string s;
    for (unsigned i = 0; i < ixcore::userNameLength && field[i] != 0; ++i) s += static_cast<char>(field[i]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

struct Board {
    std::string dir, dataDir;
    std::map<uint32_t, std::string> names;   // sequenceNumber -> "first last"
    std::vector<uint8_t> forums;
};

Board readBoard(const std::string& dir) {
    Board b;
    b.dir = dir;
    b.dataDir = dir + "/DATA";
    forEachActiveSlot(ixtest::readFile(b.dataDir + "/USERS.DAT"), ixcore::userRecordLength, userFirstSlot,
                      [&](uint32_t, const uint8_t* u) {
                          b.names[ixcore::get32le(u + ixcore::userSequenceOffset)] =
                              printedName(u + ixcore::userFirstNameOffset) + " " +
                              printedName(u + ixcore::userLastNameOffset);
                      });
    b.forums = ixtest::readFile(b.dataDir + "/FORUM.DAT");
    return b;
}

bool forumActive(const Board& b, uint16_t forum) {
    const size_t at = (static_cast<size_t>(forum) - 1) * ixcore::forumRecordLength;
    return forum != 0 && at + ixcore::forumRecordLength <= b.forums.size() &&
           b.forums[at + ixcore::forumActiveFlagOffset] == ixcore::forumActive;
}

// The pack run's listing line of a membership (TZ=UTC), without its newline.
std::string listingLine(const Board& b, const Image& m) {
    const auto name = b.names.find(userOf(m));
    const std::string both = name == b.names.end() ? " " : name->second;
    const time_t t = adjusted(joinedOf(m));
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char date[32];
    std::snprintf(date, sizeof date, "%02d/%02d/%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year);
    return "\033[1;33mUser Name: \033[1;31m" + both + " \033[1;33m- Forum # \033[1;31m" + std::to_string(forumOf(m)) +
           " \033[1;33m- Last Date Joined: \033[1;31m" + date;
}

// --- Pack runs -----------------------------------------------------------------

struct PackRun {
    int exitCode = -1;
    int32_t now = 0;
    bool completed = false;            // the scan reached the end of the index
    std::multiset<std::string> deleted;
    std::multimap<std::string, std::string> kept;   // listing line -> the kept line after it
    long reported = -1;
    std::string out;
};

bool staleFor(const Board& b, const PackRun& p, const Image& m) {
    const int32_t joined = adjusted(joinedOf(m));
    const int32_t cutOff = static_cast<int32_t>(static_cast<uint32_t>(p.now) - 30u * daySeconds);
    // Forum 0 is never active, which also covers the null key (user 0, forum 0).
    return forumActive(b, forumOf(m)) && joined != 0 && cutOff > joined;
}

PackRun parsePackOutput(int exitCode, const std::string& out) {
    PackRun p;
    p.exitCode = exitCode;
    p.out = out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string listingStart = "\033[1;33mUser Name: ";
    const std::string keptStart = "  (kept: ";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        int mo, d, y, h, mi, s;
        const size_t at = line.find("It is now ");
        if (at != std::string::npos) {
            const size_t comma = line.find(", ", at);
            if (comma != std::string::npos &&
                std::sscanf(line.c_str() + comma + 2, "%d/%d/%d - Time: %d:%d:%d", &mo, &d, &y, &h, &mi, &s) == 6) {
                struct tm tmv{};
                tmv.tm_year = y;
                tmv.tm_mon = mo - 1;
                tmv.tm_mday = d;
                tmv.tm_hour = h;
                tmv.tm_min = mi;
                tmv.tm_sec = s;
                p.now = static_cast<int32_t>(timegm(&tmv));
            }
        } else if (line.rfind(listingStart, 0) == 0) {
            if (i + 1 < lines.size() && lines[i + 1].rfind(keptStart, 0) == 0) {
                p.kept.emplace(line, lines[i + 1]);
                ++i;
            } else {
                p.deleted.insert(line);
            }
        } else if (line.find("Number of records deleted: \033[1;31m") != std::string::npos) {
            p.reported = std::strtol(line.c_str() + line.find("\033[1;31m") + 7, nullptr, 10);
        }
    }
    p.completed = exitCode == 0 && out.find("The scan stopped early") == std::string::npos;
    return p;
}

// --- Processes -------------------------------------------------------------------

// Programs run with TZ=UTC, output and error to outPath.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& outPath) {
    return ixtest::spawnProgram(program, args, cwd, outPath, {"TZ=UTC"});
}

int waitFor(pid_t pid) { return ixtest::waitExitCode(pid); }

bool exited(pid_t pid, int& code) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

void runTool(const std::string& name, const std::vector<std::string>& args, const std::string& cwd) {
    const ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath(name), args, cwd);
    ASSERT_EQ(r.exitCode, 0) << name << ":\n" << r.out << r.err;
}

// --- What the load processes say they did --------------------------------------

struct LoadAccount {
    // Memberships a loader added and holds at the end, as it last wrote them.
    std::map<Key, Stored> owned;
    // Its memberships it found deleted by someone else: the pack run's
    // deletions, each with the earlier images of its rewrites (below).
    struct Gone {
        Image image;
        std::vector<Image> earlier;
    };
    std::vector<Gone> foundGone;
    // The earlier images of an added membership that rewrites of its date
    // replaced, oldest first. A pack run lists the image its scan read and
    // deletes the record as it finds it under its lock, still stale: a rewrite
    // between the two leaves a listing of an earlier image.
    std::map<Key, std::vector<Image>> rewrittenFrom;
    // Board memberships it renewed (the new lastJoined), or found gone.
    std::map<Key, int32_t> renewed;
    std::set<Key> renewFoundGone;
    std::vector<std::string> problems;
    unsigned operations = 0;
};

// Replays the logs in order. Every line names one operation and its outcome;
// a failed operation changed nothing.
void replayLog(const std::string& path, LoadAccount& a) {
    std::istringstream in(ixtest::readText(path));
    bool ended = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string op;
        f >> op;
        const std::string status = line.substr(line.find_last_of(' ') + 1);
        if (status.rfind("err=", 0) == 0) {
            if (status == "err=105") a.problems.push_back(path + ": an undo failed: " + line);
            continue;
        }
        if (op == "add") {
            uint32_t user, slot;
            unsigned forum;
            int32_t joined;
            std::string hex;
            f >> user >> forum >> joined >> slot >> hex;
            Stored s{slot, imageFromHex(hex)};
            if (!a.owned.emplace(keyOf(s.image), s).second) a.problems.push_back(path + ": added twice: " + line);
            a.rewrittenFrom.erase(keyOf(s.image));
        } else if (op == "delete" || op == "rewrite") {
            uint32_t user;
            unsigned forum, newForum = 0;
            int32_t joined = 0;
            uint32_t slot = 0;
            std::string hex;
            f >> user >> forum;
            if (op == "rewrite") f >> newForum >> joined;
            f >> slot >> hex;
            uint8_t k[6];
            ixcore::put32le(k, user);
            ixcore::put16le(k + 4, static_cast<uint16_t>(forum));
            const auto it = a.owned.find(Key(reinterpret_cast<const char*>(k), 6));
            if (it == a.owned.end()) {
                a.problems.push_back(path + ": changes a membership it does not hold: " + line);
                continue;
            }
            if (status == "gone") {
                // Its history goes with it: the same user and forum may be
                // added again, which starts a history of its own.
                LoadAccount::Gone g{it->second.image, {}};
                if (auto h = a.rewrittenFrom.find(it->first); h != a.rewrittenFrom.end()) {
                    g.earlier = std::move(h->second);
                    a.rewrittenFrom.erase(h);
                }
                a.foundGone.push_back(std::move(g));
                a.owned.erase(it);
            } else if (op == "delete") {
                if (slot != it->second.slot) a.problems.push_back(path + ": deleted at another slot: " + line);
                a.rewrittenFrom.erase(it->first);
                a.owned.erase(it);
            } else {
                Stored s{it->second.slot, imageFromHex(hex)};
                if (slot != s.slot) a.problems.push_back(path + ": rewrote at another slot: " + line);
                const Key oldKey = it->first;
                const Image oldImage = it->second.image;
                std::vector<Image> earlier;
                if (auto h = a.rewrittenFrom.find(oldKey); h != a.rewrittenFrom.end()) {
                    earlier = std::move(h->second);
                    a.rewrittenFrom.erase(h);
                }
                a.owned.erase(it);
                const Key newKey = keyOf(s.image);
                a.owned[newKey] = s;
                // Another user or forum is another membership: the pack run
                // keeps the one it read, whose identity it finds changed.
                if (newKey == oldKey) {
                    earlier.push_back(oldImage);
                    a.rewrittenFrom[newKey] = std::move(earlier);
                }
            }
        } else if (op == "renew") {
            uint32_t user;
            unsigned forum;
            int32_t oldJoined, newJoined;
            f >> user >> forum >> oldJoined >> newJoined;
            uint8_t k[6];
            ixcore::put32le(k, user);
            ixcore::put16le(k + 4, static_cast<uint16_t>(forum));
            const Key key(reinterpret_cast<const char*>(k), 6);
            if (status == "gone") a.renewFoundGone.insert(key);
            else a.renewed[key] = newJoined;
        } else if (op == "fault") {
            a.problems.push_back(path + ": " + line);
        } else if (op == "end") {
            ended = true;
        }
        if (op == "add" || op == "delete" || op == "rewrite" || op == "renew" || op == "walk") ++a.operations;
    }
    if (!ended) a.problems.push_back(path + ": the log has no end line");
}

// --- The reckoning ---------------------------------------------------------------

// Compares the memberships on disk after the runs with what the board held
// before, what each load process did and what each pack run listed. Every
// membership must be where its history puts it, and every deletion a pack run
// listed must be a membership that is gone, once.
std::vector<std::string> reconcile(const Board& board, const std::map<Key, Stored>& before,
                                   const std::map<Key, Stored>& after, const std::vector<PackRun>& runs,
                                   const LoadAccount& load) {
    std::vector<std::string> problems = load.problems;
    std::multiset<std::string> listed;
    std::vector<std::multimap<std::string, std::string>> keptByRun;
    for (const PackRun& p : runs) {
        listed.insert(p.deleted.begin(), p.deleted.end());
        keptByRun.push_back(p.kept);
        // Under load a membership is kept only because another process holds
        // it or changed it; any other reason is a fault of the files.
        for (const auto& [listing, why] : p.kept)
            if (why.rfind("  (kept: another user holds a lock on it", 0) != 0 &&
                why.rfind("  (kept: the membership changed or was deleted since it was read", 0) != 0 &&
                why != "  (kept: the membership changed since it was read)")
                problems.push_back("a pack run kept a membership for another reason: " + listing + why);
        if (p.reported != static_cast<long>(p.deleted.size()))
            problems.push_back("a pack run reported " + std::to_string(p.reported) + " deletions and listed " +
                               std::to_string(p.deleted.size()) + " without a kept line");
    }
    auto staleForSome = [&](const Image& m) {
        return std::any_of(runs.begin(), runs.end(), [&](const PackRun& p) { return staleFor(board, p, m); });
    };
    // A membership that disappeared without its owner deleting it: a pack
    // run must have listed it, and it must have been stale for that run.
    // The listing may show an earlier image of it, as its scan read it, when
    // that too was stale (LoadAccount::rewrittenFrom).
    auto deletedByPack = [&](const Image& m, const std::vector<Image>& earlier, const std::string& what) {
        std::vector<const Image*> readAs{&m};
        for (auto e = earlier.rbegin(); e != earlier.rend(); ++e) readAs.push_back(&*e);
        if (staleForSome(m))
            for (const Image* image : readAs) {
                if (!staleForSome(*image)) continue;
                if (const auto it = listed.find(listingLine(board, *image)); it != listed.end()) {
                    listed.erase(it);
                    return;
                }
            }
        problems.push_back(what + " is gone, yet no pack run deleted it: " + describe(m));
    };

    for (const auto& [key, was] : before) {
        const auto now = after.find(key);
        const auto renewal = load.renewed.find(key);
        if (renewal != load.renewed.end()) {
            Image expect = was.image;
            ixcore::put32le(expect.data() + ixcore::memberLastJoinedOffset, static_cast<uint32_t>(renewal->second));
            if (now == after.end()) problems.push_back("a renewed membership is gone: " + describe(expect));
            else if (now->second.image != expect || now->second.slot != was.slot)
                problems.push_back("a renewed membership is not as renewed: " + describe(now->second.image));
            continue;
        }
        if (now == after.end()) {
            deletedByPack(was.image, {}, "a board membership");
            continue;
        }
        if (now->second.image != was.image || now->second.slot != was.slot)
            problems.push_back("a board membership changed: " + describe(was.image) + " is now " +
                               describe(now->second.image) + " at " + std::to_string(now->second.slot));
        if (load.renewFoundGone.count(key) != 0)
            problems.push_back("a renewal found a membership gone that is still there: " + describe(was.image));
        // Present all along: every pack run that finished its scan and found
        // it stale must have listed it, and kept it only for a lock refusal.
        for (size_t r = 0; r < runs.size(); ++r) {
            if (!runs[r].completed || !staleFor(board, runs[r], was.image)) continue;
            auto [k, end] = keptByRun[r].equal_range(listingLine(board, was.image));
            while (k != end && k->second.rfind("  (kept: another user holds a lock on it", 0) != 0) ++k;
            if (k == end)
                problems.push_back("pack run " + std::to_string(r + 1) + " left a stale membership: " +
                                   describe(was.image));
            else
                keptByRun[r].erase(k);
        }
    }
    for (const auto& [key, mine] : load.owned) {
        const auto now = after.find(key);
        if (now == after.end()) {
            const auto h = load.rewrittenFrom.find(key);
            deletedByPack(mine.image, h != load.rewrittenFrom.end() ? h->second : std::vector<Image>{},
                          "an added membership");
        } else if (now->second.image != mine.image || now->second.slot != mine.slot) {
            problems.push_back("an added membership is not as written: " + describe(mine.image) + " at " +
                               std::to_string(mine.slot) + ", on disk " + describe(now->second.image) + " at " +
                               std::to_string(now->second.slot));
        }
    }
    for (const LoadAccount::Gone& g : load.foundGone)
        deletedByPack(g.image, g.earlier, "a membership its adder found deleted");
    for (const auto& [key, s] : after)
        if (before.count(key) == 0 && load.owned.count(key) == 0)
            problems.push_back("a membership nobody holds is on disk: " + describe(s.image) + " at " +
                               std::to_string(s.slot));
    for (const std::string& line : listed)
        problems.push_back("listed as deleted, but no membership went missing for it: " + line);
    return problems;
}

std::string joinProblems(const std::vector<std::string>& problems) {
    std::string s;
    for (size_t i = 0; i < problems.size() && i < 30; ++i) s += problems[i] + "\n";
    if (problems.size() > 30) s += "... " + std::to_string(problems.size() - 30) + " more\n";
    return s;
}

// The soak's length and its number of load processes, from the environment.
int soakSetting(const char* name, int fallback, int most) {
    const char* v = std::getenv(name);
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? std::min(n, most) : fallback;
}

void makeBoard(const std::string& dir, const std::vector<std::string>& options) {
    std::vector<std::string> args = options;
    args.push_back(dir);
    runTool("mkboard", args, "");
    // The lock file exists before processes start together: two that find it
    // missing at once race to create it, and the loser stops.
    runTool("boardload", {"--ops", "0", "--log", dir + "/init.log", dir}, "");
}

std::map<std::string, std::vector<uint8_t>> unchangedFiles(const Board& b) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const char* name : {"USERS.DAT", "USERS.IDX", "FORUM.DAT"}) files[name] = ixtest::readFile(b.dataDir + "/" + name);
    files["VELMOR.CNF"] = ixtest::readFile(b.dir + "/VELMOR.CNF");
    return files;
}

void expectUnchanged(const Board& b, const std::map<std::string, std::vector<uint8_t>>& files) {
    for (const auto& [name, bytes] : files) {
        const std::string path = name == "VELMOR.CNF" ? b.dir + "/" + name : b.dataDir + "/" + name;
        EXPECT_TRUE(ixtest::readFile(path) == bytes) << name << " changed";
    }
}

void expectSound(const std::string& dir) {
    const ixtest::RunResult r = ixtest::runProgram(ixtest::toolPath("ixcheck"), {dir}, "");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

PackRun finish(pid_t pid, const std::string& outPath) {
    const int code = waitFor(pid);
    return parsePackOutput(code, ixtest::readText(outPath));
}

void expectFinishedOrStoppedByAChange(const PackRun& p) {
    // The scan ends at a step that fails: a membership changed by another
    // process between the index search and the read (160) ends it early.
    if (p.completed) return;
    EXPECT_EQ(p.exitCode, 1) << p.out;
    EXPECT_NE(p.out.find("The scan stopped early"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("error 160"), std::string::npos) << p.out;
}

// Where the soak's processes find the board. Locally one directory. Under the
// multi-machine harness the board is made here and published onto the shared
// volume; process k works through mount k (modulo their number), and the files
// are judged on the server's copy once every process has ended.
struct Places {
    std::string made, truth;
    std::vector<std::string> nodes;
    const std::string& node(size_t k) const { return nodes[k % nodes.size()]; }
};

Places soakPlaces(const ixtest::TempDir& tmp, const std::vector<std::string>& boardOptions) {
    Places at;
    at.made = tmp / "board";
    makeBoard(at.made, boardOptions);
    const ixtest::SharedVolume& volume = ixtest::sharedVolume();
    if (!volume.present()) {
        at.truth = at.made;
        at.nodes = {at.made};
        return at;
    }
    const std::string name = "soak-" + std::to_string(::getpid());
    ixtest::publishTree(at.made, volume.mounts[0] + "/" + name);
    at.truth = volume.server + "/" + name;
    for (const std::string& m : volume.mounts) at.nodes.push_back(m + "/" + name);
    std::printf("soak: on %zu mounts of a shared volume\n", at.nodes.size());
    return at;
}

// --- Tests -------------------------------------------------------------------------

class SoakPacknet : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (!ixcore::multiUser) GTEST_SKIP() << "the processes run packnet and the multi-user library";
    }
};

// Two pack runs started together on one board: each stale membership is
// deleted by exactly one of them, the rest stay byte for byte, and the files
// are sound. The clock is the real one (lock waits must not run under a fake
// clock), so the board is made for the current time.
TEST_F(SoakPacknet, TwoPackRunsDeleteEachStaleMembershipOnce) {
    ixtest::TempDir tmp;
    const std::string dir = tmp / "board";
    makeBoard(dir, {"--users", "400", "--forums", "10", "--members", "4000", "--stale", "40", "--seed", "11"});
    const Board board = readBoard(dir);
    const auto before = readMemberships(board.dataDir);
    const auto files = unchangedFiles(board);

    const pid_t a = spawn(ixtest::packnetPath(), {"30"}, dir, tmp / "pack1.out");
    const pid_t b = spawn(ixtest::packnetPath(), {"30"}, dir, tmp / "pack2.out");
    const std::vector<PackRun> runs{finish(a, tmp / "pack1.out"), finish(b, tmp / "pack2.out")};
    for (const PackRun& p : runs) {
        expectFinishedOrStoppedByAChange(p);
        ASSERT_NE(p.now, 0) << p.out;
    }
    ASSERT_TRUE(runs[0].completed || runs[1].completed) << "neither run reached the end of the index";

    std::vector<std::string> twice;
    const auto after = readMemberships(board.dataDir, &twice);
    EXPECT_TRUE(twice.empty()) << joinProblems(twice);
    const std::vector<std::string> problems = reconcile(board, before, after, runs, LoadAccount{});
    EXPECT_TRUE(problems.empty()) << joinProblems(problems);
    // Between them they deleted every membership stale for both runs.
    size_t staleForBoth = 0;
    for (const auto& [key, s] : before)
        if (staleFor(board, runs[0], s.image) && staleFor(board, runs[1], s.image)) ++staleForBoth;
    EXPECT_GE(runs[0].deleted.size() + runs[1].deleted.size(), staleForBoth);
    EXPECT_GT(staleForBoth, 1000u);
    expectUnchanged(board, files);
    expectSound(dir);
}

// The listed membership is deleted by another program, and its slot taken by
// a new stale membership with a key the scan has passed, between the scan's
// read and the re-read under the lock. The pack run must keep the newcomer:
// it was never listed, and its deletion would be reported as the listed one's.
TEST_F(SoakPacknet, SlotTakenOverBeforeTheRereadIsNotDeleted) {
    ixcore::Isam ix;
    using namespace ixcore;
    ixtest::TempDir tmp;
    const std::string dir = tmp / "board";
    makeBoard(dir, {"--users", "20", "--forums", "5", "--members", "60", "--seed", "3"});
    const Board board = readBoard(dir);

    // This process plays the other program, through the library.
    struct InDirectory {
        std::filesystem::path was = std::filesystem::current_path();
        explicit InDirectory(const std::string& d) { std::filesystem::current_path(d); }
        ~InDirectory() { std::filesystem::current_path(was); }
    } inBoard(dir);
    ASSERT_EQ(setLockMode(ix, LOCK_OFF), 0);
    ASSERT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    BoardSets sets;
    std::snprintf(sets.dummylokName, sizeof sets.dummylokName, "DATA\\DUMMYLOK");
    std::snprintf(sets.memberName, sizeof sets.memberName, "DATA\\MEMBER");
    std::snprintf(sets.usersName, sizeof sets.usersName, "DATA\\USERS");
    ASSERT_EQ(openFileSet(ix, &sets.dummylokSet), 0) << ix.isamError;
    ASSERT_EQ(openFileSet(ix, &sets.memberSet), 0) << ix.isamError;
    ASSERT_EQ(openFileSet(ix, &sets.usersSet), 0) << ix.isamError;
    const FileNo member = sets.memberSet.assignedFileNo;
    const FileNo usernum = static_cast<FileNo>(member + usernumIndexOffset);

    // The first membership of the scan that is stale by a day's margin.
    static uint8_t listed[memberRecordLength];
    const int32_t cutOff = static_cast<int32_t>(std::time(nullptr)) - 31 * daySeconds;
    int16_t e = firstRecord(ix, usernum, listed);
    Image a{};
    while (e == 0) {
        std::memcpy(a.data(), listed, a.size());
        const int32_t joined = adjusted(joinedOf(a));
        if (forumActive(board, forumOf(a)) && joined != 0 && joined < cutOff) break;
        e = nextRecord(ix, usernum, listed);
    }
    ASSERT_EQ(e, 0) << "the board has no stale membership";
    const RecordPos slot = dataState(ix, member).currentRecord;

    // Hold its record lock, as a program about to change it does.
    ASSERT_EQ(setLockMode(ix, LOCK_ON_READ), 0);
    ASSERT_EQ(equalRecord(ix, usernum, listed + memberUserNumberOffset, listed), 0) << ix.isamError;
    const pid_t pack = spawn(ixtest::packnetPath(), {"30"}, dir, tmp / "pack.out");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ixtest::sleepingInLockWait(pack) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (!ixtest::sleepingInLockWait(pack)) {
        ::kill(pack, SIGKILL);
        waitFor(pack);
        setLockMode(ix, LOCK_OFF);
        closeAllFiles(ix);
        GTEST_SKIP() << "cannot see the pack run wait (no /proc/PID/syscall)";
    }

    // Delete it and add a stale membership of user 65536, whose key (00 00
    // 01 00 ...) comes before every key the scan has reached; the delete
    // chain hands it the freed slot.
    ASSERT_EQ(deleteRecord(ix, member), 0) << ix.isamError;
    static uint8_t newcomer[memberRecordLength];
    std::memcpy(newcomer, listed, sizeof newcomer);
    put32le(newcomer + memberUserNumberOffset, 0x10000u);
    ASSERT_EQ(addRecord(ix, member, newcomer), 0) << ix.isamError;
    EXPECT_EQ(dataState(ix, member).currentRecord, slot);
    ASSERT_EQ(setLockMode(ix, LOCK_OFF), 0);
    ASSERT_EQ(closeAllFiles(ix), 0);

    const PackRun p = finish(pack, tmp / "pack.out");
    EXPECT_TRUE(p.completed) << p.out;
    Image b{};
    std::memcpy(b.data(), newcomer, b.size());
    const auto after = readMemberships(board.dataDir);
    const auto it = after.find(keyOf(b));
    EXPECT_TRUE(it != after.end() && it->second.image == b && it->second.slot == slot)
        << "the membership that took over the slot is not there as added\n" << p.out;
    const auto kept = p.kept.find(listingLine(board, a));
    ASSERT_NE(kept, p.kept.end()) << p.out;
    EXPECT_EQ(kept->second.rfind("  (kept: the membership changed or was deleted since it was read", 0), 0u)
        << kept->second;
    expectSound(dir);
}

// Load processes add, rewrite, renew and delete memberships while pack runs,
// two at a time and overlapping, go over the board again and again. After
// the load a last pack run alone must find exactly the stale memberships
// left. IXCORE_SOAK_SECONDS sets the length of the load (20 s by default),
// IXCORE_SOAK_LOADERS the number of load processes (4, at most 16).
TEST_F(SoakPacknet, LoadAndPackRunsLeaveWhatEveryProcessAccountsFor) {
    ixtest::TempDir tmp;
    const Places at =
        soakPlaces(tmp, {"--users", "400", "--forums", "10", "--members", "3000", "--stale", "40", "--seed", "23"});
    const std::string& dir = at.truth;
    const Board board = readBoard(dir);
    const auto before = readMemberships(board.dataDir);
    const auto files = unchangedFiles(board);
    const int seconds = soakSetting("IXCORE_SOAK_SECONDS", 20, 24 * 3600);
    const int loaderCount = soakSetting("IXCORE_SOAK_LOADERS", 4, 16);

    std::vector<pid_t> loaders;
    for (int k = 0; k < loaderCount; ++k)
        loaders.push_back(spawn(ixtest::toolPath("boardload"),
                                {"--id", std::to_string(k), "--loaders", std::to_string(loaderCount), "--seed", "5",
                                 "--seconds", std::to_string(seconds), "--users", "200", "--log",
                                 tmp / ("load" + std::to_string(k) + ".log")},
                                at.node(static_cast<size_t>(k)), tmp / ("load" + std::to_string(k) + ".out")));
    // Pack runs start once every loader has listed the board memberships it
    // may renew, so that renewals race with the deletions.
    for (int k = 0; k < loaderCount; ++k) {
        const std::string log = tmp / ("load" + std::to_string(k) + ".log");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (ixtest::readText(log).find("\nready ") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    std::vector<PackRun> runs;
    std::vector<int> loaderExit(loaderCount, -1);
    auto loadersRunning = [&] {
        bool any = false;
        for (int k = 0; k < loaderCount; ++k)
            if (loaderExit[k] < 0 && !exited(loaders[k], loaderExit[k])) any = true;
        return any;
    };
    int round = 0;
    do {
        // The second run of a round starts while the first is busy deleting.
        // Where there are several mounts, the two work through different ones.
        const std::string out1 = tmp / ("pack" + std::to_string(++round) + ".out");
        const pid_t first = spawn(ixtest::packnetPath(), {"30"}, at.node(static_cast<size_t>(round)), out1);
        std::this_thread::sleep_for(round == 1 ? 300ms : 100ms);
        const std::string out2 = tmp / ("pack" + std::to_string(++round) + ".out");
        const pid_t second = spawn(ixtest::packnetPath(), {"30"}, at.node(static_cast<size_t>(round)), out2);
        runs.push_back(finish(first, out1));
        runs.push_back(finish(second, out2));
    } while (loadersRunning());

    LoadAccount load;
    for (int k = 0; k < loaderCount; ++k) {
        EXPECT_EQ(loaderExit[k], 0) << ixtest::readText(tmp / ("load" + std::to_string(k) + ".out"));
        replayLog(tmp / ("load" + std::to_string(k) + ".log"), load);
    }
    size_t listedDeletions = 0, stoppedEarly = 0, keptLines = 0;
    for (const PackRun& p : runs) {
        expectFinishedOrStoppedByAChange(p);
        ASSERT_NE(p.now, 0) << p.out;
        listedDeletions += p.deleted.size();
        keptLines += p.kept.size();
        if (!p.completed) ++stoppedEarly;
    }
    expectSound(dir);

    std::vector<std::string> twice;
    const auto after = readMemberships(board.dataDir, &twice);
    EXPECT_TRUE(twice.empty()) << joinProblems(twice);
    const std::vector<std::string> problems = reconcile(board, before, after, runs, load);
    EXPECT_TRUE(problems.empty()) << joinProblems(problems);
    // The run did what it is for: the load reached the pack runs' work.
    EXPECT_GT(load.operations, 1000u);
    EXPECT_FALSE(load.renewed.empty());
    EXPECT_GT(listedDeletions, 500u);
    std::printf("soak: %d s, %d loaders, %u load operations, %zu pack runs (%zu stopped early), %zu deletions listed, "
                "%zu kept, %zu renewals, %zu added memberships held\n",
                seconds, loaderCount, load.operations, runs.size(), stoppedEarly, listedDeletions, keptLines,
                load.renewed.size(), load.owned.size());

    // Alone, a last pack run deletes exactly the stale memberships left.
    const PackRun last =
        finish(spawn(ixtest::packnetPath(), {"30"}, at.node(0), tmp / "last.out"), tmp / "last.out");
    ASSERT_TRUE(last.completed) << last.out;
    std::multiset<std::string> expected;
    std::map<Key, Stored> remain;
    for (const auto& [key, s] : after) {
        if (staleFor(board, last, s.image)) expected.insert(listingLine(board, s.image));
        else remain.emplace(key, s);
    }
    EXPECT_TRUE(last.deleted == expected) << last.out;
    EXPECT_TRUE(last.kept.empty()) << last.out;
    EXPECT_TRUE(readMemberships(board.dataDir) == remain);
    expectUnchanged(board, files);
    expectSound(dir);
}

}  // namespace
