// SPDX-License-Identifier: MIT
// Paths, whole-file reads and the board sets' names shared by the checker,
// the repair tool and the set tools.
#include "tools/tool_files.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/board.h"
#include "pack/board_files.h"
#include "platform/dos.h"
#include "platform/process.h"

namespace ixcore {

// Answers the tools' questions about host paths, reads files whole, and finds a board's data
// directory from its configuration file. findBoardDirectory ties the parts together:
// boardFileProblem checks the file, loadFile reads it, boardConfigRefusal judges the bytes, and
// joinPath places the result under the board's directory. joinPath, baseName, dirName and upper
// work on strings alone and touch no file. boardSetDefinition returns a pointer into the BoardSets
// it is given, so that object must outlive the result.
bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool loadFile(const std::string& path, std::vector<uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Checking the open descriptor, not the path, means the type and size belong to the very file
    // being read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    // read may deliver less than was asked for, so the loop continues from done until the size
    // taken above is reached.
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank during the read fails here; an empty one succeeds with an empty vector.
    return done == out.size();
}

std::string boardFileProblem(const std::string& path, const std::string& label) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) return "";
        return label + " is " + dosFileKindWords(dosPathKind(path.c_str())) + ", not a regular file";
    }
    // stat follows links and so fails on a dangling one; lstat looks at the link itself and tells
    // that case from a missing file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return label + " is a link to nothing";
    return label + " is missing";
}

bool pathTaken(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool findBoardDirectory(const std::string& dir, BoardDirectory& out, std::string& why) {
    const std::string configPath = joinPath(dir, "VELMOR.CNF");
    why = boardFileProblem(configPath, configPath);
    std::vector<uint8_t> config;
    if (!why.empty()) return false;
    if (!loadFile(configPath, config)) {
        why = "cannot read " + configPath + " (" + dosErrorText(errno) + ")";
        return false;
    }
    std::string dataDir;
    // Only the first boardConfigLength bytes are judged; a shorter file is passed with its real
    // length.
    const size_t length = std::min<size_t>(config.size(), boardConfigLength);
    why = boardConfigRefusal(config.data(), length, packsoloDirectoryLimit, dataDir);
    if (!why.empty()) {
        why.pop_back();   // the programs' line, without its newline
        out.refused = true;
        return false;
    }
    std::string same;
    // The same bytes are judged again under packnet's limit. A refusal here is only recorded and
    // does not fail the search; the directory used is the one from the first call.
    out.packnetRefusal = boardConfigRefusal(config.data(), length, packnetDirectoryLimit, same);
    if (!out.packnetRefusal.empty()) out.packnetRefusal.pop_back();
    std::vector<char> host(dataDir.size() + 1);
    dosPathToHost(dataDir.c_str(), host.data(), static_cast<unsigned>(host.size()));
    out.label = host.data();
    out.hostPath = joinPath(dir, out.label);
    return true;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    // This test also ensures dir is not empty when back() is called below.
    if (dir.empty() || dir == ".") return name;
    if (!name.empty() && name[0] == '/') return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A path ending in a slash gives an empty name: "a/b/" has nothing after its last slash.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result is never empty.
std::string dirName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string upper(std::string s) {
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 0x20);
    return s;
}

const FileSetDef* boardSetDefinition(const BoardSets& sets, const std::string& base) {
    const std::string name = upper(baseName(base));
    if (name == "USERS") return &sets.usersSet;
    if (name == "MEMBER") return &sets.memberSet;
    if (name == "DUMMYLOK") return &sets.dummylokSet;
    return nullptr;
}

}  // namespace ixcore
