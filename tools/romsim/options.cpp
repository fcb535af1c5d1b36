/*
 * Turns the command line into a romsim_options. options_parse resets the structure and walks the
 * arguments, and parse_one looks each one up in a table that names its kind and, for simple kinds,
 * the field it fills. store then converts the value by kind, using the small parsers above it,
 * which report failure by returning false and print nothing. The messages come from parse_one, so
 * each error is reported once, with the option's name, and parsing stops there.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"
#include "rom_variant.h"

namespace romsim {
namespace {

// The largest size accepted, itself included: 16M passes and 16388K does not.
constexpr uint32_t MAX_FLASH_SIZE = 16 * 1024 * 1024;

// Plain text, not generated from the option table, so a new option needs both an entry in
// parse_one and a line here. The defaults it quotes are set elsewhere and have to be kept in step
// by hand.
const char USAGE[] =
    "usage: quarvel-romsim [options]\n"
    "A simulated ESP8266 ROM bootloader on a pseudo-terminal. The first line of standard output\n"
    "is the path of the terminal to point the host at; it serves until SIGTERM or SIGINT.\n"
    "\n"
    "  --chip CHIP               the chip whose ROM loader answers: esp8266 (default), esp32,\n"
    "                            esp32s2, esp32s3, esp32c3, esp32c2, esp32c6 or esp32h2\n"
    "  --path-file FILE          write the terminal's path to FILE (also --pty-link FILE)\n"
    "  --symlink LINK            make LINK a symbolic link to the terminal (removed at exit)\n"
    "  --log FILE                log every request as one JSON object per line\n"
    "  --log-frames              also log every frame either way, the ROM's and the flasher's, with\n"
    "                            its bytes on the line, and the monotonic clock the times count from\n"
    "  -v, --verbose             describe every request on standard error\n"
    "\n"
    "Flash chip:\n"
    "  --flash-size N            size in bytes (suffix K or M), a multiple of 4096 up to 16M;\n"
    "                            default 4M\n"
    "  --flash-id N              the JEDEC ID the flash answers (default: manufacturer 0x5E,\n"
    "                            type 0x40, capacity from --flash-size); another capacity than the\n"
    "                            size makes a flash that holds less or more than its ID says,\n"
    "                            whose addresses wrap at its size\n"
    "  --flash-file FILE         load the flash from FILE when it exists; FILE is kept up to date\n"
    "                            after every change and at exit\n"
    "  --flash-init ff|pattern[:SEED]\n"
    "                            contents not loaded from a file: erased (default) or a\n"
    "                            deterministic pattern from SEED (default 1)\n"
    "  --erase-ms-per-sector N   every erased 4 KiB sector takes N ms before the answer\n"
    "  --flash-timings           realistic times: 45 ms per sector, 150 ms per whole 64 KiB "
    "block,\n"
    "                            0.7 ms per 256-byte page programmed\n"
    "\n"
    "Answers:\n"
    "  --ok-value N              value field of successful answers other than SYNC (default 1)\n"
    "  --refusal-value N         value field of refusals (default 0)\n"
    "  --chip-word N             what READ_REG reads at 0x40001000 (default 0xFFF0C101, an ESP8266)\n"
    "  --efuse W0,W1,W2,W3       the eFuse words READ_REG reads at 0x3FF00050..5C (default\n"
    "                            0xEF000000,0xABCD,0,0: MAC 18:FE:34:AB:CD:EF)\n"
    "  --line-rate               pace the line at the speed the host set on the terminal\n"
    "                            (10 bits per byte, both directions)\n"
    "  --boot-text               print boot text at start and after every reset into the\n"
    "                            application, and the application's boot line when the\n"
    "                            flasher starts it\n"
    "\n"
    "Faults (CMD is a command name such as FLASH_DOWNLOAD_DATA, a code such as 0x03, or 'any';\n"
    "':N' limits the fault to the N-th request of that command, counted from 1; the options\n"
    "marked * may be given several times):\n"
    "  --silent                  never answer\n"
    "  --sync-once               answer the first SYNC once, then nothing\n"
    "  --refuse-block N          * refuse every data block with sequence number N\n"
    "  --drop-response CMD[:N]   * send no answer\n"
    "  --text-before CMD[:N]     * send a line of text in front of the answer\n"
    "  --bad-escape CMD[:N]      * put the invalid escape 0xDB 0x00 into the answer\n"
    "  --wrong-command CMD[:N]   * answer with the next command code\n"
    "  --close-after-blocks N    close the terminal when a data block arrives after N were\n"
    "                            answered (the cable pulled out)\n"
    "\n"
    "Programs in RAM (a RAM download that ends with a jump runs what it loaded on the emulated\n"
    "ESP8266, quarvel's flasher or any other; --flash-timings gives its erases and programming the\n"
    "chip's time too):\n"
    "  --flasher-damage N        flip a bit of the N-th byte (from 1) the host sends to the flasher\n"
    "  --flasher-damage-reply N  flip a bit of the N-th byte the flasher sends to the host\n"
    "  --flasher-corrupt-page N  the flash program operation N-th (from 0) loses a bit\n"
    "  --flasher-spoil-read ADDR every other flash read covering ADDR, the first included,\n"
    "                            returns its byte with a bit flipped (the flash keeps it)\n"
    "  --flasher-never-starts    the flasher never runs, so it never announces itself\n"
    "  --flasher-short-erase     every erase leaves the last byte of its sector or block as it was\n"
    "  --flash-timings-max       the flash's datasheet maxima for programs in RAM: 400 ms a\n"
    "                            sector, 2 s a 64 KiB block, 50 us a page and 12 us a byte\n"
    "  --emulator PROGRAM        the emulator to run (default: QUARVEL_EMULATOR, else\n"
    "                            ../lib/quarvel/qemu-system-xtensa beside this program, else the one\n"
    "                            scripts/build-qemu.sh built for this build)\n"
    "\n"
    "The application (what the chip runs once it has left its bootloader; a SYNC ends it):\n"
    "  --app-lines N             print \"app: line 1\" ... \"app: line N\", one line per interval\n"
    "  --app-interval MS         the interval (default 100)\n"
    "  --crash-dump FILE         after the lines, print FILE (a crash dump) as the chip would\n"
    "  --app-close               close the terminal once all of it is printed\n"
    "  --app-running             the chip runs the application from the start\n"
    "  (with any of these, each byte the host sends the application is answered \"app: key XX\")\n"
    "  -h, --help                print this text\n";

// Accepts the whole of text as one unsigned 32-bit number or fails; out is written only on
// success, so a default in it survives a bad value.
bool parse_u32(const char* text, uint32_t* out) {
  // strtoull would itself skip a leading blank and take a sign, turning a negative number into a
  // large positive one, so these are refused before it runs.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') {
    return false;
  }
  // Decimal, or hexadecimal with 0x; a leading 0 does not mean octal.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // At least one digit has to follow the prefix.
  if (hex && text[2] == '\0') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure of this call.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, hex ? 16 : 10);
  // end shows where the digits stopped: "12x" leaves it at the x and fails. 4294967295 is the
  // largest value that passes.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// Reads a number with an optional K or M suffix, so "4M" gives 4 * 1048576 = 4194304. Neither
// letter is a hexadecimal digit, so the suffix is unambiguous after a 0x number as well.
bool parse_size(const char* text, uint32_t* out) {
  char digits[32];
  const size_t length = strlen(text);
  // The text is copied because the suffix gets cut off below, and the argument itself should stay
  // whole for the error message.
  if (length == 0 || length >= sizeof digits) return false;
  memcpy(digits, text, length + 1);
  uint64_t scale = 1;
  char& last = digits[length - 1];
  if (last == 'K' || last == 'k') scale = 1024;
  if (last == 'M' || last == 'm') scale = 1024 * 1024;
  // Ends the string where the suffix was. A lone "K" leaves an empty string, which parse_u32
  // refuses.
  if (scale != 1) last = '\0';
  uint32_t value = 0;
  if (!parse_u32(digits, &value)) return false;
  // The product is taken in 64 bits, where it cannot overflow: the largest is below 2^52. The
  // check then refuses 4096M, which is exactly 2^32, while 4095M still fits.
  const uint64_t size = value * scale;
  if (size > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(size);
  return true;
}

// Splits CMD[:N] at the first colon. "FLASH_DOWNLOAD_DATA:2" gives that command with occurrence 2,
// and "any" gives command -1 with occurrence 0. On failure the rule may be partly filled in, so
// the caller must not count it.
bool parse_rule(const char* text, fault_rule* rule) {
  char name[64];
  const char* colon = strchr(text, ':');
  const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (length == 0 || length >= sizeof name) return false;
  memcpy(name, text, length);
  name[length] = '\0';
  rule->occurrence = 0;
  // Zero is what a rule without a limit holds, so ":0" is refused instead of quietly meaning no
  // limit. A colon with nothing after it fails in parse_u32.
  if (colon != nullptr && (!parse_u32(colon + 1, &rule->occurrence) || rule->occurrence == 0)) {
    return false;
  }
  if (strcmp(name, "any") == 0) {
    rule->command = -1;
    return true;
  }
  // Names are tried first; a negative result means the text is not one, and it is then read as a
  // number. "3" and "0x03" therefore select the same command.
  const int code = command_code(name);
  if (code >= 0) {
    rule->command = code;
    return true;
  }
  uint32_t number = 0;
  // A command code has to fit in one byte, so 0xFF passes and 0x100 does not.
  if (!parse_u32(name, &number) || number > 0xFF) return false;
  rule->command = static_cast<int>(number);
  return true;
}

// Appends to a list of fixed capacity. The rule is parsed straight into the next free slot, and
// the count grows only once that has worked, so a bad rule never becomes part of the list.
bool add_rule(fault_rules& rules, const char* text) {
  if (rules.count == MAX_FAULT_RULES) return false;
  if (!parse_rule(text, &rules.rules[rules.count])) return false;
  ++rules.count;
  return true;
}

// How an option takes its value.
enum class kind { flag, text, number, size, fill, rule, block, words, chip };

// One row of the option table. target carries no type, so kind has to match the field it points
// to: bool for flag, const char* for text, uint32_t for number and fault_rules for rule. A
// mismatch compiles and then writes through the wrong type. The other kinds write to the options
// directly and leave target null.
struct option_entry {
  const char* name;
  kind type;
  void* target;
  bool* set = nullptr;  // for numbers: marks that the option was given
};

// Stores value into the entry's target; false when the value is not valid for it.
bool store(const option_entry& entry, const char* value, romsim_options& o) {
  switch (entry.type) {
    case kind::flag:
      *static_cast<bool*>(entry.target) = true;
      return true;
    // Only the pointer is kept. It refers to an argument in argv, which lasts as long as the
    // program.
    case kind::text:
      *static_cast<const char**>(entry.target) = value;
      return true;
    case kind::number:
      if (!parse_u32(value, static_cast<uint32_t*>(entry.target))) return false;
      // Set only after the number has been parsed, so that a given 0 can be told from an option
      // left out.
      if (entry.set != nullptr) *entry.set = true;
      return true;
    case kind::size:
      // The parsed size is stored before it is checked, so a refused value stays in o; the caller
      // stops on the error. 6K is refused because 6144 is not a whole number of 4096-byte sectors.
      return parse_size(value, &o.flash_size) && o.flash_size != 0 &&
             o.flash_size % SECTOR_SIZE == 0 && o.flash_size <= MAX_FLASH_SIZE;
    case kind::fill:
      // A bare "pattern" leaves the seed as it is, while "pattern:7" sets it to 7. "pattern:"
      // without a number is refused, because parse_u32 takes no empty text.
      if (strcmp(value, "ff") == 0) {
        o.fill = flash_fill::erased;
      } else if (strcmp(value, "pattern") == 0 ||
                 (strncmp(value, "pattern:", 8) == 0 && parse_u32(value + 8, &o.seed))) {
        o.fill = flash_fill::pattern;
      } else {
        return false;
      }
      return true;
    case kind::rule:
      return add_rule(*static_cast<fault_rules*>(entry.target), value);
    case kind::words: {
      // Four numbers separated by commas.
      char copy[128];
      // The commas are overwritten with terminators, so the work is done on a copy, and the text
      // has to fit in it with its own terminator.
      if (strlen(value) >= sizeof copy) return false;
      strcpy(copy, value);
      char* rest = copy;
      for (int i = 0; i < 4; ++i) {
        char* comma = strchr(rest, ',');
        // The first three numbers must be followed by a comma and the fourth must not be. "1,2,3"
        // fails at the third number and "1,2,3,4,5" at the fourth.
        if ((comma == nullptr) != (i == 3)) return false;
        if (comma != nullptr) *comma = '\0';
        if (!parse_u32(rest, &o.efuse[i])) return false;
        rest = comma == nullptr ? rest : comma + 1;
      }
      return true;
    }
    case kind::chip:
      // The lookup's null result marks an unknown name, so it becomes an invalid value here.
      o.chip = rom_variant_find(value);
      return o.chip != nullptr;
    case kind::block:
      // The capacity is checked before the number is parsed into the next slot, as the slot after
      // a full list lies outside the array. The count moves only after success.
      if (o.faults.refuse_block_count == MAX_FAULT_RULES ||
          !parse_u32(value, &o.faults.refuse_blocks[o.faults.refuse_block_count])) {
        return false;
      }
      ++o.faults.refuse_block_count;
      return true;
  }
  return false;
}

// Handles the option at argv[i]; returns the number of arguments used, or -1 on an error.
int parse_one(int argc, char** argv, int i, romsim_options& o) {
  fault_config& f = o.faults;
  // The table is built anew for each argument because its rows point into the options being
  // filled. Two names may share a target, as --path-file and --pty-link do; the later one on the
  // command line then wins. The four numbers with a second pointer are those where 0 is a value of
  // its own. -h and --help are not here, since options_parse handles them.
  const option_entry table[] = {
      {"--chip", kind::chip, nullptr},
      {"--path-file", kind::text, &o.path_file},
      {"--pty-link", kind::text, &o.path_file},
      {"--symlink", kind::text, &o.symlink},
      {"--log", kind::text, &o.log_file},
      {"--log-frames", kind::flag, &o.log_frames},
      {"-v", kind::flag, &o.verbose},
      {"--verbose", kind::flag, &o.verbose},
      {"--flash-size", kind::size, nullptr},
      {"--flash-file", kind::text, &o.flash_file},
      {"--flash-id", kind::number, &o.flash_id},
      {"--flash-init", kind::fill, nullptr},
      {"--erase-ms-per-sector", kind::number, &o.erase_ms_per_sector, &o.erase_ms_set},
      {"--flash-timings", kind::flag, &o.flash_timings},
      {"--flash-timings-max", kind::flag, &o.flash_timings_max},
      {"--ok-value", kind::number, &o.ok_value},
      {"--refusal-value", kind::number, &o.refusal_value},
      {"--chip-word", kind::number, &o.chip_word},
      {"--efuse", kind::words, nullptr},
      {"--line-rate", kind::flag, &o.line_rate},
      {"--boot-text", kind::flag, &o.boot_text},
      {"--silent", kind::flag, &f.silent},
      {"--sync-once", kind::flag, &f.sync_once},
      {"--refuse-block", kind::block, nullptr},
      {"--drop-response", kind::rule, &f.drop},
      {"--text-before", kind::rule, &f.text_before},
      {"--bad-escape", kind::rule, &f.bad_escape},
      {"--wrong-command", kind::rule, &f.wrong_command},
      {"--close-after-blocks", kind::number, &f.close_after_blocks, &f.close_after_set},
      {"--flasher-damage", kind::number, &o.flasher_damage},
      {"--flasher-damage-reply", kind::number, &o.flasher_damage_reply},
      {"--flasher-corrupt-page", kind::number, &o.flasher_corrupt_page, &o.flasher_corrupt_set},
      {"--flasher-spoil-read", kind::number, &o.flasher_spoil_read, &o.flasher_spoil_set},
      {"--flasher-never-starts", kind::flag, &o.flasher_never_starts},
      {"--flasher-short-erase", kind::flag, &o.flasher_short_erase},
      {"--emulator", kind::text, &o.emulator},
      {"--app-lines", kind::number, &o.application.lines},
      {"--app-interval", kind::number, &o.application.interval_ms},
      {"--crash-dump", kind::text, &o.application.crash_dump},
      {"--app-close", kind::flag, &o.application.close_after},
      {"--app-running", kind::flag, &o.application.running_at_start},
  };
  for (const option_entry& entry : table) {
    // Only the full name matches, so the form --log=FILE is reported as an unknown option.
    if (strcmp(argv[i], entry.name) != 0) continue;
    // A flag takes no value, so store gets a null pointer, which that kind does not read.
    if (entry.type == kind::flag) return store(entry, nullptr, o) ? 1 : -1;
    if (i + 1 >= argc) {
      fprintf(stderr, "quarvel-romsim: %s needs a value\n", entry.name);
      return -1;
    }
    // The next argument is the value whatever it looks like: in "--log --silent" the log file is
    // named --silent and the flag is not set.
    if (!store(entry, argv[i + 1], o)) {
      fprintf(stderr, "quarvel-romsim: invalid value for %s: '%s'\n", entry.name, argv[i + 1]);
      return -1;
    }
    return 2;
  }
  fprintf(stderr, "quarvel-romsim: unknown option '%s' (see --help)\n", argv[i]);
  return -1;
}

}  // namespace

// Starts from the defaults, so nothing set earlier in options remains. On an error the options
// read so far stay in place, and the caller should not use them.
parse_result options_parse(int argc, char** argv, romsim_options& options) {
  options = romsim_options{};
  // The loop has no step of its own; i moves on by what parse_one used, one argument for a flag
  // and two for an option with a value.
  for (int i = 1; i < argc;) {
    // Help wins only when it is reached: an error in an earlier argument ends parsing first, and
    // "--log --help" takes it as a file name.
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return parse_result::help;
    const int used = parse_one(argc, argv, i, options);
    if (used < 0) return parse_result::error;
    i += used;
  }
  return parse_result::run;
}

const char* options_usage() { return USAGE; }

}  // namespace romsim
