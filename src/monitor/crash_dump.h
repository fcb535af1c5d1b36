// Recognises the chip's exception dumps in what it sends, as the bytes arrive. Two forms:
//
//   the SDK's:          Fatal exception 28(LoadProhibitedCause):
//                       epc1=0x40201022, epc2=0x00000000, epc3=0x00000000, excvaddr=0x00000000, depc=0x00000000
//   (the registers may follow on the header's own line)
//
//   the Arduino core's: Exception (28):
//                       epc1=0x40201022 epc2=0x00000000 epc3=0x00000000 excvaddr=0x00000000 depc=0x00000000
//
//                       >>>stack>>>
//                       ctx: cont
//                       sp: 3ffffdb0 end: 3fffffc0 offset: 01a0
//                       3ffffdb0:  40100042 3ffe8000 00000000 4020104f
//                       ...
//                       <<<stack<<<
//   (a stack block alone, as the core prints it after a watchdog reset, counts too)
//
// Pure: a scanner is a value the caller keeps; nothing is printed or allocated here.
#pragma once

#include <cstddef>
#include <cstdint>

enum class dump_form { sdk, arduino };

enum dump_register { EPC1, EPC2, EPC3, EXCVADDR, DEPC, DUMP_REGISTER_COUNT };

// The words of a stack block kept; the rest of a longer block is counted, not kept.
constexpr size_t DUMP_STACK_WORDS = 1024;

struct crash_dump {
  dump_form form = dump_form::sdk;
  bool has_cause = false;
  uint32_t cause = 0;
  bool has_register[DUMP_REGISTER_COUNT] = {};
  uint32_t registers[DUMP_REGISTER_COUNT] = {};
  size_t stack_count = 0;     // words kept in stack
  size_t stack_dropped = 0;   // words of the block beyond DUMP_STACK_WORDS
  uint32_t stack[DUMP_STACK_WORDS] = {};
  bool cut_short = false;     // the dump stopped before its last line
};

// The longest line that is looked at; the rest of a longer line is passed on unexamined.
constexpr size_t DUMP_LINE_LIMIT = 256;

enum class scan_phase { text, registers, before_stack, stack };

struct dump_scanner {
  char line[DUMP_LINE_LIMIT] = {};
  size_t length = 0;
  bool overlong = false;
  bool line_waiting = false;  // the last line read starts a new dump, after the one just reported
  // The line that completed the dump just reported is no part of it (it showed that the dump was
  // over: boot text, a new dump's header, a blank line after its last field, other text): the
  // explanation belongs before that line.
  bool over_before_line = false;
  scan_phase phase = scan_phase::text;
  unsigned stray_lines = 0;   // lines inside a dump that belong to no part of it
  unsigned blank_lines = 0;   // blank lines between the registers and the stack block
  crash_dump dump;
};

// Reads bytes up to and including the line end that completes a dump, or all of them; returns
// how many it read. When it returns with *ready set, scanner.dump holds the dump until the next
// call. Every byte may be anything; nothing here fails.
size_t dump_scanner_feed(dump_scanner& scanner, const uint8_t* bytes, size_t count, bool* ready);

// Whether a dump has begun and not yet been reported: its lines are still to come.
bool dump_scanner_inside(const dump_scanner& scanner);

// The end of the stream: true when a dump had begun (or the last line, without its line end,
// completed one), which scanner.dump now holds. Call it again until it returns false: a line
// that began a second dump can stand behind the first.
bool dump_scanner_finish(dump_scanner& scanner);
