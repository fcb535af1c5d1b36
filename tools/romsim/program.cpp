/*
 * Hands the program that RAM downloads left in the simulator's memory to the emulated chip.
 * program_start has program_segments turn the recorded segments into pointers into that memory,
 * then starts a flasher session with them. If either step fails, the reason goes to the request
 * log and standard error, and nothing runs.
 */
#include "program.h"

#include <cstdio>

#include "flasher_session.h"
#include "protocol.h"
#include "ram.h"
#include "request_log.h"

namespace romsim {
namespace {

// Matches the number of segments ram.cpp records; a smaller value would refuse programs that were
// recorded in full.
constexpr size_t MAX_PROGRAM_SEGMENTS = 32;

}  // namespace

size_t program_segments(flashemu_segment* out, size_t room, const char** why) {
  *why = nullptr;
  // Empty segments count towards room here although they are skipped below, so count can never run
  // past out.
  if (!ram_segments_complete() || ram_segment_count() > room) {
    *why = "more RAM downloads than the simulator records";
    return 0;
  }
  size_t count = 0;
  for (size_t i = 0; i < ram_segment_count(); ++i) {
    const ram_segment s = ram_segment_at(i);
    if (s.size == 0) continue;  // begun, nothing written (a chip erase's RAM_DOWNLOAD_BEGIN)
    const uint8_t* bytes = ram_bytes(s.address, s.size);
    if (bytes == nullptr) {
      *why = "a segment lies outside the chip's RAM";
      return 0;
    }
    out[count++] = {s.address, bytes, s.size};
  }
  return count;
}

void program_start(uint32_t entry, uint32_t rate) {
  // The ROM's own erase routine: the chip model has done its work already.
  if (entry == CHIP_ERASE_ENTRY) return;
  flashemu_segment segments[MAX_PROGRAM_SEGMENTS];
  const char* why = nullptr;
  const size_t count = program_segments(segments, MAX_PROGRAM_SEGMENTS, &why);
  // Failure is told by why, not by count: downloads that wrote nothing give 0 segments without a
  // reason and still go to the session.
  if (why == nullptr && flasher_session_start(entry, rate, segments, count)) return;
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i) size += segments[i].size;
  const char* reason = why != nullptr ? why : "the emulated chip did not start (see the log)";
  request_log_event("program_not_run", {field("entry", entry), field("segments", count), field("size", size),
                                        field_text("reason", reason)});
  fprintf(stderr,
          "quarvel-romsim: the program loaded into RAM (%u segments, %llu bytes, entry 0x%08X) is not run: %s\n",
          static_cast<unsigned>(count), static_cast<unsigned long long>(size), static_cast<unsigned>(entry), reason);
}

}  // namespace romsim
