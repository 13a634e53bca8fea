// SPDX-License-Identifier: MIT
// Entry point of packnet and packsolo; which one is decided by the library linked.
#include "pack/pack_run.h"

int main(int argc, char** argv) {
    // The run's library handle and its own state, for the whole process: a
    // stop exits from within the run, and the library keeps addresses of
    // the record buffers in the state.
    static ixcore::Isam ix;
    static ixcore::RunState state;
    return ixcore::packRun(ix, state, argc, argv);
}
