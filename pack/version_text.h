// SPDX-License-Identifier: MIT
// What --version prints, for the pack programs and every tool alike: the
// first line names the program and the package version (scripts compare
// it), the lines after it the copyright and the licence.
#pragma once

#include <string>

#ifndef IXCORE_VERSION
#error "IXCORE_VERSION must be defined to the package version"
#endif

namespace ixcore {

inline std::string versionText(const char* program) {
    return std::string(program) + " (ixcore) " IXCORE_VERSION "\n"
           "Copyright (c) 2026 The ixcore developers.\n"
           "License MIT: <https://opensource.org/licenses/MIT>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace ixcore
