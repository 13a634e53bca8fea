// SPDX-License-Identifier: MIT
// The volume the multi-machine harness (tests/multinode/gluster.sh) mounts
// several times for a test run: its mount points, one per "machine", and the
// server's own copy of its files.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ixtest {

struct SharedVolume {
    std::vector<std::string> mounts;   // IXCORE_MULTINODE_MOUNTS, ':'-separated
    std::string server;                // IXCORE_MULTINODE_SERVER: the brick directory
    bool present() const { return mounts.size() >= 2 && !server.empty(); }
};

// Read once from the environment; empty outside the harness.
const SharedVolume& sharedVolume();

// Copies a directory tree onto the volume through a mount, every file synced
// before it is closed, so that the server holds all of it when this returns.
void publishTree(const std::string& from, const std::string& to);

// A board made by mkboard with these options in dir, its lock file then made
// by boardload, so that processes started together find it there.
void makeBoardWithLockFile(const std::vector<std::string>& mkboard, const std::string& dir, const std::string& log);

// Polls done every `poll` until it holds (true) or `most` has passed (false).
template <typename Done>
bool waitUntil(Done done, std::chrono::seconds most, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace ixtest
