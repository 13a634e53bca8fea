// SPDX-License-Identifier: MIT
// fuzz_seed: packs a board's data directory into one fuzz input, or unpacks
// an input (a corpus entry, a crash) back into the files it carries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

// Reads to end of file in 64 KB chunks. Only a final read of 0 counts as success, so an error
// midway returns false with the bytes read so far left in out. An empty file succeeds with an
// empty out.
bool load(const std::string& path, std::vector<uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t buffer[65536];
    ssize_t n;
    out.clear();
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    ::close(fd);
    return n == 0;
}

// Succeeds only if one write takes all the bytes and the close succeeds too; a failure can leave a
// truncated file behind.
bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

int usage() {
    std::fputs(
        "usage: fuzz_seed pack OUT DATADIR [--drop FILE]... [--params HEX]\n"
        "       fuzz_seed unpack IN DIR\n"
        "pack: the board files of DATADIR (MEMBER.DAT/.IDX, USERS.DAT/.IDX, FORUM.DAT; absent ones\n"
        "stay absent, --drop leaves one out) and the params bytes become the input OUT.\n"
        "unpack: the files an input carries are written into DIR (made when missing), the params\n"
        "as PARAMS.bin.\n",
        stderr);
    return 2;
}

int pack(int argc, char** argv) {
    if (argc < 4) return usage();
    ixfuzz::Board board;
    const std::string dir = argv[3];
    std::vector<std::string> dropped;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given as the last argument, without its value, falls through to the usage
        // text.
        if (a == "--drop" && i + 1 < argc) {
            dropped.push_back(argv[++i]);
        } else if (a == "--params" && i + 1 < argc) {
            const std::string hex = argv[++i];
            std::vector<uint8_t>& p = board.bytes[ixfuzz::partParams];
            // Two digits make one byte and an odd last digit is ignored: "1E01" gives 0x1E and
            // 0x01, which fuzz_pack reads as 30 days and delete everything visited. A repeated
            // --params appends.
            for (size_t k = 0; k + 1 < hex.size(); k += 2) p.push_back(static_cast<uint8_t>(std::stoul(hex.substr(k, 2), nullptr, 16)));
            board.present[ixfuzz::partParams] = true;
        } else {
            return usage();
        }
    }
    for (int p = 0; p < ixfuzz::partCount; ++p) {
        const char* name = ixfuzz::partFileName(static_cast<ixfuzz::Part>(p));
        // The params part has no file; its bytes come from --params alone.
        if (name == nullptr) continue;
        bool drop = false;
        for (const std::string& d : dropped) drop = drop || d == name;
        // A file that cannot be read in full counts as absent: joinInput skips the part because
        // present stays false, even if some bytes were loaded.
        if (!drop && load(dir + "/" + name, board.bytes[p])) board.present[p] = true;
    }
    if (!save(argv[2], ixfuzz::joinInput(board))) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}

int unpack(int argc, char** argv) {
    if (argc != 4) return usage();
    std::vector<uint8_t> input;
    if (!load(argv[2], input)) {
        std::perror(argv[2]);
        return 1;
    }
    // The result of mkdir is not looked at, so an existing directory is accepted; if the directory
    // could not be made, the first save reports it.
    const std::string dir = argv[3];
    ::mkdir(dir.c_str(), 0755);
    const ixfuzz::Board board = ixfuzz::splitInput(input.data(), input.size());
    for (int p = 0; p < ixfuzz::partCount; ++p) {
        // Absent parts are skipped, not removed: unlike writeBoard, files already in DIR stay
        // there.
        if (!board.present[p]) continue;
        const char* name = ixfuzz::partFileName(static_cast<ixfuzz::Part>(p));
        const std::string path = dir + "/" + (name != nullptr ? name : "PARAMS.bin");
        if (!save(path, board.bytes[p])) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "pack") == 0) return pack(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "unpack") == 0) return unpack(argc, argv);
    return usage();
}
