// SPDX-License-Identifier: MIT
// The disk reset of the platform layer: which handles get a range write-out,
// which an fdatasync, in what order, and what the counters and report say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "files/build.h"
#include "platform/dos.h"
#include "platform/together.h"
#include "support/test_support.h"

namespace {

using ixcore::DosSyncKind;
using ixtest::TempDir;

// Decided here by the test's own look at the file system: on ext2/3/4 and XFS
// one fdatasync flushes the device for all; elsewhere each handle keeps its own.
bool flushingFs(const std::string& dir) {
    struct statfs sf;
    if (::statfs(dir.c_str(), &sf) != 0) return false;
    const auto magic = static_cast<unsigned long long>(sf.f_type);
    return magic == 0xEF53ull || magic == 0x58465342ull;
}

struct Step {
    int16_t handle;
    DosSyncKind kind;
    bool operator==(const Step&) const = default;
};
const char* letter(DosSyncKind kind) {
    return kind == DosSyncKind::range ? "r" : kind == DosSyncKind::full ? "f" : "s";
}
void PrintTo(const Step& s, std::ostream* os) { *os << s.handle << letter(s.kind); }

std::string show(const std::vector<Step>& steps) {
    std::string s;
    for (const Step& st : steps) s += std::to_string(st.handle) + letter(st.kind) + " ";
    return s.empty() ? "(none)" : s;
}

// One disk reset, with the calls it made; the counters must tell the same.
// The early starts of the fdatasync handles' write-outs are checked here and
// left out of the steps returned: a reset with a range write-out starts every
// fdatasync handle first, in handle order (but those in startedEarly, whose
// write-out dosStartWriteOuts began), and one without starts none.
std::vector<Step> reset(const std::vector<int16_t>& startedEarly = {}) {
    ixcore::resetDosCounters();
    ixcore::dosDiskReset();
    const ixcore::DosSyncStep* raw = nullptr;
    const unsigned n = ixcore::dosLastResetSteps(raw);
    std::vector<Step> all;
    for (unsigned i = 0; i < n; ++i) all.push_back({raw[i].handle, raw[i].kind});
    const auto kindIs = [](DosSyncKind k) { return [k](const Step& s) { return s.kind == k; }; };
    const auto starts = std::count_if(all.begin(), all.end(), kindIs(DosSyncKind::start));
    const auto ranges = std::count_if(all.begin(), all.end(), kindIs(DosSyncKind::range));
    EXPECT_EQ(ixcore::dosCounters.syncs, all.size());
    EXPECT_EQ(ixcore::dosCounters.rangeSyncs, static_cast<uint64_t>(ranges + starts));
    std::vector<Step> steps(all.begin() + starts, all.end());
    EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), kindIs(DosSyncKind::start))) << show(all);
    std::vector<Step> expectedStarts;
    if (ranges > 0) {
        // A handle that also had a range write-out (one that failed, or whose
        // flush failed) gets its fdatasync as a fallback, never started early.
        const auto ranged = [&](int16_t handle) {
            return std::any_of(steps.begin(), steps.end(),
                               [&](const Step& s) { return s.handle == handle && s.kind == DosSyncKind::range; });
        };
        const auto early = [&](int16_t handle) {
            return std::find(startedEarly.begin(), startedEarly.end(), handle) != startedEarly.end();
        };
        for (const Step& s : steps)
            if (s.kind == DosSyncKind::full && !ranged(s.handle) && !early(s.handle))
                expectedStarts.push_back({s.handle, DosSyncKind::start});
        std::sort(expectedStarts.begin(), expectedStarts.end(),
                  [](const Step& a, const Step& b) { return a.handle < b.handle; });
    }
    EXPECT_EQ(std::vector<Step>(all.begin(), all.begin() + starts), expectedStarts) << show(all);
    // The range write-outs go out together, then the fdatasyncs: one wait
    // each group; a handle that falls back to its own fdatasync after them
    // (its range write-out or its flush failed) makes one group more.
    const auto fulls = std::count_if(steps.begin(), steps.end(), kindIs(DosSyncKind::full));
    const uint64_t groups = (ranges > 0 ? 1u : 0u) + (fulls > 0 ? 1u : 0u);
    const bool fellBack = std::any_of(steps.begin(), steps.end(), [&](const Step& r) {
        return r.kind == DosSyncKind::range && std::any_of(steps.begin(), steps.end(), [&](const Step& f) {
                   return f.kind == DosSyncKind::full && f.handle == r.handle;
               });
    });
    if (fellBack) {
        EXPECT_GE(ixcore::dosCounters.waits, groups) << show(all);
        EXPECT_LE(ixcore::dosCounters.waits, groups + 1) << show(all);
    } else {
        EXPECT_EQ(ixcore::dosCounters.waits, groups) << show(all);
    }
    return steps;
}

// A file under test with the bytes it must hold.
struct TestFile {
    std::string path;
    int16_t handle = -1;
    std::vector<uint8_t> bytes;
};

void writeAt(TestFile& f, uint32_t pos, uint32_t length, uint8_t fill) {
    const std::vector<uint8_t> data(length, fill);
    ASSERT_EQ(ixcore::dosWriteAt(f.handle, pos, data.data(), static_cast<uint16_t>(length)),
              static_cast<int32_t>(length));
    if (f.bytes.size() < pos + length) f.bytes.resize(pos + length, 0);
    std::copy(data.begin(), data.end(), f.bytes.begin() + pos);
}

enum class Prep : uint8_t {
    settled,    // created and written by the layer, then synced by it
    unsynced,   // written outside the layer, then opened: never synced by its handle
    sparse,     // has a hole before its end when opened; then synced once
};
enum class Act : uint8_t { none, inside, grow };
enum class Want : uint8_t { none, range, full };

constexpr uint32_t fileSize = 8192;

TestFile prepare(const TempDir& dir, const std::string& name, Prep prep) {
    TestFile f;
    f.path = dir / name;
    if (prep == Prep::settled) {
        f.handle = ixcore::dosCreateNew(f.path.c_str());
        EXPECT_GE(f.handle, 0);
        writeAt(f, 0, fileSize, 0x11);
        ixcore::dosDiskReset();
        return f;
    }
    std::vector<uint8_t> bytes(fileSize, 0x22);
    if (prep == Prep::unsynced) {
        ixtest::writeFile(f.path, bytes);
    } else {
        // Only the first and last 4 KiB hold data; the middle is a hole.
        const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), 4096, 0), 4096);
        EXPECT_EQ(::pwrite(fd, bytes.data(), 4096, 8 * 4096), 4096);
        ::close(fd);
        bytes.assign(9 * 4096, 0);
        std::fill(bytes.begin(), bytes.begin() + 4096, 0x22);
        std::fill(bytes.begin() + 8 * 4096, bytes.end(), 0x22);
    }
    f.bytes = bytes;
    f.handle = ixcore::dosOpen(f.path.c_str(), ixcore::DosAccess::readWrite, ixcore::DosSharing::denyNone);
    EXPECT_GE(f.handle, 0);
    if (prep == Prep::sparse) {   // synced once by its handle, so only the hole can keep it on fdatasync
        writeAt(f, 0, 16, 0x23);
        ixcore::dosDiskReset();
    }
    return f;
}

void act(TestFile& f, Act a, uint8_t fill) {
    if (a == Act::inside) writeAt(f, 100, 300, fill);        // within the first 4 KiB, data in every Prep
    if (a == Act::grow) writeAt(f, static_cast<uint32_t>(f.bytes.size()), 512, fill);
}

void expectContents(const TestFile& f) { EXPECT_EQ(ixtest::readFile(f.path), f.bytes) << f.path; }

class PlatformSync : public ::testing::Test {
protected:
    void SetUp() override {
        files.reserve(16);   // add() hands out references that must stay valid
        ixcore::clearDosFaults();
        ixcore::dosDiskReset();   // nothing left pending from earlier tests
    }
    void TearDown() override {
        ixcore::clearDosFaults();
        for (TestFile& f : files)
            if (f.handle >= 0) ixcore::dosClose(f.handle);
    }
    TestFile& add(Prep prep) {
        files.push_back(prepare(dir, "F" + std::to_string(made++) + ".DAT", prep));
        return files.back();
    }
    TempDir dir;
    std::vector<TestFile> files;
    unsigned made = 0;   // names are never reused within a test
};

struct FileCase {
    Prep prep;
    Act act;
    Want want;   // on a flushing file system
};
struct ResetCase {
    const char* what;
    std::vector<FileCase> files;
};

// Range write-outs come first, in handle order, then every fdatasync; on a
// file system without the one-flush guarantee every written handle is synced
// by fdatasync in handle order.
std::vector<Step> expectedSteps(const std::vector<TestFile>& files, const std::vector<FileCase>& cases, bool flushing) {
    std::vector<Step> ranges, fulls;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!flushing) {
            if (cases[i].act != Act::none) fulls.push_back({files[i].handle, DosSyncKind::full});
            continue;
        }
        if (cases[i].want == Want::range) ranges.push_back({files[i].handle, DosSyncKind::range});
        if (cases[i].want == Want::full) fulls.push_back({files[i].handle, DosSyncKind::full});
    }
    auto byHandle = [](const Step& a, const Step& b) { return a.handle < b.handle; };
    std::sort(ranges.begin(), ranges.end(), byHandle);
    std::sort(fulls.begin(), fulls.end(), byHandle);
    ranges.insert(ranges.end(), fulls.begin(), fulls.end());
    return ranges;
}

TEST_F(PlatformSync, EachResetFlushesTheDeviceOnceWhereThatCoversEveryHandle) {
    using P = Prep;
    using A = Act;
    using W = Want;
    const std::vector<ResetCase> cases = {
        {"two settled files share one flush", {{P::settled, A::inside, W::range}, {P::settled, A::inside, W::full}}},
        {"three settled files", {{P::settled, A::inside, W::range}, {P::settled, A::inside, W::range},
                                 {P::settled, A::inside, W::full}}},
        {"one settled file alone", {{P::settled, A::inside, W::full}}},
        {"a grown file keeps its fdatasync and carries the flush, last though lowest",
         {{P::settled, A::grow, W::full}, {P::settled, A::inside, W::range}}},
        {"two grown files", {{P::settled, A::grow, W::full}, {P::settled, A::grow, W::full},
                             {P::settled, A::inside, W::range}}},
        {"a handle not written is not synced", {{P::settled, A::inside, W::range}, {P::settled, A::none, W::none},
                                                {P::settled, A::inside, W::full}}},
        {"a handle never synced since open gets fdatasync",
         {{P::unsynced, A::inside, W::full}, {P::settled, A::inside, W::range}}},
        {"a file with a hole gets fdatasync though it did not grow",
         {{P::sparse, A::inside, W::full}, {P::settled, A::inside, W::range}}},
    };
    const bool flushing = flushingFs(dir.path);
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (TestFile& f : files) ixcore::dosClose(f.handle);
        files.clear();
        for (const FileCase& fc : c.files) add(fc.prep);
        // The sparse file must still have its hole, or the case shows nothing.
        for (size_t i = 0; i < files.size(); ++i)
            if (c.files[i].prep == Prep::sparse) {
                const int fd = ::open(files[i].path.c_str(), O_RDONLY);
                ASSERT_LT(::lseek(fd, 0, SEEK_HOLE), static_cast<off_t>(files[i].bytes.size()));
                ::close(fd);
            }
        for (size_t i = 0; i < files.size(); ++i) act(files[i], c.files[i].act, static_cast<uint8_t>(0x40 + i));
        const std::vector<Step> got = reset();
        const std::vector<Step> want = expectedSteps(files, c.files, flushing);
        EXPECT_EQ(got, want) << "got " << show(got) << ", want " << show(want);
        for (const TestFile& f : files) expectContents(f);
        EXPECT_TRUE(reset().empty()) << "a second reset with nothing written does nothing";
    }
}

TEST_F(PlatformSync, AGapWriteKeepsTheHandleOnFdatasync) {
    TestFile& a = add(Prep::settled);
    TestFile& b = add(Prep::settled);
    writeAt(a, fileSize + 4096 * 4, 100, 0x51);   // leaves a hole between the old end and the write
    writeAt(b, 10, 10, 0x52);
    const bool flushing = flushingFs(dir.path);
    EXPECT_EQ(reset(), (std::vector<Step>{flushing ? Step{b.handle, DosSyncKind::range} : Step{b.handle, DosSyncKind::full},
                                          {a.handle, DosSyncKind::full}}));
    // Writing into the hole allocates blocks, so a stays on fdatasync.
    writeAt(a, fileSize + 100, 100, 0x53);
    writeAt(b, 10, 10, 0x54);
    EXPECT_EQ(reset(), (std::vector<Step>{flushing ? Step{b.handle, DosSyncKind::range} : Step{b.handle, DosSyncKind::full},
                                          {a.handle, DosSyncKind::full}}));
    expectContents(a);
    expectContents(b);
}

// A change starts the write-out of the file it wrote first while it writes
// the other (the index, then the data file, in a deletion): the reset then
// does not start that one again, unless it was written after the start.
TEST_F(PlatformSync, AnEarlyStartTakesThePlaceOfTheResetsStart) {
    TestFile& data = add(Prep::settled);
    TestFile& index = add(Prep::settled);
    const bool flushing = flushingFs(dir.path);
    const auto expected = [&] {
        return std::vector<Step>{flushing ? Step{data.handle, DosSyncKind::range} : Step{data.handle, DosSyncKind::full},
                                 {index.handle, DosSyncKind::full}};
    };

    writeAt(index, 10, 10, 0x61);
    ixcore::resetDosCounters();
    ixcore::dosStartWriteOuts();
    ixcore::dosStartWriteOuts();   // nothing written since the start: nothing more
    // Elsewhere each handle's own fdatasync writes it: nothing is started.
    EXPECT_EQ(ixcore::dosCounters.syncs, flushing ? 1u : 0u);
    EXPECT_EQ(ixcore::dosCounters.rangeSyncs, flushing ? 1u : 0u);
    writeAt(data, 10, 10, 0x62);
    EXPECT_EQ(reset({index.handle}), expected());

    writeAt(index, 30, 10, 0x63);
    ixcore::dosStartWriteOuts();
    writeAt(index, 50, 10, 0x64);   // after the start: the reset starts it again
    writeAt(data, 30, 10, 0x65);
    EXPECT_EQ(reset(), expected());
    EXPECT_TRUE(reset().empty());
    expectContents(data);
    expectContents(index);
}

TEST_F(PlatformSync, AFaultedSyncSkipsOnlyThatHandle) {
    const bool flushing = flushingFs(dir.path);
    TestFile& a = add(Prep::settled);
    TestFile& b = add(Prep::settled);
    TestFile& c = add(Prep::settled);
    const auto r = flushing ? DosSyncKind::range : DosSyncKind::full;
    const auto f = DosSyncKind::full;
    struct FaultCase {
        uint32_t nth;
        std::vector<Step> want;
    };
    const std::vector<FaultCase> cases = {
        {1, {{b.handle, r}, {c.handle, f}}},
        {2, {{a.handle, r}, {c.handle, f}}},
        {3, {{a.handle, r}, {b.handle, f}}},   // the would-be carrier fails: the next one carries
    };
    for (const FaultCase& fc : cases) {
        SCOPED_TRACE(fc.nth);
        for (TestFile* t : {&a, &b, &c}) act(*t, Act::inside, static_cast<uint8_t>(fc.nth));
        ixcore::clearDosFaults();
        ixcore::injectDosFault(ixcore::DosOp::sync, fc.nth);
        const std::vector<Step> got = reset();
        EXPECT_EQ(got, fc.want) << show(got);
        EXPECT_EQ(ixcore::dosCallsSeen(ixcore::DosOp::sync), 3u);
        // The faulted handle counts as synced: it is not tried again.
        EXPECT_TRUE(reset().empty());
    }
}

TEST_F(PlatformSync, AGrownHandleStaysOnFdatasyncUntilItsOwnSucceeds) {
    const bool flushing = flushingFs(dir.path);
    TestFile& a = add(Prep::settled);
    TestFile& b = add(Prep::settled);
    act(a, Act::grow, 0x61);
    act(b, Act::inside, 0x62);
    ixcore::injectDosFault(ixcore::DosOp::sync, 1);   // a's sync fails
    EXPECT_EQ(reset(), (std::vector<Step>{{b.handle, DosSyncKind::full}}));
    ixcore::clearDosFaults();

    act(a, Act::inside, 0x63);
    act(b, Act::inside, 0x64);
    const auto r = flushing ? DosSyncKind::range : DosSyncKind::full;
    EXPECT_EQ(reset(), (std::vector<Step>{{b.handle, r}, {a.handle, DosSyncKind::full}}));

    act(a, Act::inside, 0x65);
    act(b, Act::inside, 0x66);
    EXPECT_EQ(reset(), (std::vector<Step>{{a.handle, r}, {b.handle, DosSyncKind::full}}));
    expectContents(a);
    expectContents(b);
}

// A file on another device or on a file system without the one-flush
// guarantee is never covered by a flush elsewhere.
TEST_F(PlatformSync, OtherFileSystemsKeepOneFdatasyncPerHandle) {
    struct statfs sf;
    if (::statfs("/dev/shm", &sf) != 0 || static_cast<unsigned long long>(sf.f_type) != 0x01021994ull ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable tmpfs at /dev/shm";
    const std::string shmDir = "/dev/shm/ixsync-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(shmDir.c_str(), 0700), 0);
    TestFile s1, s2;
    s1.path = shmDir + "/S1.DAT";
    s2.path = shmDir + "/S2.DAT";
    for (TestFile* s : {&s1, &s2}) {
        s->handle = ixcore::dosCreateNew(s->path.c_str());
        ASSERT_GE(s->handle, 0);
        writeAt(*s, 0, fileSize, 0x71);
    }
    ixcore::dosDiskReset();
    TestFile& local = add(Prep::settled);

    act(s1, Act::inside, 0x72);
    act(s2, Act::inside, 0x73);
    EXPECT_EQ(reset(), (std::vector<Step>{{s1.handle, DosSyncKind::full}, {s2.handle, DosSyncKind::full}}));

    act(s1, Act::inside, 0x74);
    act(local, Act::inside, 0x75);
    EXPECT_EQ(reset(), (std::vector<Step>{{s1.handle, DosSyncKind::full}, {local.handle, DosSyncKind::full}}));
    for (const TestFile* s : {&s1, &s2}) {
        expectContents(*s);
        ixcore::dosClose(s->handle);
        ::unlink(s->path.c_str());
    }
    ::rmdir(shmDir.c_str());
}

// The calls of a group come back each in its own place, whatever thread
// made it: a good descriptor among bad ones, more of them than helpers.
TEST_F(PlatformSync, SyncsMadeTogetherAnswerEachForItsOwnHandle) {
    std::vector<int> fds;
    std::vector<bool> expected;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    for (int i = 0; i < 12; ++i) {
        if (i % 3 == 1) {
            fds.push_back(pipeEnds[0]);   // a pipe has nothing to sync: EINVAL
            expected.push_back(false);
        } else if (i % 3 == 2) {
            fds.push_back(-1);
            expected.push_back(false);
        } else {
            const std::string path = dir / ("G" + std::to_string(i) + ".DAT");
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "x", 1), 1);
            fds.push_back(fd);
            expected.push_back(true);
        }
    }
    for (const ixcore::SyncWay way : {ixcore::SyncWay::data, ixcore::SyncWay::range}) {
        bool ok[12];
        std::fill(ok, ok + 12, way == ixcore::SyncWay::data);   // the opposite of most answers
        ixcore::syncTogether(fds.data(), static_cast<unsigned>(fds.size()), way, ok);
        for (size_t i = 0; i < fds.size(); ++i) {
            // sync_file_range on a pipe is refused too (ESPIPE).
            EXPECT_EQ(ok[i], static_cast<bool>(expected[i])) << "call " << i;
        }
    }
    for (size_t i = 0; i < fds.size(); i += 3) ::close(fds[i]);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(PlatformSync, ReportCarriesTheRangeSyncCount) {
    const ixcore::DosCounters saved = ixcore::dosCounters;
    ixcore::dosCounters = {};
    ixcore::dosCounters.syncs = 9;
    ixcore::dosCounters.rangeSyncs = 4;
    const bool written = ixcore::writeDosCounters((dir / "calls.txt").c_str());
    ixcore::dosCounters = saved;
    ASSERT_TRUE(written);
    const std::string text = ixtest::readText(dir / "calls.txt");
    EXPECT_NE(text.find("\nsyncs=9\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrange_syncs=4\n"), std::string::npos) << text;
}

// A real packnet run: a deletion writes MEMBER.DAT, MEMBER.IDX and the
// journal inside their sizes, so its reset costs one fdatasync; the others
// are range write-outs. The next deletion's intent travels with it: only the
// first intent and the journal's clearing at the end are flushed by
// themselves. Beyond one per deletion, only the first sync of each opened
// handle is full.
TEST(PlatformSyncRun, PacknetFlushesOncePerDeletion) {
    if constexpr (!ixcore::multiUser) GTEST_SKIP() << "packsolo never resets the disk";
    TempDir dir;
    ixtest::copyFixture("board-medium", dir.path);
    const std::string report = dir / "calls.txt";
    const ixtest::RunResult r = ixtest::runProgram(ixtest::packnetPath(), {"30"}, dir.path,
                                                   {"TZ=UTC", std::string(ixcore::dosSyscallReportVariable) + "=" + report});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string label = "Number of records deleted: \033[1;31m";
    const size_t at = r.out.rfind(label);
    ASSERT_NE(at, std::string::npos) << r.out;
    const unsigned long deleted = std::strtoul(r.out.c_str() + at + label.size(), nullptr, 10);
    ASSERT_GT(deleted, 10u);
    const std::string text = "\n" + ixtest::readText(report);
    auto value = [&](const std::string& name) {
        const size_t p = text.find("\n" + name + "=");
        EXPECT_NE(p, std::string::npos) << name << " in " << text;
        return p == std::string::npos ? 0ul : std::strtoul(text.c_str() + p + name.size() + 2, nullptr, 10);
    };
    const unsigned long syncs = value("syncs"), ranges = value("range_syncs"), opens = value("opens");
    ASSERT_GE(syncs, ranges);
    if (flushingFs(dir.path)) {
        EXPECT_LE(syncs - ranges, deleted + 2 + opens) << "more than one device flush per deletion:\n" << text;
        EXPECT_GE(syncs - ranges, deleted) << text;
        EXPECT_GE(ranges, deleted - opens) << text;
    } else {
        EXPECT_EQ(ranges, 0u) << text;
        EXPECT_GE(syncs, deleted) << text;
    }
}

}  // namespace
