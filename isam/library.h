// SPDX-License-Identifier: MIT
// What a program above the library names of the folders below it: the
// build it is (multiUser), the error numbers, the little-endian field
// helpers, the file header's fields and mode bits, the file table's name
// size, a refused header in words, and the lock modes. A program includes
// this and the isam/ headers of the calls it makes, never a lower folder.
#pragma once

#include "files/build.h"
#include "files/bytes.h"
#include "files/errors.h"
#include "files/file_control.h"
#include "files/file_header.h"
#include "files/file_io.h"
#include "files/types.h"
#include "locks/lock_mode.h"
