#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace romsim {
namespace {

constexpr uint32_t kMaxFlashSize = 16 * 1024 * 1024;

const char kUsage[] =
    "usage: quarvel-romsim [options]\n"
    "A simulated ESP8266 ROM bootloader on a pseudo-terminal. The first line of standard output\n"
    "is the path of the terminal to point the host at; it serves until SIGTERM or SIGINT.\n"
    "\n"
    "  --path-file FILE          write the terminal's path to FILE (also --pty-link FILE)\n"
    "  --symlink LINK            make LINK a symbolic link to the terminal (removed at exit)\n"
    "  --log FILE                log every request as one JSON object per line\n"
    "  -v, --verbose             describe every request on standard error\n"
    "\n"
    "Flash chip:\n"
    "  --flash-size N            size in bytes (suffix K or M), a multiple of 4096 up to 16M;\n"
    "                            default 4M\n"
    "  --flash-file FILE         load the flash from FILE when it exists; FILE is kept up to date\n"
    "                            after every change and at exit\n"
    "  --flash-init ff|pattern[:SEED]\n"
    "                            contents not loaded from a file: erased (default) or a\n"
    "                            deterministic pattern from SEED (default 1)\n"
    "  --erase-ms-per-sector N   every erased 4 KiB sector takes N ms before the answer\n"
    "  --flash-timings           realistic times: 45 ms per sector, 150 ms per whole 64 KiB block,\n"
    "                            0.7 ms per 256-byte page programmed\n"
    "\n"
    "Answers:\n"
    "  --ok-value N              value field of successful answers other than SYNC (default 1)\n"
    "  --refusal-value N         value field of refusals (default 0)\n"
    "  --line-rate               pace the line at the speed the host set on the terminal\n"
    "                            (10 bits per byte, both directions)\n"
    "  --boot-text               print boot text at start and after every reset into the\n"
    "                            application\n"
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
    "  -h, --help                print this text\n";

bool parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') {
    return false;
  }
  // Decimal, or hexadecimal with 0x; a leading 0 does not mean octal.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex && text[2] == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool parse_size(const char* text, uint32_t* out) {
  char digits[32];
  const size_t length = strlen(text);
  if (length == 0 || length >= sizeof digits) return false;
  memcpy(digits, text, length + 1);
  uint64_t scale = 1;
  char& last = digits[length - 1];
  if (last == 'K' || last == 'k') scale = 1024;
  if (last == 'M' || last == 'm') scale = 1024 * 1024;
  if (scale != 1) last = '\0';
  uint32_t value = 0;
  if (!parse_u32(digits, &value)) return false;
  const uint64_t size = value * scale;
  if (size > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(size);
  return true;
}

bool parse_rule(const char* text, fault_rule* rule) {
  char name[64];
  const char* colon = strchr(text, ':');
  const size_t length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  if (length == 0 || length >= sizeof name) return false;
  memcpy(name, text, length);
  name[length] = '\0';
  rule->occurrence = 0;
  if (colon != nullptr && (!parse_u32(colon + 1, &rule->occurrence) || rule->occurrence == 0)) {
    return false;
  }
  if (strcmp(name, "any") == 0) {
    rule->command = -1;
    return true;
  }
  const int code = command_code(name);
  if (code >= 0) {
    rule->command = code;
    return true;
  }
  uint32_t number = 0;
  if (!parse_u32(name, &number) || number > 0xFF) return false;
  rule->command = static_cast<int>(number);
  return true;
}

bool add_rule(fault_rules& rules, const char* text) {
  if (rules.count == kMaxFaultRules) return false;
  if (!parse_rule(text, &rules.rules[rules.count])) return false;
  ++rules.count;
  return true;
}

int bad_value(const char* option, const char* value) {
  fprintf(stderr, "quarvel-romsim: invalid value for %s: '%s'\n", option, value);
  return -1;
}

// Handles the option at argv[i]; returns the number of arguments used, or -1 on an error.
int parse_one(int argc, char** argv, int i, romsim_options& o) {
  const char* option = argv[i];
  const char* value = i + 1 < argc ? argv[i + 1] : nullptr;

  struct flag_entry {
    const char* name;
    bool* flag;
  };
  const flag_entry flags[] = {
      {"--flash-timings", &o.flash_timings}, {"--line-rate", &o.line_rate},
      {"--boot-text", &o.boot_text},         {"--verbose", &o.verbose},
      {"-v", &o.verbose},                    {"--silent", &o.faults.silent},
      {"--sync-once", &o.faults.sync_once},
  };
  for (const flag_entry& flag : flags) {
    if (strcmp(option, flag.name) == 0) {
      *flag.flag = true;
      return 1;
    }
  }

  struct rule_entry {
    const char* name;
    fault_rules* rules;
  };
  const rule_entry rule_options[] = {
      {"--drop-response", &o.faults.drop},
      {"--text-before", &o.faults.text_before},
      {"--bad-escape", &o.faults.bad_escape},
      {"--wrong-command", &o.faults.wrong_command},
  };
  bool known = false;
  for (const rule_entry& entry : rule_options) known = known || strcmp(option, entry.name) == 0;
  const char* const valued[] = {"--path-file", "--pty-link",     "--symlink",
                                "--log",       "--flash-size",   "--flash-file",
                                "--flash-init", "--ok-value",    "--refusal-value",
                                "--erase-ms-per-sector", "--refuse-block", "--close-after-blocks"};
  for (const char* name : valued) known = known || strcmp(option, name) == 0;
  if (!known) {
    fprintf(stderr, "quarvel-romsim: unknown option '%s' (see --help)\n", option);
    return -1;
  }
  if (value == nullptr) {
    fprintf(stderr, "quarvel-romsim: %s needs a value\n", option);
    return -1;
  }

  for (const rule_entry& entry : rule_options) {
    if (strcmp(option, entry.name) == 0) {
      return add_rule(*entry.rules, value) ? 2 : bad_value(option, value);
    }
  }
  if (strcmp(option, "--path-file") == 0 || strcmp(option, "--pty-link") == 0) {
    o.path_file = value;
  } else if (strcmp(option, "--symlink") == 0) {
    o.symlink = value;
  } else if (strcmp(option, "--log") == 0) {
    o.log_file = value;
  } else if (strcmp(option, "--flash-file") == 0) {
    o.flash_file = value;
  } else if (strcmp(option, "--flash-size") == 0) {
    if (!parse_size(value, &o.flash_size) || o.flash_size == 0 ||
        o.flash_size % kSectorSize != 0 || o.flash_size > kMaxFlashSize) {
      return bad_value(option, value);
    }
  } else if (strcmp(option, "--flash-init") == 0) {
    if (strcmp(value, "ff") == 0) {
      o.fill = flash_fill::erased;
    } else if (strcmp(value, "pattern") == 0) {
      o.fill = flash_fill::pattern;
    } else if (strncmp(value, "pattern:", 8) == 0 && parse_u32(value + 8, &o.seed)) {
      o.fill = flash_fill::pattern;
    } else {
      return bad_value(option, value);
    }
  } else if (strcmp(option, "--ok-value") == 0) {
    if (!parse_u32(value, &o.ok_value)) return bad_value(option, value);
  } else if (strcmp(option, "--refusal-value") == 0) {
    if (!parse_u32(value, &o.refusal_value)) return bad_value(option, value);
  } else if (strcmp(option, "--erase-ms-per-sector") == 0) {
    if (!parse_u32(value, &o.erase_ms_per_sector)) return bad_value(option, value);
    o.erase_ms_set = true;
  } else if (strcmp(option, "--refuse-block") == 0) {
    if (o.faults.refuse_block_count == kMaxFaultRules ||
        !parse_u32(value, &o.faults.refuse_blocks[o.faults.refuse_block_count])) {
      return bad_value(option, value);
    }
    ++o.faults.refuse_block_count;
  } else if (strcmp(option, "--close-after-blocks") == 0) {
    if (!parse_u32(value, &o.faults.close_after_blocks)) return bad_value(option, value);
    o.faults.close_after_set = true;
  }
  return 2;
}

}  // namespace

parse_result options_parse(int argc, char** argv, romsim_options& options) {
  options = romsim_options{};
  for (int i = 1; i < argc;) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return parse_result::help;
    const int used = parse_one(argc, argv, i, options);
    if (used < 0) return parse_result::error;
    i += used;
  }
  return parse_result::run;
}

const char* options_usage() { return kUsage; }

}  // namespace romsim
