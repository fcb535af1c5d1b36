// The progress of a write or a read, one form for every protocol: a dot per KiB of file data (a
// block of the ROM's write), the percentage after every 80, and the last line filled so that its
// bracket stands in the same column. Shown at -q too.
#pragma once

#include <cstdint>
#include <cstdio>

#include "log/log.h"

struct progress_dots {
  static constexpr uint32_t LINE_DOTS = 80;
  uint32_t total_dots = 0;
  uint32_t dots = 0;

  void advance(uint32_t done, uint32_t size) {
    const uint32_t due = done == size ? total_dots : done / 1024;
    for (; dots < due; ++dots) {
      log_print(LEVEL_ALWAYS, ".");
      if ((dots + 1) % LINE_DOTS == 0) {
        log_print(LEVEL_ALWAYS, " [ %2d%% ]\n", static_cast<int>(uint64_t{dots + 1} * 100 / total_dots));
      }
    }
    std::fflush(stdout);
  }
  void finish() const {
    if (dots % LINE_DOTS == 0) return;
    for (uint32_t i = dots % LINE_DOTS + 1; i < LINE_DOTS; ++i) log_print(LEVEL_ALWAYS, " ");
    log_print(LEVEL_ALWAYS, "  [ 100%% ]\n");
  }
};
