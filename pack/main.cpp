// SPDX-License-Identifier: MIT
// Entry point of packnet and packsolo; which one is decided by the library linked.
#include "pack/pack_run.h"

int main(int argc, char** argv) { return ixcore::packRun(argc, argv); }
