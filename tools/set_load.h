// SPDX-License-Identifier: MIT
// Building a new file set from a dump (see set_dump.h): the records at the
// slots they had, every key added by the library, the slots between them
// deleted. Existing files are never written over.
#pragma once

#include <cstdio>
#include <string>

#include "isam/isam.h"

namespace ixcore {

// 0 loaded, 1 the load failed (the files it made are removed again), 2 it
// cannot run (files already there, a dump that is not one); why says what.
int loadSet(Isam& ix, const std::string& setPath, FILE* in, std::string& why);

}  // namespace ixcore
