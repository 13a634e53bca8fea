// The console's colour sequences, chosen once per run from NO_COLOR.
#include "pack/console_colours.h"

namespace ixcore {

ConsoleColours consoleColours(const char* noColor) {
    if (noColor != nullptr && noColor[0] != '\0') return {"", "", "", ""};
    return {"\033[1;37m", "\033[1;33m", "\033[1;31m", "\033[0m"};
}

}  // namespace ixcore
