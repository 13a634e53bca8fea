// The one-line progress report of a long pack run on standard error, for a
// sysop who watches a terminal while the listing goes to a file.
#pragma once

#include <cstdint>

namespace ixcore {

struct ProgressMeter {
    bool enabled = false;
    const char* program = "";
    const char* deletedWord = "deleted";
    int64_t startNs = 0;
    int64_t lastDrawNs = 0;
    unsigned drawnLength = 0;  // characters of the line now on the terminal
};

// True when standard error is a terminal and standard output is not: only
// then is there somebody to tell who does not see the listing.
bool progressWanted();

// A meter that draws only when enabled; deletedWord names the second count.
ProgressMeter progressStart(bool enabled, const char* program, const char* deletedWord);

// Redraws the line with the counts, at most four times a second (the first
// call draws at once).
void progressUpdate(ProgressMeter& meter, uint64_t visited, uint64_t deleted);

// Blanks the line, so that what follows on the terminal starts clean.
void progressErase(ProgressMeter& meter);

}  // namespace ixcore
