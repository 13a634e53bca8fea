// The progress line: counts, rate and elapsed time, redrawn in place with a
// carriage return and blanked with spaces (no terminal sequences needed).
#include "pack/progress.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "platform/process.h"

namespace ixcore {

namespace {

constexpr int64_t redrawIntervalNs = 250'000'000;

// The monotonic clock is not moved by setting the system time, so the differences taken from it
// never run backwards.
int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The line, padded with spaces over what a longer earlier line left.
void draw(ProgressMeter& meter, const char* text, unsigned length) {
    char line[256];
    // A 57-character line after one of 60 gets 3 blanks. The comparison comes first because the
    // unsigned subtraction would wrap when the new line is longer.
    const unsigned pad = meter.drawnLength > length ? meter.drawnLength - length : 0;
    const int n = std::snprintf(line, sizeof line, "\r%s%*s", text, static_cast<int>(pad), "");
    if (n <= 0) return;
    // snprintf returns the length it wanted, which can exceed the buffer, so the count is capped
    // at the 255 characters it can hold.
    dosConsoleWrite(DosStream::error, line, std::min(static_cast<size_t>(n), sizeof line - 1));
    meter.drawnLength = length;
}

}  // namespace

bool progressWanted() { return isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) == 0; }

ProgressMeter progressStart(bool enabled, const char* program, const char* deletedWord) {
    ProgressMeter meter;
    meter.enabled = enabled;
    meter.program = program;
    meter.deletedWord = deletedWord;
    meter.startNs = monotonicNs();
    // Backdated by one interval so that the first progressUpdate passes its time check.
    meter.lastDrawNs = meter.startNs - redrawIntervalNs;
    return meter;
}

void progressUpdate(ProgressMeter& meter, uint64_t visited, uint64_t deleted) {
    if (!meter.enabled) return;
    const int64_t now = monotonicNs();
    if (now - meter.lastDrawNs < redrawIntervalNs) return;
    meter.lastDrawNs = now;
    const double seconds = static_cast<double>(now - meter.startNs) / 1e9;
    // The average since the start, not since the last redraw; zero elapsed time gives 0 instead of
    // a division by zero.
    const unsigned long long rate = seconds > 0 ? static_cast<unsigned long long>(visited / seconds) : 0;
    const unsigned long elapsed = static_cast<unsigned long>(seconds);
    char text[200];
    // Minutes are not carried into hours: 3725 seconds shows as 62:05.
    const int n = std::snprintf(text, sizeof text, "%s: %llu visited, %llu %s, %llu/s, %lu:%02lu elapsed",
                                meter.program, static_cast<unsigned long long>(visited),
                                static_cast<unsigned long long>(deleted), meter.deletedWord, rate, elapsed / 60,
                                elapsed % 60);
    if (n > 0) draw(meter, text, std::min(static_cast<unsigned>(n), static_cast<unsigned>(sizeof text - 1)));
}

void progressErase(ProgressMeter& meter) {
    if (!meter.enabled || meter.drawnLength == 0) return;
    draw(meter, "", 0);
    // The blanks leave the cursor at their end, so it goes back to the first column.
    dosConsoleWrite(DosStream::error, "\r", 1);
}

}  // namespace ixcore
