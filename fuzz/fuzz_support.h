// What every fuzz target of the project does the same way: stop with a message when a check on
// a result fails, and keep the program's log out of the fuzzer's output unless asked for.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "log/log.h"

// A check on the code under test failed: the fuzzer keeps the input that did it.
[[noreturn]] inline void fuzz_fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// The log at its most verbose, so that every message is formatted, into /dev/null unless
// QUARVEL_FUZZ_LOG is set.
inline void fuzz_log_everything(const char* target) {
  if (!std::getenv("QUARVEL_FUZZ_LOG")) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) fuzz_fail(target, "can't send the log to /dev/null");
    close(devnull);
  }
  log_set_verbosity(LEVEL_TRACE);
}
