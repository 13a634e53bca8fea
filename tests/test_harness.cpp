// SPDX-License-Identifier: MIT
// The test harness's own start-up step: stale faketime objects are removed,
// those of running processes kept.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

// Two forked children supply one process id that has ended and one still alive; objects named
// after both go into a temporary directory, and the sweep is judged by its count and by what
// remains.
TEST(Harness, StaleFaketimeObjectsOfEndedProcessesGoOthersStay) {
    ixtest::TempDir shm;
    const pid_t ended = ::fork();
    // _exit skips the exit handlers and stdio buffers inherited from the test program.
    if (ended == 0) ::_exit(0);
    // Until it is reaped, an ended child remains a zombie and its id still exists.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string e = std::to_string(ended), r = std::to_string(running);
    for (const std::string& name : {"faketime_shm_" + e, "sem.faketime_sem_" + e, "faketime_shm_" + r,
                                    "sem.faketime_sem_" + r, "faketime_shm_x" + e, "other_" + e})
        ixtest::writeFile(shm / name, {1});
    // Must run before the kill below, while the second id still belongs to a live process.
    const int removed = ixtest::removeStaleFaketimeObjects(shm.path);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(ixtest::fileExists(shm / ("faketime_shm_" + e)));
    EXPECT_FALSE(ixtest::fileExists(shm / ("sem.faketime_sem_" + e)));
    EXPECT_TRUE(ixtest::fileExists(shm / ("faketime_shm_" + r)));
    EXPECT_TRUE(ixtest::fileExists(shm / ("sem.faketime_sem_" + r)));
    // An x before the digits means the suffix is no plain process id.
    EXPECT_TRUE(ixtest::fileExists(shm / ("faketime_shm_x" + e)));
    EXPECT_TRUE(ixtest::fileExists(shm / ("other_" + e)));
}

}  // namespace
