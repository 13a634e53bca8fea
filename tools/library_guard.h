// SPDX-License-Identifier: MIT
// The tools' shield against the library's fatal stops: a stop while one set
// is checked or repaired ends the work on that set, not the program.
#pragma once

#include <functional>
#include <string>

#include "isam/isam.h"

namespace ixcore {

// Runs work with fatal stops turned into a result: 0 when it ran through,
// else the stop's number. After a stop every handle of the library is closed
// without writing (a fatal stop writes nothing more to the files), its
// tables are released, and the working directory is the one work began in;
// a line naming the stop, what was being done and its meaning goes to
// standard error.
int runCatchingFatalStops(Isam& ix, const std::string& doing, const std::function<void()>& work);

// "ixcore fatal error #N (meaning)".
std::string fatalStopText(int number);

}  // namespace ixcore
