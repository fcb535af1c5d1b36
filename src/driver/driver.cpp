/*
 * Runs the command line as a script from left to right. driver_run hands the current argument to
 * dispatch_argument, which picks a group handler by the second character; the handler picks the
 * operation by the third. The result steers the loop: a positive count moves the cursor on, 0 gets
 * an "Invalid argument" message, and -1 stops without a further message here. State such as the
 * open ELF object lives in the called modules, so the order of options matters.
 */
#include "driver/driver.h"

#include <cstdint>

#include "bootloader/espcomm.h"
#include "common/numbers.h"
#include "elf/elf.h"
#include "image/image.h"
#include "log/log.h"

namespace {

// Every caller finishes images on 16-byte boundaries.
constexpr uint32_t image_alignment = 16;

// The text that a bare "-d" is replaced by: it has no room of its own for a third character.
char rewritten_d[] = "-es";

// An operation's non-zero/zero result as a handler result.
int consumed_or_failed(int ok, int consumed) { return ok ? consumed : -1; }

// A value that would be read as a size close to 4 GiB is refused: filling a file to it would
// write gigabytes of 0xAA.
int pad_image(const char* text) {
  // The sign is tested on the 64-bit reading, before the cast: -1 would otherwise become
  // 4294967295.
  if (parse_number(text, 10) < 0) {
    log_line(LEVEL_ERROR, "invalid padding size: %s", text);
    return 0;
  }
  return binimage_write_padto(image_alignment, static_cast<uint32_t>(parse_decimal32(text)));
}

}  // namespace

int handle_image_option(int remaining, char** arg) {
  if (remaining <= 0 || arg[0][1] != 'b') return -1;
  // The next argument is taken as it stands, even when it begins with '-': "-bo -bc" names an
  // image "-bc" and consumes both.
  const char* value = remaining >= 2 ? arg[1] : nullptr;
  switch (arg[0][2]) {
    case 'o':
      // The entry address comes from the ELF header held at this moment, so -eo must come before
      // -bo; with no object read yet it is 0.
      return value ? consumed_or_failed(binimage_open(value, elf_entry_address()), 2) : 0;
    case 'm':
      return value ? consumed_or_failed(binimage_set_flash_mode(value), 2) : 0;
    case 'z':
      return value ? consumed_or_failed(binimage_set_flash_size(value), 2) : 0;
    case 'f':
      return value ? consumed_or_failed(binimage_set_flash_freq(value), 2) : 0;
    case 's':
      return value ? consumed_or_failed(binimage_add_elf_section(value), 2) : 0;
    case 'p':
      return value ? consumed_or_failed(pad_image(value), 2) : 0;
    case 'r':
      if (!value) return 0;
      binimage_set_section_multiple(parse_decimal32(value));
      return 2;
    case 'c':
      return consumed_or_failed(binimage_close(image_alignment), 1);
    default:
      return 0;
  }
}

int handle_comm_option(int remaining, char** arg) {
  if (remaining <= 0 || arg[0][1] != 'c') return -1;
  const char* value = remaining >= 2 ? arg[1] : nullptr;
  switch (arg[0][2]) {
    case 'p':
      return value ? consumed_or_failed(espcomm_set_port(value), 2) : 0;
    case 'b':
      return value ? consumed_or_failed(espcomm_set_baudrate(value), 2) : 0;
    case 'a':
      return value ? consumed_or_failed(espcomm_set_address(value), 2) : 0;
    case 'd':
      return value ? consumed_or_failed(espcomm_set_board(value), 2) : 0;
    case 'f':
      return value ? consumed_or_failed(espcomm_upload_file(value), 2) : 0;
    case 'z':
      return value ? consumed_or_failed(espcomm_erase_region(value), 2) : 0;
    case 'e':
      return consumed_or_failed(espcomm_erase_flash(), 1);
    case 'r':
      return consumed_or_failed(espcomm_reset(), 1);
    default:
      return 0;
  }
}

int handle_elf_option(int remaining, char** arg) {
  if (remaining <= 0 || arg[0][1] != 'e') return -1;
  switch (arg[0][2]) {
    case 'o':
      return remaining >= 2 ? consumed_or_failed(elf_open_object(arg[1]), 2) : 0;
    case 's':
      // A section the object lacks still counts as success in elf_save_section, so all three
      // arguments are consumed and the run goes on.
      return remaining >= 3 ? consumed_or_failed(elf_save_section(arg[1], arg[2]), 3) : 0;
    case 'c':
      // With no object open this yields -1 and ends the run.
      return consumed_or_failed(elf_close_object(), 1);
    default:
      return 0;
  }
}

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
      // The rewrite must precede the call below, because handle_elf_option returns -1 unless the
      // second character is 'e'.
      if (text[2] == '\0') {
        arg[0] = rewritten_d;
      } else {
        arg[0][1] = 'e';
        arg[0][2] = 's';
      }
      return handle_elf_option(remaining, arg);
    case 'h':
    case '?':
      log_print(LEVEL_ERROR, "%s", usage_text);
      return 1;
    case 'v':
    case 'q':
      // Only consumed here: driver_run has already passed the whole list to log_scan_verbosity.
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
  log_line(LEVEL_INFO, "quarvel v0.4.13");

  char** cursor = argv + 1;
  int remaining = argc - 1;
  bool failed = false;
  // Handlers return 2 or 3 only when that many arguments remain, so the count reaches exactly 0.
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

  if (!failed && espcomm_flash_written()) espcomm_start_app(false);
  // Closing also follows a failed run; the results are ignored, since having nothing open is
  // normal here.
  elf_close_object();
  binimage_close(image_alignment);
  return failed ? 2 : 0;
}
