// SPDX-License-Identifier: MIT
// The sysop's look-inside tools end to end: one command-line convention for
// every tool, ixstat's numbers against what the boards are known to hold,
// and the round trip of ixdump and ixload.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "support/isam_session.h"
#include "support/pack_board.h"
#include "platform/dos.h"
#include "tools/json_text.h"
#include "tools/set_load.h"

namespace {

using namespace ixtest;
namespace fs = std::filesystem;

// Runs one tool in cwd with time zone UTC. Without input it also passes frozenClock, which is why
// ixstat's "now" can be compared with frozenNow further down. With input the tool is started
// through a shell, and that path does not pass the frozen clock.
RunResult tool(const std::string& name, const std::vector<std::string>& args, const std::string& cwd,
               const std::string& input = "") {
    // An empty string means "no input", not "empty input". A test that wants to feed a dump with
    // nothing in it passes a lone newline instead, as the "empty input" case of the refusals does.
    if (input.empty()) return runProgram(toolPath(name), args, cwd, {"TZ=UTC"}, frozenClock);
    // The dump goes in through a file on standard input.
    const std::string file = cwd + "/.input";
    writeFile(file, std::vector<uint8_t>(input.begin(), input.end()));
    // After -c and the script, sh takes the next word as $0 and the rest as "$@". So $0 is the
    // tool's path, and the arguments reach the tool unsplit. The exec puts the tool in the shell's
    // place, so the exit code is the tool's own. The name .input resolves against cwd.
    std::vector<std::string> shellArgs{"-c", "exec \"$0\" \"$@\" < .input", toolPath(name)};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    const RunResult r = runProgram("/bin/sh", shellArgs, cwd, {"TZ=UTC"});
    // Removed before the result goes back, because callers compare snapshots of the whole
    // directory and would otherwise see this file as a change the tool made.
    fs::remove(file);
    return r;
}

TEST(ToolConvention, EveryToolHasHelpVersionAndExit2OnAUsageError) {
    TempDir dir;
    for (const char* name : {"ixcheck", "ixrepair", "mkboard", "boardload", "ixstat", "ixdump", "ixload"}) {
        SCOPED_TRACE(name);
        const RunResult help = runProgram(toolPath(name), {"--help"}, dir.path);
        EXPECT_EQ(help.exitCode, 0);
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom checks the prefix of the error lines below.
        EXPECT_EQ(help.out.rfind(std::string("usage: ") + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("Exit code"), std::string::npos);
        EXPECT_EQ(help.err, "");
        const RunResult version = runProgram(toolPath(name), {"--version"}, dir.path);
        EXPECT_EQ(version.exitCode, 0);
        // Takes the first line with its newline. If there were no newline, npos + 1 would wrap to
        // 0 and give an empty string, which fails the comparison as it should.
        EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), std::string(name) + " (ixcore) " + IXCORE_VERSION + "\n");
        EXPECT_NE(version.out.find("\nLicense MIT: <https://opensource.org/licenses/MIT>.\n"), std::string::npos)
            << version.out;
        // An unknown long option, an unknown short one, and one operand too many. The first
        // element spells out its type so that the bare brace lists after it can be deduced as the
        // same vector type.
        for (const std::vector<std::string>& bad :
             {std::vector<std::string>{"--bogus"}, {"-q"}, {"a", "b"}}) {
            const RunResult r = runProgram(toolPath(name), bad, dir.path);
            EXPECT_EQ(r.exitCode, 2) << bad[0];
            EXPECT_EQ(r.out, "") << bad[0];
            EXPECT_EQ(r.err.rfind(std::string(name) + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("Try '" + std::string(name) + " --help'"), std::string::npos) << r.err;
        }
        // The directory is shared by all the tools in the loop, so a file left by one of them
        // would also fail this check for the tools that follow.
        EXPECT_TRUE(fs::is_empty(dir.path)) << "a refused command line made a file";
    }
    EXPECT_NE(runProgram(toolPath("mkboard"), {"--users"}, dir.path).err.find("--users needs a value"),
              std::string::npos);
}

// Runs ixstat --json with the given arguments and hands back the parsed document. It expects exit
// code 0, so it suits only boards without problems; tests of marked files run the tool directly
// and parse the output themselves.
ixcore::JsonValue statsOf(const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--json"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = tool("ixstat", all, cwd);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ixcore::JsonValue v;
    std::string why;
    // The last character, the newline that ends the output, is cut off before parsing. On empty
    // output size() - 1 wraps to the largest value and substr still gives an empty string, so the
    // failure shows up as a parse error with its reason.
    EXPECT_TRUE(ixcore::parseJson(r.out.substr(0, r.out.size() - 1), v, why)) << why << r.out;
    return v;
}

// Follows a path of member names down nested objects and returns the number at its end: {"data",
// "active"} gets "data" first, then "active" inside it. A missing name records a failure and
// returns -1, so the caller runs on and reports its own mismatch too. ADD_FAILURE is used because
// the fatal assertions work only in functions that return void.
int64_t field(const ixcore::JsonValue& v, std::initializer_list<const char*> path) {
    const ixcore::JsonValue* at = &v;
    for (const char* name : path) {
        at = at->get(name);
        if (at == nullptr) {
            ADD_FAILURE() << "no field " << name;
            return -1;
        }
    }
    return at->number;
}

// Returns a reference into stats, not a copy, so the caller must keep stats in a variable for as
// long as it uses the result.
const ixcore::JsonValue& setNamed(const ixcore::JsonValue& stats, const std::string& set) {
    // Static, so that the reference returned after a failed search stays valid once the function
    // has ended.
    static const ixcore::JsonValue none;
    for (const ixcore::JsonValue& s : stats.get("sets")->items)
        if (s.get("set")->text == set) return s;
    ADD_FAILURE() << "no set " << set;
    return none;
}

TEST(Ixstat, TellsWhatTheSmallFixtureIsKnownToHoldAndChangesNothing) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    // Taken before the first run and compared after the JSON run, to show that looking at a board
    // leaves its files as they were.
    const FileTree before = snapshotTree(dir.path);
    const ixcore::JsonValue stats = statsOf(dir.path, {"--days", "30"});
    const ixcore::JsonValue& member = setNamed(stats, "DATA/MEMBER");
    EXPECT_EQ(field(member, {"data", "recordLength"}), 26);
    // 25 active and 3 deleted make 28 slots, the number the load test below meets again when a
    // slot past the header's is refused.
    EXPECT_EQ(field(member, {"data", "active"}), 25);
    EXPECT_EQ(field(member, {"data", "deleted"}), 3);
    EXPECT_EQ(field(member, {"data", "onDeleteChain"}), 3);
    EXPECT_EQ(field(member, {"data", "entryCount"}), 25);
    EXPECT_EQ(field(member, {"index", "freeNodes"}), 2);
    EXPECT_EQ(field(member, {"index", "nodeSize"}), 1024);
    const auto& indexes = member.get("index")->get("indexes")->items;
    ASSERT_EQ(indexes.size(), 2u);
    for (const ixcore::JsonValue& x : indexes) {
        EXPECT_EQ(field(x, {"depth"}), 1);
        EXPECT_EQ(field(x, {"keyType"}), 4);
        EXPECT_EQ(field(x, {"keyLength"}), 6);
        // Every membership but the one of user 0 in forum 0 (null keys).
        EXPECT_EQ(field(x, {"keys"}), 24);
    }
    // The first index allows no duplicate keys, the second does. The load test that gives one key
    // twice depends on the set having such a unique index.
    EXPECT_FALSE(indexes[0].get("duplicates")->flag);
    EXPECT_TRUE(indexes[1].get("duplicates")->flag);
    const ixcore::JsonValue& users = setNamed(stats, "DATA/USERS");
    EXPECT_EQ(field(users, {"data", "active"}), 8);
    EXPECT_EQ(field(users, {"data", "onDeleteChain"}), 1);
    EXPECT_EQ(field(users, {"index", "freeNodes"}), 1);
    EXPECT_EQ(users.get("index")->get("indexes")->items.size(), 4u);
    const ixcore::JsonValue& lock = setNamed(stats, "DATA/DUMMYLOK");
    // A set without an index still has the member "index", with the value null. It is not left
    // out, so get() finds it and its kind can be asked for.
    EXPECT_EQ(lock.get("index")->kind, ixcore::JsonValue::Kind::null);
    EXPECT_EQ(field(stats, {"pack", "days"}), 30);
    EXPECT_EQ(field(stats, {"pack", "now"}), frozenNow);
    // The fixture comes with its own list of the memberships a 30-day pack deletes, so this count
    // is checked against something other than the tools under test.
    EXPECT_EQ(static_cast<size_t>(field(stats, {"pack", "wouldDelete"})),
              readList(fixturesDir() + "/board-small/deleted-30.txt").size());
    EXPECT_TRUE(snapshotTree(dir.path) == before);

    // Here the set is named by its data file, extension included, where other runs give the bare
    // set path. Both forms are accepted.
    const RunResult text = tool("ixstat", {"DATA/MEMBER.DAT"}, dir.path);
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("25 active, 3 deleted (3 on the delete chain)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("2 free nodes"), std::string::npos) << text.out;
}

// The count of a pack of N days, which ixstat gives without listing, is the
// number the pack run deletes, on the fixtures and on mkboard's boards
// before and after a pack.
TEST(Ixstat, DaysGivesThePackRunsCount) {
    // Each entry fills an empty directory with a board. The lambdas return void so that ASSERT_EQ
    // can be used in them, but a failed assertion leaves only the lambda: the test itself goes on
    // with whatever was made.
    const std::vector<std::function<void(const std::string&)>> boards{
        [](const std::string& d) { copyFixture("board-small", d); },
        [](const std::string& d) { copyFixture("board-medium", d); },
        [](const std::string& d) {
            // The seed fixes the board's contents, and --now gets frozenNow, the same value ixstat
            // reports as its "now" under the frozen clock. Board and tool therefore agree on how
            // old a membership is.
            ASSERT_EQ(runProgram(toolPath("mkboard"),
                                 {"--users", "400", "--forums", "9", "--members", "3000", "--seed", "5", "--now",
                                  std::to_string(frozenNow), d},
                                 "")
                          .exitCode,
                      0);
        }};
    for (size_t i = 0; i < boards.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir dir;
        boards[i](dir.path);
        // A negative day count is a valid argument, while 0 is refused, as the next test shows.
        for (const char* days : {"30", "365", "-1"}) {
            const int64_t counted = field(statsOf(dir.path, {"--days", days}), {"pack", "wouldDelete"});
            const RunResult preview = runPack(dir.path, {"-n", days});
            ASSERT_EQ(preview.exitCode, 0) << preview.err;
            // The number stands between the colour codes, and reset follows it directly. That
            // makes the match exact: a count of 3 is not found in a preview that says 30.
            EXPECT_NE(preview.out.find("would be deleted: " + red + std::to_string(counted) + reset),
                      std::string::npos)
                << days << ": ixstat counted " << counted << "\n" << preview.out;
        }
        // The real run comes after all the previews, since it deletes the very memberships they
        // count. Asking for the same 30 days afterwards must then give 0.
        ASSERT_EQ(runPack(dir.path, {"30"}).exitCode, 0);
        EXPECT_EQ(field(statsOf(dir.path, {"--days", "30"}), {"pack", "wouldDelete"}), 0);
    }
}

TEST(Ixstat, RefusesWhatItCannotCount) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    // Zero, no number, a number with something behind it, and a number too large. The last case
    // has a valid day count but names a set beside it, and that too is answered with a message
    // about --days.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--days", "0"}, {"--days", "x"},
                                                 {"--days", "30x"}, {"--days", "24856"}, {"--days", "30", "DATA/MEMBER"}}) {
        const RunResult r = tool("ixstat", args, dir.path);
        EXPECT_EQ(r.exitCode, 2) << args[1];
        EXPECT_NE(r.err.find("ixstat: --days"), std::string::npos) << r.err;
    }
    EXPECT_EQ(tool("ixstat", {"DATA/NOSUCH"}, dir.path).exitCode, 2);
    {
        // A set another program holds exclusively cannot be looked at.
        const int fd = ::open((dir / "DATA/USERS.IDX").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(holdSharing(fd, true));
        const RunResult held = tool("ixstat", {}, dir.path);
        EXPECT_EQ(held.exitCode, 2);
        EXPECT_EQ(held.err, "ixstat: DATA/USERS.IDX: held by another program\n");
        ::close(fd);
    }
    EXPECT_EQ(tool("ixstat", {"DATA"}, dir.path).exitCode, 2);  // no VELMOR.CNF there
    // A free-node list that loops gives partial numbers and exit 1, no hang.
    std::vector<uint8_t> idx = readFile(dir / "DATA/MEMBER.IDX");
    // The four bytes at offset 24 of the index file give the position of the first free node, and
    // a free node begins with the position of the next one. Writing head into the node at head
    // makes it its own successor, so a walk that did not watch for repeats would never end.
    const uint32_t head = ixcore::get32le(idx.data() + 24);
    ixcore::put32le(idx.data() + head, head);
    writeFile(dir / "DATA/MEMBER.IDX", idx);
    const RunResult looped = tool("ixstat", {"DATA/MEMBER"}, dir.path);
    // Exit 1 goes with numbers that were given but are not of a sound set. Exit 2, as in the cases
    // above, means the tool refused to count.
    EXPECT_EQ(looped.exitCode, 1);
    EXPECT_NE(looped.out.find("problem: DATA/MEMBER.IDX: the free-node list"), std::string::npos) << looped.out;
}

// The age picture's counts are the preview's: for every day count tried, on
// the fixtures and on mkboard's boards, what ixstat --ages says a pack of N
// days deletes is what packnet -n N lists, and its buckets add up to it.
TEST(Ixstat, AgesCountWhatThePreviewListsForEveryDayCount) {
    // The large board adds stale memberships, so that there is something to delete at many of the
    // day counts tried.
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> boards{
        {"board-small", [](const std::string& d) { copyFixture("board-small", d); }},
        {"board-medium", [](const std::string& d) { copyFixture("board-medium", d); }},
        {"mkboard 4000", [](const std::string& d) {
             ASSERT_EQ(runProgram(toolPath("mkboard"),
                                  {"--users", "900", "--forums", "12", "--members", "4000", "--stale", "70",
                                   "--seed", "41", "--now", std::to_string(frozenNow), d},
                                  "")
                           .exitCode,
                       0);
         }}};
    // Most of these sit on or next to an edge, such as 29, 30 and 31 or 365 and 366, where
    // counting "older than" in place of "at least as old as" would show. The rest try very large
    // and negative counts.
    const std::vector<int> dayCounts{1, 7, 29, 30, 31, 45, 60, 89, 90, 91, 180, 365, 366, 730, 731, 3650, 20000, -1, -30};
    for (const auto& [name, make] : boards) {
        SCOPED_TRACE(name);
        TempDir dir;
        make(dir.path);
        // Summed over all day counts of one board. Without the check after the loop, a board from
        // which nothing is ever deleted would pass with 0 equal to 0 throughout.
        uint64_t deletedSomewhere = 0;
        for (int days : dayCounts) {
            SCOPED_TRACE(days);
            const ixcore::JsonValue stats = statsOf(dir.path, {"--ages", "--days", std::to_string(days)});
            const ixcore::JsonValue* ages = stats.get("ages");
            ASSERT_NE(ages, nullptr);
            const RunResult preview = runPack(dir.path, {"-n", std::to_string(days)});
            ASSERT_EQ(preview.exitCode, 0) << preview.err;
            const std::string marker = "would be deleted: " + red;
            const size_t at = preview.out.find(marker);
            ASSERT_NE(at, std::string::npos) << preview.out;
            // stoll reads the digits after the marker and stops at the colour code behind them, so
            // the reset sequence need not be cut off first.
            const int64_t listed = std::stoll(preview.out.substr(at + marker.size()));
            deletedSomewhere += static_cast<uint64_t>(listed);
            // Maps a day count to the number of memberships a pack of that many days would delete,
            // as --ages lists them.
            std::map<int64_t, int64_t> counts;
            for (const ixcore::JsonValue& w : ages->get("wouldDelete")->items)
                counts[field(w, {"days"})] = field(w, {"count"});
            // The day count given with --days must be in the list even when it is not one of the
            // fixed ones, and the fixed ones, checked below, must be there whatever was asked for.
            ASSERT_EQ(counts.count(days), 1u);
            EXPECT_EQ(counts[days], listed);
            EXPECT_EQ(field(stats, {"pack", "wouldDelete"}), listed);
            for (int fixedDays : {30, 60, 90, 180, 365}) EXPECT_EQ(counts.count(fixedDays), 1u) << fixedDays;

            // The active buckets from an edge on add up to that edge's count,
            // and every visited membership is in one bucket.
            int64_t visited = field(*ages, {"undated", "active"}) + field(*ages, {"undated", "inactive"});
            for (const ixcore::JsonValue& b : ages->get("buckets")->items) {
                visited += field(b, {"active"}) + field(b, {"inactive"});
                // Sums the active memberships of this bucket and of those that start later. If
                // buckets from 30, 60 and 90 days held 5, 3 and 2 active ones, the sums would be
                // 10, 5 and 2, and each must equal the count for its edge. Inactive ones go into
                // visited only: a pack does not delete them.
                int64_t older = 0;
                for (const ixcore::JsonValue& c : ages->get("buckets")->items)
                    if (field(c, {"fromDays"}) >= field(b, {"fromDays"})) older += field(c, {"active"});
                // An edge that is not among the listed day counts has nothing to be compared with
                // and is passed over. Using counts[] without this test would insert a 0 for it.
                if (counts.count(field(b, {"fromDays"}))) {
                    EXPECT_EQ(older, counts[field(b, {"fromDays"})]) << "from " << field(b, {"fromDays"});
                }
            }
            const ixcore::JsonValue& member = setNamed(stats, "DATA/MEMBER");
            // The total is compared with the keys of the first index, not with the active records.
            // On the small board these are 24 and 25, because one membership has null keys and is
            // in no index.
            EXPECT_EQ(visited, field(member.get("index")->get("indexes")->items[0], {"keys"}));
        }
        EXPECT_GT(deletedSomewhere, 0u) << "a board no day count deletes from proves little";
    }
}

// A file left marked by a stopped run is shown as such, with the open's
// refusal and what to do, and makes the exit code 1: the pack programs
// refuse the board until it is repaired.
TEST(Ixstat, MarkedFileIsShownWithTheRefusalAndExit1) {
    // One file is marked per case. In a data file 0xFF and 99 lead to different errors, 14 and 15,
    // so the refusal text depends on the flag's value and not just on its being other than 0.
    const struct {
        const char* file;
        uint8_t flag;
        const char* reason;
    } cases[] = {
        {"DATA/MEMBER.DAT", 0xFF, "error 14); with the board down, run ixrepair"},
        {"DATA/MEMBER.IDX", 0xFF, "error 14); with the board down, run ixrepair"},
        {"DATA/USERS.DAT", 99, "error 15)"},
        {"DATA/USERS.IDX", 7, "updateFlag 7 (not 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        copyFixture("board-small", dir.path);
        Bytes bytes = readFile(dir / c.file);
        // Byte 16 of the file's header is the updateFlag, which the test reads back from the JSON
        // below. Nothing else in the file is changed, so the flag alone must cause the refusal.
        bytes[16] = c.flag;
        writeFile(dir / c.file, bytes);
        // Run directly and not through statsOf, which expects exit code 0. The JSON must be
        // complete all the same: a marked file does not keep the numbers from being given.
        const RunResult json = tool("ixstat", {"--json"}, dir.path);
        EXPECT_EQ(json.exitCode, 1) << json.err;
        ixcore::JsonValue stats;
        std::string why;
        ASSERT_TRUE(ixcore::parseJson(json.out.substr(0, json.out.size() - 1), stats, why)) << why;
        const std::string file = c.file;
        // Cuts off the four characters of the extension, so DATA/MEMBER.DAT gives DATA/MEMBER. The
        // last letter, T or X, then tells the data file from the index file.
        const std::string set = file.substr(0, file.size() - 4);
        const bool data = file.back() == 'T';
        const ixcore::JsonValue& s = setNamed(stats, set);
        const ixcore::JsonValue* part = data ? s.get("data") : s.get("index");
        ASSERT_NE(part, nullptr);
        EXPECT_TRUE(part->get("marked")->flag);
        EXPECT_EQ(field(*part, {"updateFlag"}), c.flag);
        EXPECT_NE(part->get("refusal")->text.find(c.reason), std::string::npos) << part->get("refusal")->text;
        // The other file of the set is clean.
        const ixcore::JsonValue* other = data ? s.get("index") : s.get("data");
        EXPECT_FALSE(other->get("marked")->flag);
        EXPECT_EQ(other->get("refusal")->kind, ixcore::JsonValue::Kind::null);
        const RunResult text = tool("ixstat", {}, dir.path);
        EXPECT_EQ(text.exitCode, 1);
        // to_string promotes the uint8_t to int, so a flag of 0xFF is looked for as the text 255
        // and not as a character.
        EXPECT_NE(text.out.find("MARKED (updateFlag " + std::to_string(c.flag) + ")"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("refused: " + file + ": "), std::string::npos) << text.out;
        const RunResult chart = tool("ixstat", {"--ages"}, dir.path);
        EXPECT_EQ(chart.exitCode, 1);
        EXPECT_NE(chart.out.find("refused: " + file + ": "), std::string::npos) << chart.out;
        // What ixstat says the open does, the open does.
        const RunResult pack = runPack(dir.path, {"30"});
        EXPECT_EQ(pack.exitCode, 1);
        // The pack program names the set and not the file, with the DOS separator: substr(5) drops
        // "DATA/", so DATA/USERS becomes DATA\USERS. The message is the same whichever of the two
        // files was marked.
        EXPECT_NE(pack.out.find("Can't open DATA\\" + set.substr(5) + "!"), std::string::npos) << pack.out;
    }
    // The counterpart: on an untouched board no part of either set may be called marked.
    TempDir clean;
    copyFixture("board-small", clean.path);
    const ixcore::JsonValue stats = statsOf(clean.path, {});
    for (const char* set : {"DATA/MEMBER", "DATA/USERS"}) {
        EXPECT_FALSE(setNamed(stats, set).get("data")->get("marked")->flag);
        EXPECT_FALSE(setNamed(stats, set).get("index")->get("marked")->flag);
    }
}

// Fill per level, interior levels too: the root's fill is its bytesUsed
// over the interior limit in the file's own header.
TEST(Ixstat, FillIsGivenForEveryIndexLevel) {
    TempDir dir;
    // Enough memberships to give the indexes at least two levels, which the check on depth inside
    // the loop insists on.
    ASSERT_EQ(runProgram(toolPath("mkboard"),
                         {"--users", "2000", "--forums", "10", "--members", "12000", "--seed", "43", "--now",
                          std::to_string(frozenNow), dir.path},
                         "")
                  .exitCode,
              0);
    const ixcore::JsonValue stats = statsOf(dir.path, {});
    const Bytes idx = readFile(dir / "DATA/MEMBER.IDX");
    const auto& indexes = setNamed(stats, "DATA/MEMBER").get("index")->get("indexes")->items;
    for (size_t i = 0; i < indexes.size(); ++i) {
        SCOPED_TRACE(i);
        const ixcore::JsonValue& x = indexes[i];
        const auto& levels = x.get("levels")->items;
        ASSERT_GE(field(x, {"depth"}), 2) << "a board without interior levels proves little";
        ASSERT_EQ(static_cast<int64_t>(levels.size()), field(x, {"depth"}));
        for (size_t l = 0; l < levels.size(); ++l)
            EXPECT_EQ(field(levels[l], {"nodes"}), x.get("nodesPerLevel")->items[l].number);
        // The index headers lie one after another at the start of the file, 64 bytes each: index 0
        // at offset 0, index 1 at 64. Within a header the root node's position is at 40 and the
        // limit for interior nodes at 52; within a node the bytes used are at 10.
        const uint8_t* header = idx.data() + 64 * i;
        const uint32_t root = ixcore::get32le(header + 40);
        const double rootFill = static_cast<double>(ixcore::get16le(idx.data() + root + 10)) /
                                ixcore::get16le(header + 52);
        // The root is the only node on its level, so mean and lowest must both be its own fill.
        // The tolerance is half a unit in the fourth decimal place.
        EXPECT_NEAR(levels[0].get("fillMean")->real, rootFill, 0.00005);
        EXPECT_NEAR(levels[0].get("fillLowest")->real, rootFill, 0.00005);
        // Levels run from the root down, so the last one is the leaves, and its numbers must agree
        // with the separate leaf fields.
        EXPECT_NEAR(levels.back().get("fillMean")->real, x.get("leafFillMean")->real, 0.00005);
        EXPECT_NEAR(levels.back().get("fillLowest")->real, x.get("leafFillLowest")->real, 0.00005);
    }
    const RunResult text = tool("ixstat", {"DATA/MEMBER"}, dir.path);
    EXPECT_NE(text.out.find("fill per level (root first): "), std::string::npos) << text.out;
}

// The chart fits the width it is given (COLUMNS, else the terminal's) and
// is plain text unless it goes to a terminal without NO_COLOR.
TEST(Ixstat, AgeChartFitsTheWidthAndColoursOnlyATerminal) {
    TempDir dir;
    copyFixture("board-medium", dir.path);
    // Gives the length of the longest line in bytes. That equals columns only for text with one
    // byte to a character and no escape sequences, which is why the terminal part below strips the
    // colour codes before it measures.
    const auto longest = [](const std::string& text) {
        size_t most = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) most = std::max(most, line.size());
        return most;
    };
    for (const int columns : {50, 80, 132, 250}) {
        SCOPED_TRACE(columns);
        // Calls runProgram itself, because tool() has no way to pass COLUMNS along.
        const RunResult r =
            runProgram(toolPath("ixstat"), {"--ages"}, dir.path, {"TZ=UTC", "COLUMNS=" + std::to_string(columns)});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.find('\033'), std::string::npos) << "colour in a chart that is not on a terminal";
        EXPECT_LE(longest(r.out), static_cast<size_t>(columns)) << r.out;
        // The lower bound keeps a chart of fixed width from passing: integer division asks for at
        // least 37 of 50 columns and at least 187 of 250.
        EXPECT_GE(longest(r.out), static_cast<size_t>(columns) * 3 / 4) << "the chart does not use the width\n" << r.out;
        EXPECT_NE(r.out.find("up to 30 "), std::string::npos);
        EXPECT_NE(r.out.find("30 days: "), std::string::npos);
    }
    // On a terminal 100 columns wide, without COLUMNS: coloured, unless NO_COLOR.
    for (const char* noColour : {"", "1"}) {
        SCOPED_TRACE(noColour);
        // Opens the controlling end of a pseudo-terminal, so that the tool finds a real terminal
        // on its standard output. O_NOCTTY keeps it from becoming the controlling terminal of the
        // test program.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        struct winsize size {};
        size.ws_col = 100;
        size.ws_row = 40;
        // The size is set before the fork, so the 100 columns are in place by the time the tool
        // asks for them.
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
        // Copied into a string at once, since ptsname hands out a buffer that a later call may
        // overwrite.
        const std::string slave = ::ptsname(master);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, never by returning, or it would carry on with the rest
        // of the tests as a second test program. 126 stands for a failed preparation and 127 for a
        // failed exec, so both differ from the tool's own 0, 1 and 2.
        if (pid == 0) {
            const int out = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
            if (out < 0 || ::chdir(dir.path.c_str()) != 0) ::_exit(126);
            ::dup2(out, 1);
            ::unsetenv("COLUMNS");
            ::setenv("NO_COLOR", noColour, 1);
            const std::string path = toolPath("ixstat");
            ::execl(path.c_str(), path.c_str(), "--ages", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        char buffer[4096];
        // The terminal has to be read until the child has closed it before the child is waited
        // for: once its buffer was full, the child would block in its write and never exit. On
        // Linux the read then fails instead of returning 0, and the loop takes either as the end.
        ssize_t n = 0;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(waitExitCode(pid), 0);
        ::close(master);
        // Colour codes take no columns on the screen, so they are removed before the width is
        // measured. The carriage returns removed below come from the terminal, which turns each
        // newline into "\r\n".
        const std::string plain = std::regex_replace(seen, std::regex("\033\\[[0-9;]*m"), "");
        EXPECT_EQ(seen.find('\033') != std::string::npos, noColour[0] == '\0') << seen;
        EXPECT_LE(longest(std::regex_replace(plain, std::regex("\r"), "")), 100u) << plain;
        // A chart drawn for 80 columns would fit the limit of 100 too. This line makes sure that
        // the terminal's width was really used.
        EXPECT_GT(longest(std::regex_replace(plain, std::regex("\r"), "")), 80u) << plain;
    }
}

// A set file that is no regular file is refused as what it is, with exit 2,
// whether the board or the set is named: never skipped, never "missing".
TEST(Ixstat, NamesWhatStandsInPlaceOfASetFile) {
    // A FIFO is the sharpest of the three: a plain open for reading waits until somebody writes,
    // so a tool that opened first and looked at the type later would hang here.
    enum class Make { fifo, dangling, directory };
    const struct {
        const char* file;
        Make make;
        const char* said;
    } cases[] = {
        {"DATA/MEMBER.IDX", Make::fifo, "DATA/MEMBER.IDX is a FIFO, not a regular file"},
        {"DATA/MEMBER.IDX", Make::dangling, "DATA/MEMBER.IDX is a link to nothing"},
        {"DATA/USERS.DAT", Make::fifo, "DATA/USERS.DAT is a FIFO, not a regular file"},
        {"DATA/USERS.DAT", Make::dangling, "DATA/USERS.DAT is a link to nothing"},
        {"DATA/MEMBER.DAT", Make::directory, "DATA/MEMBER.DAT is a directory, not a regular file"},
        {"DATA/DUMMYLOK.DAT", Make::dangling, "DATA/DUMMYLOK.DAT is a link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        TempDir dir;
        copyFixture("board-small", dir.path);
        const std::string path = dir / c.file;
        std::filesystem::remove(path);
        if (c.make == Make::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        // The link's target does not exist. A test for existence that follows links would call
        // this file missing, which is the answer ruled out here.
        if (c.make == Make::dangling) std::filesystem::create_symlink(dir / "DATA/nothing-here", path);
        if (c.make == Make::directory) std::filesystem::create_directory(path);
        const std::string set = std::string(c.file).substr(0, std::string(c.file).size() - 4);
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--days", "30"}, {set}}) {
            // The lock set is tried only through the board, with and without --days. The size test
            // picks out the run that names the set itself.
            if (args.size() == 1 && set == "DATA/DUMMYLOK") continue;
            const RunResult r = tool("ixstat", args, dir.path);
            EXPECT_EQ(r.exitCode, 2) << r.out;
            EXPECT_EQ(r.err, "ixstat: " + std::string(c.said) + "\n");
        }
    }
}

// A file this user may not read is refused with the system's words, not
// taken for another program's exclusive hold. Run as an unprivileged user
// (root reads every file): through setpriv when the tests run as root.
TEST(Ixstat, PermissionDeniedIsNotAHold) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    // The directories above the file must let other users through, or the refusal would come from
    // the path and not from the one file the test is about.
    std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        const auto readable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                              std::filesystem::perms::group_read | std::filesystem::perms::others_read;
        std::filesystem::permissions(entry.path(), entry.is_directory()
                                                       ? readable | std::filesystem::perms::owner_exec |
                                                             std::filesystem::perms::group_exec |
                                                             std::filesystem::perms::others_exec
                                                       : readable);
    }
    // Has to come after the loop, which gives read permission to every file it passes and would
    // undo this.
    std::filesystem::permissions(dir / "DATA/USERS.IDX", std::filesystem::perms::none);
    std::string program = toolPath("ixstat");
    std::vector<std::string> args;
    // Permission bits do not stop root, so the tool is started as user 65534 without supplementary
    // groups. For any other user the program is run as it is, since taking away all permissions
    // shuts out the owner as well.
    if (::geteuid() == 0) {
        if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root, and no setpriv to drop it";
        program = "/usr/bin/setpriv";
        args = {"--reuid=65534", "--regid=65534", "--clear-groups", toolPath("ixstat")};
    }
    const RunResult r = runProgram(program, args, dir.path);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    // Compared in full: the same file held exclusively gives "held by another program" in the
    // earlier test, and the two causes must not be confused.
    EXPECT_EQ(r.err, "ixstat: DATA/USERS.IDX: Permission denied\n");
}

// A leaf the library cannot read (breakTrailingPadRule) is a problem: the
// numbers are given, and the exit code says they are not of a sound set.
TEST(Ixstat, ALeafTheLibraryCannotReadIsAProblem) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    breakTrailingPadRule(dir / "DATA/USERS.IDX");
    // The whole board and the set on its own must find the same problem and end with 1, not with
    // the 2 of a refusal.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"DATA/USERS"}}) {
        const RunResult r = tool("ixstat", args, dir.path);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("problem: index 2: the leaf at 1024 cannot be read: entry 5 takes leading bytes the "
                             "entry before does not store"),
                  std::string::npos)
            << r.out;
    }
}

// --- ixdump and ixload -----------------------------------------------------------------

// Every record of the set in the order of each index (the RecordPos with
// the record), and every active slot in physical order: what "the same
// records and the same keys in the same order" means, read by the library.
struct SetContents {
    // Each record is kept as a pair of slot and bytes, so comparing two lists checks contents,
    // slots and order in one step. byIndex[i] follows the keys of index i, and records with null
    // keys do not show up there; physical has them too.
    std::vector<std::vector<std::pair<ixcore::RecordPos, Bytes>>> byIndex;
    std::vector<std::pair<ixcore::RecordPos, Bytes>> physical;
};

// Reads a set through the library and not through a tool, so the round trip is not judged by the
// programs it tests. The library is reset on the way in and on the way out, because the original
// and its copy are read one after the other.
SetContents contentsOf(const std::string& base, const ixcore::FileSetDef& board) {
    SetContents c;
    ixcore::Isam ix;
    resetLibrary(ix);
    EXPECT_EQ(startIsam(ix, boardNodeBuffers, boardFileNumbers, boardSectorsPerNode), 0);
    char name[setNameAreaSize];
    setName(name, base);
    ixcore::FileSetDef def = board;
    def.setName = name;
    // The file numbers start at -1, and a number still negative after the open is taken as "no
    // open set" below. The contents then stay empty instead of being read through a bad number.
    def.dataFileNo = -1;
    def.assignedFileNo = -1;
    def.dataMode = ixcore::modeShared | ixcore::modeReadOnly;
    def.indexMode = ixcore::modeShared | ixcore::modeReadOnly;
    EXPECT_EQ(openFileSet(ix, &def), 0) << base;
    const ixcore::FileNo data = def.assignedFileNo;
    Bytes buffer(board.dataRecordLength);
    // Steps through a file until the first status other than 0. The position is asked of the data
    // file even when an index is walked, because the slot belongs to the record and not to the
    // key.
    const auto walk = [&](ixcore::FileNo file, std::vector<std::pair<ixcore::RecordPos, Bytes>>& out) {
        for (int16_t s = firstRecord(ix, file, buffer.data()); s == 0; s = nextRecord(ix, file, buffer.data()))
            out.emplace_back(currentPosition(ix, data), buffer);
    };
    if (data >= 0) {
        for (int16_t i = 0; i < board.indexCount; ++i) {
            c.byIndex.emplace_back();
            // The indexes have the file numbers that follow the data file's: with data at 1, index
            // 0 is 2 and index 1 is 3. Walking the data number itself gives the physical order.
            walk(static_cast<ixcore::FileNo>(data + 1 + i), c.byIndex.back());
        }
        walk(data, c.physical);
    }
    resetLibrary(ix);
    return c;
}

// Dumps a set, loads the dump under COPY, has ixcheck look at the result, and then compares both
// sets through the library. The fatal assertions leave this function only, so a caller goes on to
// its next set.
void expectRoundTrip(const std::string& dir, const std::string& set, const ixcore::FileSetDef& board) {
    SCOPED_TRACE(set);
    const RunResult dump = tool("ixdump", {"DATA/" + set}, dir);
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    fs::create_directories(dir + "/COPY");
    const RunResult load = tool("ixload", {"COPY/" + set}, dir, dump.out);
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.out + load.err, "");
    const RunResult check = runProgram(toolPath("ixcheck"), {"COPY/" + set}, dir);
    EXPECT_EQ(check.exitCode, 0) << check.out;
    const SetContents original = contentsOf(dir + "/DATA/" + set, board);
    const SetContents copy = contentsOf(dir + "/COPY/" + set, board);
    // Two sets that both failed to open would be equal, with nothing in them. This makes sure
    // something was compared.
    EXPECT_FALSE(original.physical.empty());
    EXPECT_TRUE(copy.physical == original.physical) << "records differ in bytes or slots";
    ASSERT_EQ(copy.byIndex.size(), original.byIndex.size());
    for (size_t i = 0; i < copy.byIndex.size(); ++i)
        EXPECT_TRUE(copy.byIndex[i] == original.byIndex[i]) << "index " << i << " differs";
    // The same set again: the dump of the copy is the dump.
    EXPECT_EQ(tool("ixdump", {"COPY/" + set}, dir).out, dump.out);
    const Bytes a = readFile(dir + "/DATA/" + set + ".DAT"), b = readFile(dir + "/COPY/" + set + ".DAT");
    // serialNumber and entryCount are header values and no part of a record, so the walks above
    // would not notice if the load lost them.
    EXPECT_EQ(headerOf(b).serialNumber, headerOf(a).serialNumber);
    EXPECT_EQ(headerOf(b).entryCount, headerOf(a).entryCount);
}

TEST(DumpLoad, RoundTripGivesTheSameRecordsAndKeys) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> boards{
        {"board-small", [](const std::string& d) { copyFixture("board-small", d); }},
        {"board-medium", [](const std::string& d) { copyFixture("board-medium", d); }},
        {"mkboard", [](const std::string& d) {
             ASSERT_EQ(runProgram(toolPath("mkboard"),
                                  {"--users", "700", "--forums", "11", "--members", "5000", "--seed", "9", "--now",
                                   std::to_string(frozenNow), d},
                                  "")
                           .exitCode,
                       0);
         }}};
    for (const auto& [name, make] : boards) {
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(name + (packed ? " packed" : ""));
            TempDir dir;
            make(dir.path);
            // A packed board has deleted slots between its records.
            if (packed) {
                // The pack leaves gaps of deleted slots. The load has to put each record back into
                // its old slot and not close the gaps, since the comparison includes positions.
                ASSERT_EQ(runPack(dir.path, {"30"}).exitCode, 0);
            }
            const ixcore::BoardSets sets;
            expectRoundTrip(dir.path, "MEMBER", sets.memberSet);
            expectRoundTrip(dir.path, "USERS", sets.usersSet);
        }
    }
}

TEST(DumpLoad, DumpLinesNameTheBoardsFields) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const RunResult dump = tool("ixdump", {"DATA/MEMBER.DAT"}, dir.path);
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    std::istringstream lines(dump.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    ixcore::JsonValue header;
    std::string why;
    ASSERT_TRUE(ixcore::parseJson(line, header, why)) << why;
    EXPECT_EQ(header.get("set")->text, "MEMBER");
    EXPECT_EQ(field(header, {"recordLength"}), 26);
    // at() throws on an empty list, which ends the test with a failure, where [] would read
    // outside it.
    EXPECT_EQ(header.get("indexes")->items.at(0).get("name")->text, "usernum_idx");
    size_t records = 0;
    bool sawCutOffCase = false;
    while (std::getline(lines, line)) {
        ixcore::JsonValue r;
        ASSERT_TRUE(ixcore::parseJson(line, r, why)) << why;
        Bytes bytes;
        ASSERT_TRUE(ixcore::parseHexBytes(r.get("hex")->text, bytes));
        // The decoded fields are held against the raw bytes of the same line. Byte 0 is the
        // deletion mark, the user number follows in bytes 1 to 4 and the forum number in 5 and 6,
        // low byte first.
        EXPECT_EQ(field(r, {"fields", "userNumber"}), ixcore::get32le(bytes.data() + 1));
        EXPECT_EQ(field(r, {"fields", "forumNumber"}), ixcore::get16le(bytes.data() + 5));
        // One particular membership with a known date has to turn up on some line; where it stands
        // in the dump does not matter.
        sawCutOffCase = sawCutOffCase || (field(r, {"fields", "userNumber"}) == 38425 &&
                                          field(r, {"fields", "lastJoined"}) == 1795348800);
        ++records;
    }
    // One line for each active record. The set's 3 deleted slots are not dumped.
    EXPECT_EQ(records, 25u);
    EXPECT_TRUE(sawCutOffCase);
    const RunResult users = tool("ixdump", {"DATA/USERS"}, dir.path);
    EXPECT_NE(users.out.find("\"sequenceNumber\":777"), std::string::npos);
}

TEST(DumpLoad, RefusalsLeaveNothingBehind) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const std::string dump = tool("ixdump", {"DATA/MEMBER"}, dir.path).out;
    // The header line keeps its newline here, while getline takes it off the first record line
    // below. That is why the cases put "\n" behind second but not behind header.
    const std::string header = dump.substr(0, dump.find('\n') + 1);
    std::istringstream in(dump);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    const struct Case {
        const char* what;
        // Each input is good but for one thing. "ff" or "01" with 50 zeros is 52 digits, the 26
        // bytes of a record. For the repeated key, "active" is set to 2 to fit two records, and
        // the copy goes to slot 27, which is in order and within the 28 slots, so only the key is
        // left to object to.
        std::string input;
        // 2 when the header line itself is not accepted, 1 when a record after it fails.
        int code;
        const char* error;
    } cases[] = {
        {"empty input", "\n", 2, "the first line is not the header of a dump"},
        {"no dump", "hello\n", 2, "the first line is not the header of a dump"},
        {"broken hex", header + "{\"slot\":1,\"hex\":\"zz\"}\n", 1, "line 2: \"hex\" is not 26 bytes"},
        {"a deleted mark", header + "{\"slot\":1,\"hex\":\"ff" + std::string(50, '0') + "\"}\n", 1, "0xFF"},
        {"slots out of order", header + second + "\n" + second + "\n", 1, "does not follow"},
        {"a slot past the header's", header + "{\"slot\":4000000000,\"hex\":\"01" + std::string(50, '0') + "\"}\n",
         1, "line 2: slot 4000000000 is past the header line's 28 slot(s)"},
        {"a key twice", std::regex_replace(header, std::regex("\"active\":[0-9]+"), "\"active\":2") + second + "\n" +
                            std::regex_replace(second, std::regex("\"slot\":[0-9]+"), "\"slot\":27") + "\n",
         1, "its key is already there"},
    };
    fs::create_directories(dir / "COPY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = tool("ixload", {"COPY/MEMBER"}, dir.path, c.input);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // The cases share COPY, so this also guarantees that the next one starts from an empty
        // directory.
        EXPECT_TRUE(fs::is_empty(dir / "COPY")) << "a failed load left files (or its scratch directory)";
    }
    // Nothing is written over: not the board's own set, not half of one.
    const FileTree before = snapshotTree(dir.path);
    const RunResult over = tool("ixload", {"DATA/MEMBER"}, dir.path, dump);
    EXPECT_EQ(over.exitCode, 2);
    EXPECT_NE(over.err.find("DATA/MEMBER.DAT is already there"), std::string::npos) << over.err;
    // Half a set is in the way: an index file without its data file. The load must refuse, leave
    // those three bytes alone, and not add the other half.
    writeFile(dir / "COPY/MEMBER.IDX", {1, 2, 3});
    EXPECT_EQ(tool("ixload", {"COPY/MEMBER"}, dir.path, dump).exitCode, 2);
    EXPECT_EQ(readFile(dir / "COPY/MEMBER.IDX"), (Bytes{1, 2, 3}));
    EXPECT_FALSE(fileExists(dir / "COPY/MEMBER.DAT"));
    // The stray file was made by the test, after the snapshot. It has to go before the directory
    // is compared.
    fs::remove(dir / "COPY/MEMBER.IDX");
    EXPECT_TRUE(snapshotTree(dir.path) == before);
    // A set whose key segments are not known cannot be dumped.
    fs::copy_file(dir / "DATA/MEMBER.DAT", dir / "DATA/OTHER.DAT");
    // OTHER.DAT has the same bytes as MEMBER.DAT, but its name is none the tool has a definition
    // for.
    const RunResult unknown = tool("ixdump", {"DATA/OTHER"}, dir.path);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("no definition is known"), std::string::npos);
}

// --- What every tool refuses --------------------------------------------------------

// Runs a tool with its standard output on path (/dev/full: every write fails).
RunResult toolWritingTo(const std::string& name, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& path) {
    // The path is put into the shell's command text without quotes, so it must have no spaces or
    // other characters the shell would act on. A relative path lands in cwd.
    std::vector<std::string> shellArgs{"-c", "exec \"$0\" \"$@\" > " + path, toolPath(name)};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shellArgs, cwd, {"TZ=UTC"});
}

// Output that cannot be written is a failure said on standard error, never
// a silent success: for the short text of --help and --version as for the
// reports.
TEST(ToolRefusals, OutputThatCannotBeWrittenFailsWithTheReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    copyFixture("board-small", dir.path);
    const struct {
        const char* tool;
        std::vector<std::string> args;
        // 2 for the tools that only read and for the short texts, 1 where files may already have
        // been made or changed by the time the output fails.
        int code;
        // The message most cases expect. Only ixdump's report has words of its own, which its
        // entry gives in place of this default.
        const char* says = "cannot write standard output: No space left on device\n";
    } cases[] = {
        {"ixcheck", {}, 2},
        {"ixcheck", {"DATA/MEMBER"}, 2},
        {"ixstat", {}, 2},
        {"ixstat", {"--json", "--days", "30"}, 2},
        {"ixdump", {"DATA/MEMBER"}, 2, "the dump could not be written"},
        {"ixrepair", {}, 1},       // the repair may have run: 1 sends the sysop to ixcheck
        {"mkboard", {"--seed", "3", "NEW"}, 1},
        {"ixcheck", {"--version"}, 2}, {"ixstat", {"--version"}, 2}, {"ixrepair", {"--help"}, 2},
        {"ixdump", {"--version"}, 2}, {"ixload", {"--help"}, 2}, {"mkboard", {"--version"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + (c.args.empty() ? "" : " " + c.args[0]));
        const RunResult r = toolWritingTo(c.tool, c.args, dir.path, "/dev/full");
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(std::string(c.tool) + ": " + c.says), std::string::npos)
            << r.err;
        // The same command line with somewhere to write succeeds.
        fs::remove_all(dir / "NEW");
        // Shows that the command line itself is good, so the failure before came from the output
        // alone. NEW is removed first because mkboard may have made it before its output failed.
        const RunResult ok = toolWritingTo(c.tool, c.args, dir.path, "out.txt");
        EXPECT_EQ(ok.exitCode, 0) << ok.err;
        EXPECT_FALSE(readText(dir / "out.txt").empty());
        fs::remove_all(dir / "NEW");
    }
    // Standard output closed with nothing to write loses nothing.
    std::vector<std::string> closedArgs{"-c", "exec \"$0\" COPY/MEMBER < dump.jsonl >&-", toolPath("ixload")};
    ASSERT_EQ(toolWritingTo("ixdump", {"DATA/MEMBER"}, dir.path, "dump.jsonl").exitCode, 0);
    fs::create_directories(dir / "COPY");
    const RunResult closed = runProgram("/bin/sh", closedArgs, dir.path);
    EXPECT_EQ(closed.exitCode, 0) << closed.err;
    EXPECT_EQ(closed.err, "");
}

// ixcheck refuses, as ixrepair and ixstat do, a set that another program
// holds exclusively: its bytes halfway through packsolo's changes are no
// damage. Held by hand, file by file, with the board and with a set path.
TEST(ToolRefusals, IxcheckRefusesASetHeldExclusively) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const FileTree before = snapshotTree(dir.path);
    // Each file of the board is held in turn, and the command line varies with it: the board by
    // default, by ".", with --online, and a single set by its path.
    const struct {
        const char* file;
        std::vector<std::string> args;
    } cases[] = {
        {"DATA/MEMBER.DAT", {}},        {"DATA/MEMBER.IDX", {}},        {"DATA/USERS.DAT", {"."}},
        {"DATA/USERS.IDX", {"--online"}}, {"DATA/MEMBER.IDX", {"DATA/MEMBER"}}, {"DATA/DUMMYLOK.DAT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.args.empty() ? "" : " " + c.args[0]));
        const int fd = ::open((dir / c.file).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(holdSharing(fd, true));
        const RunResult held = runProgram(toolPath("ixcheck"), c.args, dir.path);
        ::close(fd);
        EXPECT_EQ(held.exitCode, 2) << held.out << held.err;
        // No part of a report may appear: findings printed for a file in the middle of a change
        // would read like damage.
        EXPECT_EQ(held.out, "");
        EXPECT_NE(held.err.find(std::string(c.file) + " is in use: another program holds it exclusively"),
                  std::string::npos)
            << held.err;
        // A shared holder, as packnet is, does not keep the check out.
        const int shared = ::open((dir / c.file).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(shared, 0);
        ASSERT_TRUE(holdSharing(shared, false));
        const RunResult beside = runProgram(toolPath("ixcheck"), c.args, dir.path);
        ::close(shared);
        // The same file and command line with a shared hold must succeed, which shows that the
        // kind of hold decides and not the mere fact that the file is open.
        EXPECT_EQ(beside.exitCode, 0) << beside.out << beside.err;
    }
    EXPECT_TRUE(snapshotTree(dir.path) == before);
}

// The finding as a sysop met it: ixcheck during a packsolo run. The run's
// listing goes into a pipe nobody reads, larger than the pipe holds, so the
// run stays in its scan, its files held, until the test reads it.
TEST(ToolRefusals, IxcheckDuringAPacksoloRunSaysInUseNotDamaged) {
    TempDir dir;
    // Many stale memberships and no inactive ones make the listing long. Its length is what keeps
    // the run from ending, and the test checks it at the end.
    ASSERT_EQ(runProgram(toolPath("mkboard"),
                         {"--users", "1500", "--forums", "6", "--members", "6000", "--stale", "60", "--inactive", "0",
                          "--seed", "29", "--now", std::to_string(frozenNow), dir.path},
                         "")
                  .exitCode,
              0);
    // The child writes to the pipe and the parent reads from it. Both close the ends they do not
    // use; if the parent kept its copy of the write end, its reading loop would never see the end
    // of the listing.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
        const std::string path = packsoloPath();
        ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The run holds MEMBER.DAT exclusively from its open to its exit, and
    // cannot exit before its listing is read.
    const auto heldExclusively = [&] {
        const int fd = ::open((dir / "DATA/MEMBER.DAT").c_str(), O_RDONLY | O_CLOEXEC);
        // Asks whether a read lock on one byte could be had, without taking it, so the probe
        // cannot get in the run's way. The byte lies at 2^62, far behind any data. If a write lock
        // is in the way the kernel reports it as F_WRLCK; with no conflict the type comes back as
        // F_UNLCK. The zeroed struct matters, since this call requires l_pid to be 0.
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(1) << 62;
        fl.l_len = 1;
        const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
        if (fd >= 0) ::close(fd);
        return held;
    };
    // Polls every two milliseconds until the hold is seen. waitpid with WNOHANG returns 0 while
    // the child runs, so the loop also ends if packsolo stops early, and the assertion below then
    // says so.
    bool held = false;
    while (!(held = heldExclusively()) && ::waitpid(pid, nullptr, WNOHANG) == 0) ::usleep(2000);
    ASSERT_TRUE(held) << "packsolo ended before it was seen holding its files";
    const RunResult during = runProgram(toolPath("ixcheck"), {}, dir.path);
    EXPECT_EQ(during.exitCode, 2) << during.out << during.err;
    EXPECT_EQ(during.out, "");
    EXPECT_NE(during.err.find("DATA/MEMBER.DAT is in use"), std::string::npos) << during.err;
    std::string listing;
    char buffer[65536];
    // Reading the pipe is what lets the run go on and finish, so it has to come before the wait
    // for its exit code.
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) listing.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(waitExitCode(pid), 0);
    // 65536 bytes is what a pipe holds by default on Linux. A shorter listing would fit whole, the
    // run could end before ixcheck looked, and the test would no longer show what it is meant to.
    EXPECT_GT(listing.size(), 65536u) << "a listing the pipe holds whole lets the run end unseen";
    // Once the run is over the same board passes, so what ixcheck refused before was the hold and
    // not the state of the files.
    const RunResult after = runProgram(toolPath("ixcheck"), {}, dir.path);
    EXPECT_EQ(after.exitCode, 0) << after.out;
}

// A dump whose header hides records is not written: nothing on standard
// output, the file and the cause on standard error, exit 2.
TEST(DumpLoad, DumpRefusesASetWhoseHeaderHidesRecords) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const struct {
        const char* what;
        const char* file;
        // In a data file's header the update flag is at 16, entryCount at 20 and logicalEnd at 28.
        // An index file has one header of 64 bytes per index, so 64 + 16 is the flag of the
        // second. Numbers are stored low byte first: 0x20, 0x01 is 0x0120, the 288 in the expected
        // message.
        uint32_t offset;
        Bytes bytes;
        const char* error;
    } cases[] = {
        {"logicalEnd 0", "MEMBER.DAT", 28, {0, 0, 0, 0}, "DATA/MEMBER.DAT: logicalEnd 0 does not end a slot"},
        {"logicalEnd inside a slot", "MEMBER.DAT", 28, {0x20, 0x01, 0, 0},
         "logicalEnd 288 does not end a slot of 26 bytes"},
        {"logicalEnd past the file", "MEMBER.DAT", 28, {0xFF, 0xFF, 0, 0}, "lies beyond the end of the file"},
        {"entryCount above the records", "MEMBER.DAT", 20, {99, 0, 0, 0},
         "entryCount is 99, but 25 slot(s) up to logicalEnd"},
        {"a mark of a stopped run", "MEMBER.DAT", 16, {0xFF}, "DATA/MEMBER.DAT is marked as being changed"},
        {"a mark on an index header", "MEMBER.IDX", 64 + 16, {0xFF}, "DATA/MEMBER.IDX is marked as being changed"},
    };
    const FileTree original = snapshotTree(dir.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are put back from the snapshot before each case, so that a patch to one does
        // not carry over into the next.
        for (const char* name : {"DATA/MEMBER.DAT", "DATA/MEMBER.IDX"}) writeFile(dir / name, original.at(name));
        patchFile(dir / (std::string("DATA/") + c.file), c.offset, c.bytes);
        const RunResult r = tool("ixdump", {"DATA/MEMBER"}, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Whatever the cause, the message must also say what it means for the dump: it would not
        // hold every record.
        EXPECT_NE(r.err.find("not hold every record"), std::string::npos) << r.err;
    }
}

// Definitions that ixcheck would call unsound, and records it would refuse,
// are refused before anything is made, with the line that says so.
TEST(DumpLoad, LoadRefusesWhatIxcheckWouldCallUnsound) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const std::string member = tool("ixdump", {"DATA/MEMBER"}, dir.path).out;
    const std::string users = tool("ixdump", {"DATA/USERS"}, dir.path).out;
    ASSERT_FALSE(member.empty());
    ASSERT_FALSE(users.empty());
    // The dump with its first match of pattern replaced.
    const auto edited = [](const std::string& dump, const std::string& pattern, const std::string& by) {
        // Only the first match is replaced, so an edit to a segment or a key type touches the
        // first index and leaves the second as it was.
        return std::regex_replace(dump, std::regex(pattern), by, std::regex_constants::format_first_only);
    };
    // The first case moves a segment of 4 bytes to offset 24, which ends at 28 in a 26-byte
    // record. The short dump is cut behind its third newline, found by three nested searches,
    // which leaves the header line and 2 records where the header promises 25.
    const struct Case {
        const char* what;
        const char* set;
        std::string input;
        // As above, a fault in the header line gives 2 and one that shows only in the records
        // gives 1.
        int code;
        const char* error;
    } cases[] = {
        {"a segment past the record", "MEMBER", edited(member, "\"offset\":1,", "\"offset\":24,"), 2,
         "segment 1 (offset 24, length 4) reaches past the 26-byte record"},
        {"segment mode 9", "MEMBER", edited(member, "\"mode\":0", "\"mode\":9"), 2,
         "is not the set's usernum_idx as the board defines it"},
        {"a mode with no key construction", "MEMBER", edited(member, "\"mode\":0", "\"mode\":7"), 2,
         "has mode 7, which no key construction has"},
        {"an index removed", "MEMBER", edited(member, ",\\{\"name\":\"forum_idx\".*\\]\\}\\]\\}", "]}"), 2,
         "index forum_idx of the set is missing"},
        {"no index", "MEMBER", edited(member, "\"indexes\":\\[.*\\]\\}", "\"indexes\":[]}"), 2,
         "\"indexes\" is empty"},
        {"key type 5", "MEMBER", edited(member, "\"keyType\":[0-9]+", "\"keyType\":5"), 2,
         "keyType 5 is one no key comparison takes"},
        {"key type 0x20", "MEMBER", edited(member, "\"keyType\":[0-9]+", "\"keyType\":32"), 2,
         "keyType 32 is one no key comparison takes"},
        {"a sequence number above serialNumber", "USERS", edited(users, "\"serialNumber\":[0-9]+", "\"serialNumber\":5"),
         1, "above the header line's serialNumber 5"},
        {"a dump cut short", "MEMBER", member.substr(0, member.find('\n', member.find('\n', member.find('\n') + 1) + 1) + 1),
         1, "the dump holds 2 record(s), its header line says \"active\":25"},
        {"a key given twice", "MEMBER", edited(member, "\\{\"slot\":", "{\"slot\":0,\"slot\":"), 1,
         "line 2: the key \"slot\" is repeated in one object"},
        {"a key given twice in the header", "MEMBER", edited(member, "\"recordLength\":26", "\"recordLength\":26,\"recordLength\":27"),
         2, "line 1: the key \"recordLength\" is repeated"},
    };
    fs::create_directories(dir / "COPY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A pattern that matched nothing would hand ixload a good dump. This catches it when the
        // dump's format changes and a pattern no longer fits.
        ASSERT_NE(c.input, c.set == std::string("USERS") ? users : member) << "the edit changed nothing";
        const RunResult r = tool("ixload", {std::string("COPY/") + c.set}, dir.path, c.input);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir / "COPY")) << "a refused load left files";
    }
}

// Hex in upper case is hex: the dump written so loads the same set.
TEST(DumpLoad, UpperCaseHexLoadsTheSameSet) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const std::string dump = tool("ixdump", {"DATA/MEMBER"}, dir.path).out;
    std::string upper;
    std::smatch m;
    // Goes through the dump one hex value at a time: the text before the match is copied, the
    // value is copied in upper case, and rest becomes what follows.
    for (std::string rest = dump; std::regex_search(rest, m, std::regex("\"hex\":\"([0-9a-f]+)\""));
         rest = m.suffix()) {
        std::string hex = m[1].str();
        // The cast to unsigned char is required, because toupper is undefined for negative values
        // of a plain char.
        for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        upper += m.prefix().str() + "\"hex\":\"" + hex + "\"";
        // Each round copies only the text before its own match, so the piece behind the last hex
        // value has to be added here or the end of the dump would be lost.
        if (m.suffix().str().find("\"hex\"") == std::string::npos) upper += m.suffix().str();
    }
    ASSERT_NE(upper, dump);
    fs::create_directories(dir / "COPY");
    const RunResult r = tool("ixload", {"COPY/MEMBER"}, dir.path, upper);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The copy's dump equals the original, lower case included: the case of the digits is not
    // carried into the set.
    EXPECT_EQ(tool("ixdump", {"COPY/MEMBER"}, dir.path).out, dump);
    EXPECT_EQ(runProgram(toolPath("ixcheck"), {"COPY/MEMBER"}, dir.path).exitCode, 0);
}

// A load whose nth write or read fails, for n across the whole load: it
// fails, and nothing is left in the target directory, not even the scratch
// one. (The count of those that ended in a fatal stop is printed.)
TEST(DumpLoad, AFailedWriteLeavesNothingBehind) {
    TempDir dir;
    copyFixture("board-small", dir.path);
    const std::string dump = tool("ixdump", {"DATA/MEMBER"}, dir.path).out;
    fs::create_directories(dir / "COPY");
    // Calls loadSet inside the test program, not the ixload tool, because the counters and the
    // injected faults live in this process. fmemopen serves the dump as a stream; it is opened for
    // reading only, so the const_cast leads to no write.
    const auto load = [&](std::string& why) {
        FILE* in = fmemopen(const_cast<char*>(dump.data()), dump.size(), "r");
        ixcore::Isam ix;
        const int code = ixcore::loadSet(ix, dir / "COPY/MEMBER", in, why);
        std::fclose(in);
        return code;
    };
    std::string why;
    // A first load without faults counts how many writes and reads a whole load takes. The
    // failures below are then spread over that range.
    ixcore::resetDosCounters();
    ASSERT_EQ(load(why), 0) << why;
    const uint64_t writes = ixcore::dosCounters.writes, reads = ixcore::dosCounters.reads;
    ASSERT_GT(writes, 4u);
    ASSERT_GT(reads, 0u);
    // The finished set must go, since a load refuses to write over files that are already there
    // and would then fail for the wrong reason.
    fs::remove(dir / "COPY/MEMBER.DAT");
    fs::remove(dir / "COPY/MEMBER.IDX");
    int stops = 0;
    for (const auto& [op, count] : {std::pair{ixcore::DosOp::write, writes}, std::pair{ixcore::DosOp::read, reads}})
        for (const uint64_t nth : {uint64_t{1}, count / 3, count / 2, count - 1, count}) {
            // Small counts make some of the picks 0: with 2 reads the list is 1, 0, 1, 1, 2. There
            // is no zeroth operation, and 0 is the value used below to switch the fault off.
            if (nth == 0) continue;
            SCOPED_TRACE(std::string(op == ixcore::DosOp::write ? "write " : "read ") + std::to_string(nth) + " of " +
                         std::to_string(count));
            ixcore::injectDosFault(op, static_cast<uint32_t>(nth), true);
            const int code = load(why);
            // Switched off right after the load, so that no later operation in this process runs
            // into it.
            ixcore::injectDosFault(op, 0);
            EXPECT_EQ(code, 1);
            EXPECT_FALSE(why.empty());
            // The comparison adds 1 or 0. Both ways of failing are accepted, as long as the code
            // is 1, a reason is given and nothing is left behind.
            stops += why.find("ixcore fatal error") != std::string::npos;
            EXPECT_TRUE(fs::is_empty(dir / "COPY")) << "a failed load left a file: " << why;
        }
    std::printf("failed loads: %d of them by a fatal stop\n", stops);
}

// SIGTERM, SIGINT or SIGHUP while the set is being built (its scratch data
// file seen in the target directory): the load ends by the signal and
// leaves nothing. A signal that comes after the build finds the set whole.
TEST(DumpLoad, AStopSignalLeavesNothingBehind) {
    TempDir dir;
    // Large enough that the load takes a while, so the signal has a fair chance of arriving while
    // the set is being built.
    ASSERT_EQ(runProgram(toolPath("mkboard"), {"--users", "4000", "--forums", "40", "--members", "120000", "B"}, dir.path)
                  .exitCode,
              0);
    const RunResult dump = tool("ixdump", {"B/DATA/MEMBER"}, dir.path);
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    writeFile(dir / "dump", Bytes(dump.out.begin(), dump.out.end()));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        // A directory for each signal, COPY15 for SIGTERM for instance, so that what one round
        // leaves cannot be seen by the next.
        const std::string target = dir / ("COPY" + std::to_string(signal));
        fs::create_directories(target);
        // The exec makes pid the tool's own process, so the signal reaches ixload and not a shell
        // around it. The dump and the log lie outside the target directory, which can therefore be
        // checked for being empty.
        const pid_t pid =
            spawnProgram("/bin/sh", {"-c", "exec \"$0\" MEMBER < ../dump", toolPath("ixload")}, target, dir / "log");
        // Waits until the build has made its data file in the scratch directory.
        bool building = false;
        // At most 20000 rounds with a pause of 500 microseconds, so about ten seconds and the time
        // for looking, after which the assertion below fails rather than the test waiting for
        // good.
        for (int i = 0; i < 20000 && !building; ++i) {
            for (const auto& e : fs::directory_iterator(target))
                building = building || (e.path().filename().string().rfind(".ixload-", 0) == 0 &&
                                        fs::exists(e.path() / "MEMBER.DAT"));
            if (!building) ::usleep(500);
        }
        ASSERT_TRUE(building) << "the load never started to build";
        ::kill(pid, signal);
        // The signal and the end of the load race each other, so both outcomes are allowed: 0 with
        // a whole set, or the signal's code with an empty directory. What neither branch accepts
        // is something in between.
        const int code = waitExitCode(pid);
        if (code == 0) {
            // The signal came after the set was in place: it is whole.
            EXPECT_EQ(runProgram(toolPath("ixcheck"), {"MEMBER"}, target).exitCode, 0);
            // Exactly two entries, the data and the index file. A scratch directory still there
            // would make it three.
            EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);
            continue;
        }
        // Death by a signal is given as 128 plus its number, so SIGTERM, which is 15, makes 143.
        EXPECT_EQ(code, 128 + signal);
        EXPECT_TRUE(fs::is_empty(target)) << "the stopped load left a file";
    }
}

}  // namespace
