// What the program says differently on the system it is built for, for the tables that run
// either build: the Linux program, or the Windows one under wine (tests/wine builds the same
// test sources with QUARVEL_WINDOWS_PROGRAM defined).
//
//   {"directory_as_object", {"-eo", "fx"}, 2,
//    on_system(golden("directory_as_object.txt"), "error: can't open ELF file fx\nerror: fx: Permission denied\n")},
#pragma once

#include <string>

#include "tests/support/program_table.h"

#ifdef QUARVEL_WINDOWS_PROGRAM
constexpr bool WINDOWS_PROGRAM = true;
#else
constexpr bool WINDOWS_PROGRAM = false;
#endif

// The port that -cp names when none is given.
inline const std::string DEFAULT_PORT = WINDOWS_PROGRAM ? "COM1" : "/dev/ttyUSB0";
// The system's reason when a path leads nowhere: strerror's words, or FormatMessage's as wine
// gives them.
inline const std::string NO_SUCH_PATH = WINDOWS_PROGRAM ? "Path not found" : "No such file or directory";

// What the Linux program gives, or the Windows one.
inline expected on_system(expected on_linux, expected on_windows) { return WINDOWS_PROGRAM ? on_windows : on_linux; }
