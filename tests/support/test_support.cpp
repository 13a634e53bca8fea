// SPDX-License-Identifier: MIT
// Implementation of the shared test helpers, and the start-up step that
// clears what killed faketime runs left behind.
#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace ixtest {

// Gives tests scratch directories, whole-file reads and edits, and child processes whose output
// and exit status can be checked. runProgram waits for its child and returns what it printed,
// while spawnProgram returns at once with a pid that waitExitCode later reaps.
// fakedClockEnvironment uses one runProgram call to collect variables that can be handed to later
// children. Before the first test, a registered environment clears stale faketime objects.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ixtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path = buf.data();
}

// An empty path means that mkdtemp failed, so there is nothing to remove. The error code form
// keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
}

std::string fixturesDir() { return IXCORE_FIXTURES_DIR; }

void copyTree(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The copy can carry over the modes of a read-only source. Adding owner access lets tests
    // rewrite the files, and directories also need the execute bit to be entered.
    for (auto& e : fs::recursive_directory_iterator(to))
        fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write |
                                      (e.is_directory() ? fs::perms::owner_exec : fs::perms::none),
                        fs::perm_options::add);
}

void copyFixture(const std::string& name, const std::string& dir) { copyTree(fixturesDir() + "/" + name, dir); }

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes in place and never changes the file's length: the patched range must end within
// the file. The sum is made in uintmax_t, so an offset near the 32-bit limit cannot wrap past the
// check.
void patchFile(const std::string& path, uint32_t offset, const std::vector<uint8_t>& bytes) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    ASSERT_FALSE(error) << path << ": " << error.message();
    ASSERT_LE(uintmax_t{offset} + bytes.size(), size) << path;
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0) << path;
}

void changeFile(const std::string& path, const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> bytes = readFile(path);
    // readFile returns no bytes for a missing file as well as for an empty one, so both stop here
    // before the callback runs. The callback may resize the vector, since the file is rewritten
    // whole.
    ASSERT_FALSE(bytes.empty()) << path;
    change(bytes);
    writeFile(path, bytes);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) { return fs::exists(path); }

namespace {

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

// Output goes to temporary files rather than pipes, so a child that prints a lot cannot block
// while the parent is still waiting for it to exit. The files are unlinked at once and live on
// only through their descriptors.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::string>& env, const std::string& faketimeSpec) {
    RunResult r;
    char outName[] = "/tmp/ixtest-out-XXXXXX";
    char errName[] = "/tmp/ixtest-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    ::unlink(outName);
    ::unlink(errName);
    std::vector<std::string> argv;
    if (!faketimeSpec.empty()) {
        argv.push_back("faketime");
        argv.push_back("-f");
        argv.push_back(faketimeSpec);
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, which skips the exit handlers and stdio buffers it
        // inherited from the test process.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        // Outputs are compared with their colour sequences: a NO_COLOR of the
        // caller's shell reaches a program only when the test passes it.
        ::unsetenv("NO_COLOR");
        // putenv keeps the pointer it is given, hence the strdup. These settings come after the
        // unsetenv, so a NO_COLOR passed in env survives.
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execvp(cargv[0], cargv.data());
        // Say what is missing (faketime, a program not built) beside the 127.
        const char* why = std::strerror(errno);
        const char* const parts[] = {"cannot run ", cargv[0], ": ", why, "\n"};
        for (const char* part : parts)
            if (::write(2, part, std::strlen(part)) < 0) break;
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    ::lseek(outFd, 0, SEEK_SET);
    ::lseek(errFd, 0, SEEK_SET);
    // The child wrote through the same open file descriptions, which left the offset at the end of
    // its output; without the rewind, drain would read nothing.
    r.out = drain(outFd);
    r.err = drain(errFd);
    ::close(outFd);
    ::close(errFd);
    return r;
}

// Both output streams share one descriptor and so land in outPath in the order written. A relative
// outPath is resolved before the chdir, but a relative program path after it. Unlike in
// runProgram, cwd must not be empty, and execv does not search PATH.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& outPath, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // Outputs are compared with their colour sequences: a NO_COLOR of the
        // caller's shell reaches a program only when the test passes it.
        ::unsetenv("NO_COLOR");
        for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

// Folds both endings into one number: an exit code as it is, or 128 plus the signal, so a child
// killed by SIGKILL (9) gives 137. A pid that was already reaped gives -1.
int waitExitCode(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Keys are relative to dir, so snapshots of two copies in different places can be compared. Empty
// directories leave no entry.
FileTree snapshotTree(const std::string& dir) {
    FileTree files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readFile(e.path().string());
    return files;
}

std::vector<std::string> fakedClockEnvironment(const std::string& clockText) {
    const RunResult r = runProgram("faketime", {"-f", clockText, "/usr/bin/env"}, "");
    if (r.exitCode != 0) return {};
    std::vector<std::string> env{"TZ=UTC"};
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("LD_PRELOAD=", 0) == 0 || line.rfind("FAKETIME=", 0) == 0) env.push_back(line);
    // Three entries means TZ plus one LD_PRELOAD and one FAKETIME line; with either missing the
    // result is empty rather than a half-faked clock.
    return env.size() == 3 ? env : std::vector<std::string>{};
}

// For a blocked process the kernel's text starts with the system call number, which strtol reads
// up to the first space. On x86-64, "230 0x0 ..." gives 230, clock_nanosleep. A sleep for any
// other reason also counts, and a process that is gone reads as empty and gives false.
bool sleepingInLockWait(pid_t pid) {
    const std::string text = readText("/proc/" + std::to_string(pid) + "/syscall");
    if (text.empty() || text.rfind("running", 0) == 0) return false;
    const long call = std::strtol(text.c_str(), nullptr, 10);
#ifdef SYS_nanosleep
    if (call == SYS_nanosleep) return true;
#endif
    return call == SYS_clock_nanosleep;
}

int removeStaleFaketimeObjects(const std::string& dir) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("faketime_shm_", 0) != 0 && name.rfind("sem.faketime_sem_", 0) != 0) continue;
        // The digits after the last underscore are taken as the owner's pid: "faketime_shm_4711"
        // gives "4711".
        const std::string pid = name.substr(name.rfind('_') + 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        // An object goes only when /proc clearly has no such process; an error in the lookup keeps
        // it.
        if (!fs::exists("/proc/" + pid, gone) && !gone && fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

namespace {

// Before any test: the stale objects go, and a missing faketime is named
// once instead of showing only as exit codes 127.
class FaketimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        removeStaleFaketimeObjects("/dev/shm");
        if (std::system("command -v faketime > /dev/null 2>&1") != 0)
            std::fprintf(stderr, "faketime is not installed: the tests that hold the clock fail "
                                 "(make deps installs it)\n");
    }
};

// The initializer runs before main, so the environment is registered before tests start.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const faketimeEnvironment =
    ::testing::AddGlobalTestEnvironment(new FaketimeEnvironment);

}  // namespace

std::string packnetPath() { return PACKNET_PROGRAM; }
std::string packsoloPath() { return PACKSOLO_PROGRAM; }
std::string packPath() { return PACK_PROGRAM; }
std::string toolPath(const std::string& name) { return std::string(TOOLS_DIR) + "/" + name; }

// The lock belongs to the open file description, not the process, so two separate opens within one
// test can conflict. It covers a single byte at 2^62, far beyond the data, and a conflict returns
// false at once instead of waiting. The zeroed struct matters because these locks require l_pid to
// be 0.
bool holdSharing(int fd, bool exclusive) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(uint64_t{1} << 62);
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace ixtest
