// SPDX-License-Identifier: MIT
// The harness's volume read from the environment, and copies onto it that
// have reached the server.
#include "support/shared_volume.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ixtest {

// Finds the multi-machine volume and prepares files on it for tests that run against several
// mounts. The environment is parsed once, on the first call to sharedVolume, and later calls
// return the same object. The two writing helpers return nothing and report trouble as test
// failures, so a caller has to check for those before it relies on the files.
const SharedVolume& sharedVolume() {
    static const SharedVolume volume = [] {
        SharedVolume v;
        const char* mounts = std::getenv("IXCORE_MULTINODE_MOUNTS");
        const char* server = std::getenv("IXCORE_MULTINODE_SERVER");
        if (mounts == nullptr || server == nullptr) return v;
        std::string rest = mounts;
        // Empty parts are dropped: "/a::/b" first gives "/a" and leaves ":/b", then the colon at
        // position 0 adds nothing, and "/b", with no colon left, is taken whole and ends the loop.
        for (size_t at; !rest.empty(); rest = at == std::string::npos ? "" : rest.substr(at + 1)) {
            at = rest.find(':');
            if (at != 0) v.mounts.push_back(rest.substr(0, at));
        }
        v.server = server;
        return v;
    }();
    return volume;
}

void publishTree(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const std::string target = to + "/" + fs::relative(e.path(), from).string();
        if (e.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        const std::vector<uint8_t> bytes = readFile(e.path().string());
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            ADD_FAILURE() << "cannot write " << target;
            continue;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A short write or a failed sync is recorded without stopping the copy, so one run names
        // each file that did not get through.
        if (done != bytes.size() || ::fsync(fd) != 0) ADD_FAILURE() << "cannot write " << target;
        ::close(fd);
    }
}

void makeBoardWithLockFile(const std::vector<std::string>& mkboard, const std::string& dir, const std::string& log) {
    std::vector<std::string> args = mkboard;
    args.push_back(dir);
    // A fatal assertion returns from here, so boardload never runs on a board that mkboard failed
    // to make.
    ASSERT_EQ(runProgram(toolPath("mkboard"), args, "").exitCode, 0);
    ASSERT_EQ(runProgram(toolPath("boardload"), {"--ops", "0", "--log", log, dir}, "").exitCode, 0);
}

}  // namespace ixtest
