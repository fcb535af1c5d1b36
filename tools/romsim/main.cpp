// quarvel-romsim: a simulated ESP8266 ROM bootloader on a pseudo-terminal, for trying the host
// tool, a build pipeline or the tests without a board. See options.cpp for the command line.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "application.h"
#include "chip.h"
#include "faults.h"
#include "flash.h"
#include "flasher_session.h"
#include "options.h"
#include "pacing.h"
#include "protocol.h"
#include "pty_server.h"
#include "ram.h"
#include "request_log.h"
#include "rom_variant.h"
#include "waiting.h"

namespace {

using namespace romsim;

// Writes text to path through a temporary file and a rename, so that a reader never sees it
// half written.
bool write_atomically(const char* path, const char* text) {
  // The temporary file sits beside the target, because rename replaces a file in one step only
  // within one file system. For /tmp/tty and process 1234 it is /tmp/tty.tmp.1234.
  char temporary[PATH_MAX];
  // snprintf returns the length the whole name needs, so a result of the buffer's size or more
  // means the name was cut.
  if (snprintf(temporary, sizeof temporary, "%s.tmp.%ld", path, static_cast<long>(getpid())) >=
      static_cast<int>(sizeof temporary)) {
    return false;
  }
  FILE* file = fopen(temporary, "w");
  if (file == nullptr) return false;
  const bool written = fputs(text, file) >= 0;
  // fclose comes first so that the file is closed even when fputs failed, and because it can
  // report a late write error. The rename happens only once both have succeeded.
  if (fclose(file) != 0 || !written || rename(temporary, path) != 0) {
    unlink(temporary);
    return false;
  }
  return true;
}

// symlink refuses a name that exists, so the link is made under a temporary name and renamed over
// link. A link left from an earlier run is replaced without a moment in which the name is missing.
bool make_symlink(const char* link, const char* target) {
  char temporary[PATH_MAX];
  if (snprintf(temporary, sizeof temporary, "%s.tmp.%ld", link, static_cast<long>(getpid())) >=
      static_cast<int>(sizeof temporary)) {
    return false;
  }
  // A leftover from an earlier process with the same number would make symlink fail.
  unlink(temporary);
  if (symlink(target, temporary) != 0) return false;
  if (rename(temporary, link) != 0) {
    unlink(temporary);
    return false;
  }
  return true;
}

// Removes the link if it still points at this simulator's terminal.
void remove_symlink(const char* link, const char* target) {
  char current[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = readlink(link, current, sizeof current - 1);
  if (n < 0) return;
  current[n] = '\0';
  // Another simulator given the same name may have put its own link there, and that one has to
  // stay.
  if (strcmp(current, target) == 0) unlink(link);
}

// An ESP32-family chip's MAC (7C:DF:A1:00:10:xx, the last byte the chip's place in the list)
// and a revision each of its kind has shipped with.
void set_family_efuses(const rom_variant* variant, chip_config& chip) {
  chip.variant = variant;
  if (variant == nullptr) return;
  struct revision {
    const char* name;
    uint32_t major;
    uint32_t minor;
  };
  // The order matters: the index plus one becomes the last MAC byte, so esp32s3 at index 2 gets
  // 7C:DF:A1:00:10:03. A new entry belongs at the end, or the addresses after it shift. A variant
  // that is not listed keeps the revision and MAC chip already has.
  static constexpr revision REVISIONS[] = {{"esp32", 3, 0},   {"esp32s2", 1, 0}, {"esp32s3", 0, 2},
                                           {"esp32c3", 0, 3}, {"esp32c2", 1, 0}, {"esp32c6", 0, 0},
                                           {"esp32h2", 0, 1}};
  static constexpr uint8_t MAC[5] = {0x7C, 0xDF, 0xA1, 0x00, 0x10};
  for (size_t i = 0; i < sizeof REVISIONS / sizeof REVISIONS[0]; ++i) {
    if (strcmp(REVISIONS[i].name, variant->name) != 0) continue;
    chip.major = REVISIONS[i].major;
    chip.minor = REVISIONS[i].minor;
    memcpy(chip.mac, MAC, sizeof MAC);
    chip.mac[5] = static_cast<uint8_t>(i + 1);
  }
}

// Sets up the parts, serves until server_run returns, then takes them down; the result is the
// process's exit code.
int run(const romsim_options& options) {
  if (!waiting_init()) {
    fprintf(stderr, "quarvel-romsim: cannot install signal handlers: %s\n", strerror(errno));
    return 1;
  }
  if (!request_log_open(options.log_file, options.verbose)) {
    fprintf(stderr, "quarvel-romsim: cannot create %s: %s\n", options.log_file, strerror(errno));
    return 1;
  }
  if (!flash_init(options.flash_size, options.fill, options.seed, options.flash_file)) return 1;
  ram_init();
  faults_init(options.faults);
  chip_config chip;
  chip.ok_value = options.ok_value;
  chip.refusal_value = options.refusal_value;
  chip.chip_word = options.chip_word;
  chip.flash_id = options.flash_id;
  for (int i = 0; i < 4; ++i) chip.efuse[i] = options.efuse[i];
  set_family_efuses(options.chip, chip);
  chip_init(chip);
  flasher_session_config flasher;
  // The maxima apply only together with flash_timings, so asking for them turns both on for
  // programs in RAM. pacing_init below still gets the plain option alone.
  flasher.flash_timings = options.flash_timings || options.flash_timings_max;
  flasher.flash_timings_max = options.flash_timings_max;
  flasher.short_erase = options.flasher_short_erase;
  flasher.flash_id = options.flash_id;
  // Bytes are counted from 1, so 0 can stand for an option not given and becomes the session's -1.
  flasher.damage_to_chip = options.flasher_damage == 0 ? -1 : int64_t{options.flasher_damage};
  flasher.damage_to_host = options.flasher_damage_reply == 0 ? -1 : int64_t{options.flasher_damage_reply};
  // Operation 0 and address 0 are valid choices, so a separate flag tells whether the option was
  // given.
  flasher.corrupt_page = options.flasher_corrupt_set ? int64_t{options.flasher_corrupt_page} : -1;
  flasher.spoil_read = options.flasher_spoil_set ? int64_t{options.flasher_spoil_read} : -1;
  flasher.never_start = options.flasher_never_starts;
  flasher.emulator = options.emulator;
  flasher_session_init(flasher);
  if (!application_init(options.application)) return 1;
  if (!server_open()) return 1;
  // Pacing needs the terminal's descriptor, so server_open has to come before it.
  pacing_init({options.line_rate, server_slave_fd(), options.flash_timings, options.erase_ms_set,
               options.erase_ms_per_sector});

  const char* path = server_slave_path();
  char line[160];
  snprintf(line, sizeof line, "%s\n", path);
  // The path file and the link are made before the path goes to standard output, so a script that
  // waits for that line finds both in place.
  if (options.path_file != nullptr && !write_atomically(options.path_file, line)) {
    fprintf(stderr, "quarvel-romsim: cannot write %s: %s\n", options.path_file, strerror(errno));
    return 1;
  }
  if (options.symlink != nullptr && !make_symlink(options.symlink, path)) {
    fprintf(stderr, "quarvel-romsim: cannot make the link %s: %s\n", options.symlink,
            strerror(errno));
    return 1;
  }
  const std::string emulator = flasher_session_emulator();
  request_log_event("start", {field_text("pty", path), field("flash_size", options.flash_size),
                              field("pid", static_cast<uint64_t>(getpid())), field_text("emulator", emulator.c_str()),
                              field_bool("emulator_present", flasher_session_emulator_present())});
  if (options.log_frames) request_log_frames();
  fputs(line, stdout);
  // Standard output is fully buffered when it is a pipe; without the flush the reader would not
  // see the path while the simulator serves.
  fflush(stdout);

  if (options.boot_text) {
    // The minus one leaves out the string's terminating zero byte.
    server_send(reinterpret_cast<const uint8_t*>(BOOT_TEXT), sizeof BOOT_TEXT - 1);
  }
  if (options.application.running_at_start) application_start(clock_now());
  server_run(options.boot_text);

  server_close();
  if (options.symlink != nullptr) remove_symlink(options.symlink, path);
  // The flash is closed before the log because the stop event records its result. A failed write
  // to the flash file also makes the exit code 1, even if serving went well.
  const bool saved = flash_close();
  request_log_event("stop", {field_bool("flash_saved", saved)});
  request_log_close();
  return saved ? 0 : 1;
}

}  // namespace

// Exit codes are 0 for help or a clean run, 1 when run fails and 2 for a bad command line, whose
// message the parser has already printed.
int main(int argc, char** argv) {
  romsim_options options;
  switch (options_parse(argc, argv, options)) {
    case parse_result::help:
      fputs(options_usage(), stdout);
      return 0;
    case parse_result::error:
      return 2;
    case parse_result::run:
      break;
  }
  return run(options);
}
