// SPDX-License-Identifier: MIT
// Tests of the error globals and setters, the fatal stop's output and exit,
// and the zero-filled block allocator.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/errors.h"

using namespace ixcore;

namespace {

struct ChildResult {
    int exitCode = -1;
    std::string out;
};

// Runs fatalStop(number) in a child whose standard output is a pipe (so it
// is fully buffered: the text must be flushed by the exit itself).
ChildResult fatalStopInChild(int number) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        fatalStop(number);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

}  // namespace

TEST(Errors, FatalStopPrintsMessageAndBellsAndExitsWithOne) {
    for (const int number : {226, 206, 7}) {
        const ChildResult r = fatalStopInChild(number);
        const std::string expected = "\nixcore fatal error #" + std::to_string(number) + ".\n" + std::string(14, '\a');
        EXPECT_EQ(r.out, expected) << number;
        EXPECT_EQ(r.exitCode, 1) << number;
    }
}

TEST(Errors, ZeroAllocLimits) {
    struct Case {
        uint16_t count, size;
        bool given;
        uint32_t bytes;  // bytes to check zero-filled
    };
    const Case cases[] = {
        {0, 40, true, 1},        // a 0 argument makes both 1
        {40, 0, true, 1},
        {511, 128, true, 65408},
        {65535, 1, true, 65535},
        {512, 128, false, 0},    // exactly 65536
        {256, 256, false, 0},
        {65535, 65535, false, 0},
    };
    for (const Case& c : cases) {
        auto* block = static_cast<uint8_t*>(zeroAlloc(c.count, c.size));
        EXPECT_EQ(block != nullptr, c.given) << c.count << " x " << c.size;
        if (block == nullptr) continue;
        bool zero = true;
        for (uint32_t i = 0; i < c.bytes; ++i) zero = zero && block[i] == 0;
        EXPECT_TRUE(zero) << c.count << " x " << c.size;
        releaseBlock(block);
    }
    releaseBlock(nullptr);  // an empty pointer is accepted and ignored
}

TEST(Errors, ReverseBytesSwapsUntilThePositionsMeet) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{1, 2}, {2, 1}},
        {{1, 2, 3}, {3, 2, 1}},
        {{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}},
    };
    for (Case c : cases) {
        reverseBytes(c.in.data(), c.in.size());
        EXPECT_EQ(c.in, c.out);
    }
}
