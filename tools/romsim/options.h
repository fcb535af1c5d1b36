// The simulator's command line.
#pragma once

#include <cstdint>

#include "application.h"
#include "faults.h"

namespace romsim {

enum class flash_fill { erased, pattern };

struct rom_variant;

struct romsim_options {
  const rom_variant* chip = nullptr;  // --chip: nullptr is the ESP8266
  const char* path_file = nullptr;  // --path-file / --pty-link: the slave's path is written here
  const char* symlink = nullptr;    // --symlink: a symbolic link to the slave
  const char* log_file = nullptr;   // --log: the request log
  bool log_frames = false;          // --log-frames: every frame in the log, and the clock's origin
  uint32_t flash_size = 4 * 1024 * 1024;
  uint32_t flash_id = 0;  // --flash-id: the JEDEC ID the flash answers; 0: from the size
  const char* flash_file = nullptr;
  flash_fill fill = flash_fill::erased;
  uint32_t seed = 1;
  uint32_t ok_value = 1;       // value field of successful answers (SYNC answers 0x20120707)
  uint32_t refusal_value = 0;  // value field of refusals
  uint32_t chip_word = 0xFFF0C101;                           // --chip-word
  uint32_t efuse[4] = {0xEF000000, 0x0000ABCD, 0, 0};        // --efuse W0,W1,W2,W3
  bool erase_ms_set = false;
  uint32_t erase_ms_per_sector = 0;
  bool flash_timings = false;
  bool flash_timings_max = false;  // programs in RAM: the flash's datasheet maxima
  bool line_rate = false;
  bool boot_text = false;
  bool verbose = false;
  fault_config faults;
  // The flasher on the emulated CPU (see flasher_session.h).
  uint32_t flasher_damage = 0;        // the N-th byte from the host in a session is damaged
  uint32_t flasher_damage_reply = 0;  // the N-th byte from the flasher
  bool flasher_corrupt_set = false;
  uint32_t flasher_corrupt_page = 0;
  bool flasher_spoil_set = false;
  uint32_t flasher_spoil_read = 0;
  bool flasher_never_starts = false;
  bool flasher_short_erase = false;  // every erase leaves the last byte of its sector or block
  const char* emulator = nullptr;
  application_config application;
};

enum class parse_result { run, help, error };

// Reads argv into options; on an error prints a message to standard error.
parse_result options_parse(int argc, char** argv, romsim_options& options);

// The usage text.
const char* options_usage();

}  // namespace romsim
