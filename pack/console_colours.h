// The colour sequences of the pack run's console output, or none at all
// when NO_COLOR asks for plain text (a log written by cron, say).
#pragma once

namespace ixcore {

struct ConsoleColours {
    const char* white;
    const char* yellow;
    const char* red;
    const char* reset;
};

// The board's own sequences, unless noColor (the value of NO_COLOR, nullptr
// when unset) is a non-empty text: then every sequence is empty.
ConsoleColours consoleColours(const char* noColor);

}  // namespace ixcore
