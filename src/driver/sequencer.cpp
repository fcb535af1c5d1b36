#include "driver/sequencer.h"

#include <cstdint>
#include <cstring>

#include "bootloader/session.h"
#include "common/numbers.h"
#include "elf/elf.h"
#include "image/image.h"
#include "log/log.h"
#include "monitor/monitor.h"

namespace {

// Every caller finishes images on 16-byte boundaries.
constexpr uint32_t IMAGE_ALIGNMENT = 16;

// The text that a bare "-d" is replaced by: it has no room of its own for a third character.
char rewritten_d[] = "-es";

// A value that would be read as a size close to 4 GiB is refused: filling a file to it would
// write gigabytes of 0xAA. So is anything but a whole decimal number (4k, 0x1000).
bool pad_image(const char* text) {
  if (!is_whole_number(text, 10) || parse_number(text, 10) < 0) {
    log_line(LEVEL_ERROR, "invalid padding size: %s", text);
    return false;
  }
  return binimage_write_padto(IMAGE_ALIGNMENT, static_cast<uint32_t>(parse_decimal32(text)));
}

// -br: 4k or 0x1000 would be read as 4 or 0 and place every later section on the wrong boundary.
bool set_section_multiple(const char* text) {
  if (!is_whole_number(text, 10)) {
    log_line(LEVEL_ERROR, "invalid section size multiple: %s", text);
    return false;
  }
  binimage_set_section_multiple(parse_decimal32(text));
  return true;
}

// The link settings (-ca, -cb, -cp, -cd, -cw, -ct) as bits: what each sets, and what each command
// uses. A setting that no later command uses had no effect, which the end of the run says.
enum setting : unsigned {
  ADDRESS = 1,       // -ca
  RATE = 2,          // -cb
  PORT = 4,          // -cp
  BOARD = 8,         // -cd
  EVERY_SECTOR = 16, // -cw
  CHIP = 32,         // -ct
};
constexpr unsigned LINE = RATE | PORT | BOARD;
// The commands that connect to the chip also check -ct's chip.
constexpr unsigned CONNECTION = LINE | CHIP;

// One option of a group: its third character, how many values follow it, and the operation,
// which gets the values and returns whether it succeeded.
struct option_entry {
  char letter;
  int values;
  bool (*run)(char** values);
  // One more value may follow: taken when there is one and it does not begin with '-' (the
  // run then finds it in values[values], otherwise nullptr there).
  bool optional_value = false;
  unsigned sets = 0;  // the setting it is (one bit), or 0
  unsigned uses = 0;  // the settings the command uses
  // Its first value is read as hexadecimal: the unit of the value ("bytes") for the warning
  // about a value that looks decimal, "" for an address; nullptr for the other options.
  const char* hex_unit = nullptr;
};

// The bootloader's work ends as the end of the run would end it (the application started when
// something was written), and the monitor takes the port over.
bool run_monitor(const char* rate, const char* elf_path) {
  return monitor_command(rate, elf_path, session_hand_over());
}

constexpr option_entry IMAGE_OPTIONS[] = {
    {'o', 1, [](char** v) { return binimage_open(v[0], elf_entry_address()); }},
    {'t', 1, [](char** v) { return binimage_set_chip(v[0]); }},
    {'m', 1, [](char** v) { return binimage_set_flash_mode(v[0]); }},
    {'z', 1, [](char** v) { return binimage_set_flash_size(v[0]); }},
    {'f', 1, [](char** v) { return binimage_set_flash_freq(v[0]); }},
    {'s', 1, [](char** v) { return binimage_add_elf_section(v[0]); }},
    {'p', 1, [](char** v) { return pad_image(v[0]); }},
    {'r', 1, [](char** v) { return set_section_multiple(v[0]); }},
    {'c', 0, [](char**) { return binimage_close(IMAGE_ALIGNMENT); }},
};

constexpr option_entry COMM_OPTIONS[] = {
    {'p', 1, [](char** v) { return session_set_port(v[0]); }, false, PORT},
    {'b', 1, [](char** v) { return session_set_baudrate(v[0]); }, false, RATE},
    {'a', 1, [](char** v) { return session_set_address(v[0]); }, false, ADDRESS, 0, ""},
    {'d', 1, [](char** v) { return session_set_board(v[0]); }, false, BOARD},
    {'t', 1, [](char** v) { return session_expect_chip(v[0]); }, false, CHIP},
    {'s', 1, [](char** v) { return session_use_flasher(v[0]); }},
    {'w', 0, [](char**) { return session_write_every_sector(); }, false, EVERY_SECTOR},
    {'f', 1, [](char** v) { return session_write_file(v[0]); }, false, 0, CONNECTION | ADDRESS | EVERY_SECTOR},
    {'z', 1, [](char** v) { return session_erase_region(v[0]); }, false, 0, CONNECTION | ADDRESS, "bytes"},
    {'e', 0, [](char**) { return session_erase_chip(); }, false, 0, CONNECTION},
    {'r', 0, [](char**) { return session_reset(); }, false, 0, LINE},
    {'i', 0, [](char**) { return session_chip_info(); }, false, 0, CONNECTION},
    {'g', 2, [](char** v) { return session_read_to_file(v[0], v[1]); }, false, 0, CONNECTION | ADDRESS, "bytes"},
    {'v', 1, [](char** v) { return session_verify_file(v[0]); }, false, 0, CONNECTION | ADDRESS},
    {'m', 1, [](char** v) { return run_monitor(v[0], v[1]); }, true, 0, LINE},
};

constexpr option_entry ELF_OPTIONS[] = {
    {'o', 1, [](char** v) { return elf_open_object(v[0]); }},
    {'s', 2, [](char** v) { return elf_save_section(v[0], v[1]); }},
    {'c', 0, [](char**) { return elf_close_object(); }},
};

// The settings given so far that no command after them has used yet, in order: the argument that
// holds the value (the option itself for -cw) and the setting.
struct pending_setting {
  char** arg;
  unsigned sets;
};

struct sequencer_state {
  char** argv = nullptr;
  pending_setting pending[64] = {};
  unsigned pending_count = 0;
  unsigned dropped = 0;  // unused settings before those, beyond what the list holds
};

sequencer_state state;

int argument_number(char** arg) { return static_cast<int>(arg - state.argv); }

void note_setting(const option_entry& entry, char** arg) {
  if (entry.uses != 0) {
    unsigned kept = 0;
    for (unsigned i = 0; i < state.pending_count; ++i) {
      if ((state.pending[i].sets & entry.uses) == 0) state.pending[kept++] = state.pending[i];
    }
    state.pending_count = kept;
  }
  if (entry.sets == 0 || !state.argv) return;
  if (state.pending_count == sizeof state.pending / sizeof state.pending[0]) {
    for (unsigned i = 1; i < state.pending_count; ++i) state.pending[i - 1] = state.pending[i];
    --state.pending_count;
    ++state.dropped;
  }
  state.pending[state.pending_count++] = {entry.values ? arg + 1 : arg, entry.sets};
}

// -ca, -cz and -cg read hexadecimal, as they always have; a value written in decimal habit (no
// 0x, decimal digits only) is read as hexadecimal all the same, and the user learns both readings
// before anything is erased or written. A value that is refused anyway gets no warning.
void warn_if_decimal_looking(const option_entry& entry, const char* option, const char* text) {
  uint32_t hex = 0;
  if (!entry.hex_unit || !looks_decimal(text) || read_u32(text, 16, hex) != number_reading::ok) return;
  const char* digits = text;
  while (*digits == ' ' || *digits == '\t' || *digits == '+') ++digits;
  const char* space = entry.hex_unit[0] ? " " : "";
  const int64_t decimal = parse_number(digits, 10);
  if (decimal > int64_t{UINT32_MAX}) {
    log_line(LEVEL_WARNING, "%s %s is read as hexadecimal: 0x%s = %u%s%s", option, text, digits, hex, space,
             entry.hex_unit);
    return;
  }
  log_line(LEVEL_WARNING, "%s %s is read as hexadecimal: 0x%s = %u%s%s; for %s%s%s write 0x%X", option, text, digits,
           hex, space, entry.hex_unit, digits, space, entry.hex_unit, static_cast<uint32_t>(decimal));
}

// The option of a group named by the argument's third character: the number of arguments it
// consumed, 0 for an unknown option or a missing value, -1 when its operation failed.
template <size_t N>
int run_group_option(const option_entry (&table)[N], char group, int remaining, char** arg) {
  if (remaining <= 0 || arg[0][1] != group) return -1;
  for (const option_entry& entry : table) {
    if (entry.letter != arg[0][2]) continue;
    if (remaining < 1 + entry.values) return 0;
    int used = 1 + entry.values;
    char* values[8] = {};
    for (int i = 0; i < entry.values; ++i) values[i] = arg[1 + i];
    if (entry.optional_value && remaining > used && arg[used][0] != '-') values[entry.values] = arg[used++];
    warn_if_decimal_looking(entry, arg[0], values[0]);
    note_setting(entry, arg);
    return entry.run(values) ? used : -1;
  }
  return 0;
}

// The end of a run that ran all its commands: the settings that none after them used.
void warn_unused_settings() {
  if (state.dropped != 0) {
    log_line(LEVEL_WARNING, "%u settings come after the last command that uses them: they had no effect",
             state.dropped);
  }
  for (unsigned i = 0; i < state.pending_count; ++i) {
    char** arg = state.pending[i].arg;
    const bool has_value = state.pending[i].sets != EVERY_SECTOR;
    log_line(LEVEL_WARNING, "%s%s%s (argument #%d) comes after the last command that uses it: it had no effect",
             has_value ? arg[-1] : arg[0], has_value ? " " : "", has_value ? arg[0] : "", argument_number(arg));
  }
}

}  // namespace

int handle_image_option(int remaining, char** arg) { return run_group_option(IMAGE_OPTIONS, 'b', remaining, arg); }

int handle_comm_option(int remaining, char** arg) { return run_group_option(COMM_OPTIONS, 'c', remaining, arg); }

int handle_elf_option(int remaining, char** arg) { return run_group_option(ELF_OPTIONS, 'e', remaining, arg); }

int dispatch_argument(int remaining, char** arg) {
  const char* text = arg[0];
  if (text[0] != '-') return 0;
  switch (text[1]) {
    case 'b':
      return handle_image_option(remaining, arg);
    case 'c':
      return handle_comm_option(remaining, arg);
    case 'e':
      return handle_elf_option(remaining, arg);
    case 'd':
      log_line(LEVEL_WARNING, "USING -d IS DEPRECATED, USE -es INSTEAD. FIXING COMMAND");
      if (text[2] == '\0') {
        arg[0] = rewritten_d;
      } else {
        arg[0][1] = 'e';
        arg[0][2] = 's';
      }
      return handle_elf_option(remaining, arg);
    case '-':
      // The two long options that every command-line tool is tried with first.
      if (std::strcmp(text, "--help") == 0) {
        log_print(LEVEL_ALWAYS, "%s", usage_text);
        return 1;
      }
      if (std::strcmp(text, "--version") == 0) {
        log_print(LEVEL_ALWAYS, "quarvel v%s\n", QUARVEL_VERSION);
        return 1;
      }
      return 0;
    case 'h':
    case '?':
      log_print(LEVEL_ALWAYS, "%s", usage_text);
      return 1;
    case 'v':
    case 'q':
      return 1;
    default:
      return 0;
  }
}

int driver_run(int argc, char** argv) {
  if (argc < 2) {
    log_line(LEVEL_ERROR, "No arguments given. Use -h for help.");
    return 0;
  }
  log_set_verbosity(1);
  log_scan_verbosity(argc - 1, argv + 1);
  // Data that -cg sends to standard output arrives alone (-cg, like every option, is named by
  // its first three characters).
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strncmp(argv[i], "-cg", 3) == 0) log_avoid_output_file(argv[i + 2]);
  }
  log_line(LEVEL_INFO, "quarvel v%s", QUARVEL_VERSION);
  state = sequencer_state{};
  state.argv = argv;

  char** cursor = argv + 1;
  int remaining = argc - 1;
  bool failed = false;
  while (remaining != 0) {
    const int result = dispatch_argument(remaining, cursor);
    if (result > 0) {
      cursor += result;
      remaining -= result;
      continue;
    }
    if (result == 0) {
      log_line(LEVEL_ERROR, "Invalid argument or value after %s (argument #%d)", cursor[0],
               static_cast<int>(cursor - argv) + 1);
    }
    failed = true;
    break;
  }

  if (!failed) {
    session_end_run();
    warn_unused_settings();
  }
  elf_close_object();
  if (!binimage_end_run(IMAGE_ALIGNMENT, failed)) failed = true;
  return failed ? 2 : 0;
}
