// SPDX-License-Identifier: MIT
// Runs one program as a child and records what it cost: wall time from fork
// to reaping, and the child's peak resident memory, as `name=value` lines.
//
//   bench_run RESULT_FILE PROGRAM [ARGS...]
//
// The child inherits stdin, stdout, stderr and the environment; bench_run
// exits with the child's exit code (128 + signal when it was killed).
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_run RESULT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_run: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror("bench_run: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("bench_run: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double wallMs = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
                          static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr) {
        std::perror("bench_run: result file");
        return 2;
    }
    // ru_maxrss is in kilobytes on Linux.
    std::fprintf(f, "wall_ms=%.3f\nmaxrss_kb=%ld\nuser_ms=%.3f\nsys_ms=%.3f\nexit=%d\n", wallMs, usage.ru_maxrss,
                 static_cast<double>(usage.ru_utime.tv_sec) * 1e3 + static_cast<double>(usage.ru_utime.tv_usec) / 1e3,
                 static_cast<double>(usage.ru_stime.tv_sec) * 1e3 + static_cast<double>(usage.ru_stime.tv_usec) / 1e3,
                 code);
    std::fclose(f);
    return code;
}
