/*
 * Turns a finished crash dump into readable lines, handed one at a time to the caller's sink.
 * explain_dump first collects the code addresses of the dump, resolves them all in one walk of the
 * line table, then prints them in the order collected, adding symbols from the loaded ELF file.
 * The address arrays and the debug sections are shared by all calls, so two dumps cannot be
 * explained at once. The sections stay cached until explain_reset, which has to run when the ELF
 * file changes.
 */
#include "monitor/explain.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/buffer.h"
#include "elf/elf.h"
#include "monitor/dwarf_line.h"
#include "monitor/exception_cause.h"

namespace {

// Where code runs on this chip: the mask ROM, instruction RAM, and the flash mapped for
// execution (1 MiB of it at a time).
constexpr uint32_t ROM_START = 0x40000000, ROM_END = 0x40010000;
constexpr uint32_t IRAM_START = 0x40100000, IRAM_END = 0x40110000;
constexpr uint32_t FLASH_START = 0x40200000, FLASH_END = 0x40300000;

bool in_range(uint32_t a, uint32_t start, uint32_t end) { return a >= start && a < end; }
// ROM is left out: only epc1 is checked against it, in explain_dump.
bool code_range(uint32_t a) { return in_range(a, IRAM_START, IRAM_END) || in_range(a, FLASH_START, FLASH_END); }

// view points into the three buffers, so they have to be kept and replaced together.
struct debug_sections {
  bool loaded = false;
  byte_buffer line, line_str, str;
  dwarf_sections view;
};

debug_sections debug;

// Every address of one dump to look up, in the order its lines name them (epc1, excvaddr, the
// stack), and where each comes from.
uint32_t addresses[2 + DUMP_STACK_WORDS];
// Runs parallel to addresses. The size covers epc1, excvaddr and the 1024 stack words a dump can
// keep, so filling needs no bounds check.
dwarf_location locations[2 + DUMP_STACK_WORDS];

void load_section(const char* name, byte_buffer& data, const uint8_t*& bytes, size_t& size) {
  const uint16_t index = elf_find_section(name);
  // On either early return bytes and size keep their null and 0, which the line reader takes as a
  // section the object lacks.
  if (index == 0) return;
  data = elf_read_section(index, 0);
  if (!data) return;
  bytes = data.get();
  size = elf_section_size(index);
}

void load_debug_sections() {
  if (debug.loaded) return;
  // Set before the loading, so an object without debug sections is not searched again for each
  // dump.
  debug.loaded = true;
  load_section(".debug_line", debug.line, debug.view.line, debug.view.line_size);
  load_section(".debug_line_str", debug.line_str, debug.view.line_str, debug.view.line_str_size);
  load_section(".debug_str", debug.str, debug.view.str, debug.view.str_size);
}

struct writer {
  explain_sink sink;
  void* context;
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void writer::line(const char* format, ...) {
  // Longer lines are cut to 511 characters. The buffer ends with this call, so a sink that keeps
  // the text must copy it.
  char text[512];
  va_list values;
  va_start(values, format);
  std::vsnprintf(text, sizeof text, format, values);
  va_end(values);
  sink(context, text);
}

// "led_setup+0x6 at blink.c:15", or as much of it as the object knows.
void describe(uint32_t address, const dwarf_location& where, char* text, size_t size) {
  char symbol_text[160] = "";
  elf_symbol symbol{};
  if (elf_find_symbol(address, &symbol)) {
    // The name is capped at 120 characters so that the offset after it still fits in the buffer.
    std::snprintf(symbol_text, sizeof symbol_text, "%.120s+0x%x", symbol.name,
                  static_cast<unsigned>(address - symbol.address));
  }
  char path[256] = "";
  if (where.found && where.file) dwarf_location_path(where, path, sizeof path);
  if (symbol_text[0] && path[0]) {
    std::snprintf(text, size, "%s at %s:%u", symbol_text, path, static_cast<unsigned>(where.line));
  } else if (symbol_text[0]) {
    std::snprintf(text, size, "%s (no line information)", symbol_text);
  } else if (path[0]) {
    std::snprintf(text, size, "at %s:%u (no symbol)", path, static_cast<unsigned>(where.line));
  } else {
    std::snprintf(text, size, "in the firmware's code, with no symbol or line information");
  }
}

void cause_line(writer& out, const crash_dump& dump) {
  // A flag is needed because 0 is itself a cause; a lone stack block has none.
  if (!dump.has_cause) return;
  const exception_cause cause = exception_cause_of(dump.cause);
  if (cause.name) {
    out.line("exception %u %s: %s", static_cast<unsigned>(dump.cause), cause.name, cause.meaning);
  } else if (dump.cause < 30) {
    out.line("exception %u: a cause the Xtensa architecture reserves; this chip does not raise it",
             static_cast<unsigned>(dump.cause));
  } else {
    out.line("exception %u: not an exception cause of this chip (the dump may be garbled)",
             static_cast<unsigned>(dump.cause));
  }
}

}  // namespace

void explain_dump(const crash_dump& dump, explain_sink sink, void* context) {
  writer out{sink, context};
  if (elf_object_path() == nullptr) {
    const exception_cause cause = exception_cause_of(dump.cause);
    char what[96] = "this stack dump";
    if (dump.has_cause) {
      // Cause 28 gives "exception 28 (LoadProhibitedCause)", reserved cause 7 just "exception 7".
      std::snprintf(what, sizeof what, "this dump of exception %u%s%s%s", static_cast<unsigned>(dump.cause),
                    cause.name ? " (" : "", cause.name ? cause.name : "", cause.name ? ")" : "");
    }
    out.line("the firmware's ELF file (-eo FILE before -cm, or -cm RATE FILE) would explain %s", what);
    return;
  }
  load_debug_sections();

  size_t count = 0;
  const bool epc1 = dump.has_register[EPC1];
  // excvaddr is often a plain data address or 0, so it is looked up only when it points into the
  // firmware's code; epc1 is always listed, even when it lies elsewhere.
  const bool excvaddr = dump.has_register[EXCVADDR] && code_range(dump.registers[EXCVADDR]) &&
                        elf_address_in_code(dump.registers[EXCVADDR]);
  if (epc1) addresses[count++] = dump.registers[EPC1];
  if (excvaddr) addresses[count++] = dump.registers[EXCVADDR];
  const size_t stack_first = count;
  for (size_t i = 0; i < dump.stack_count; ++i) {
    const uint32_t word = dump.stack[i];
    // Keeps whatever looks like a code address, so a leftover value can appear among the return
    // addresses. Of 40100042 3ffe8000 00000000 4020104f, only the first and last pass the range
    // test, and the ELF file must then confirm them.
    if (code_range(word) && elf_address_in_code(word)) addresses[count++] = word;
  }
  dwarf_find_lines(debug.view, addresses, count, locations);

  cause_line(out, dump);
  char text[400];
  // Follows the slots in the order they were filled above.
  size_t next = 0;
  if (epc1) {
    const uint32_t a = dump.registers[EPC1];
    if (elf_address_in_code(a)) {
      describe(a, locations[next], text, sizeof text);
      out.line("epc1=0x%08x: %s", static_cast<unsigned>(a), text);
    } else if (in_range(a, ROM_START, ROM_END)) {
      out.line("epc1=0x%08x: in the chip's ROM, called from the firmware", static_cast<unsigned>(a));
    } else {
      out.line("epc1=0x%08x: not in the code of %s", static_cast<unsigned>(a), elf_object_path());
    }
    // Steps on in all three cases, since epc1 took a slot even when it is in ROM; otherwise
    // excvaddr would get the location of epc1.
    ++next;
  }
  if (excvaddr) {
    describe(dump.registers[EXCVADDR], locations[next], text, sizeof text);
    out.line("excvaddr=0x%08x: code, %s", static_cast<unsigned>(dump.registers[EXCVADDR]), text);
    ++next;
  }
  for (size_t i = stack_first; i < count; ++i) {
    describe(addresses[i], locations[i], text, sizeof text);
    out.line("stack 0x%08x: %s", static_cast<unsigned>(addresses[i]), text);
  }
  if (dump.stack_dropped > 0) {
    out.line("the stack block went on for %u more words, not looked at", static_cast<unsigned>(dump.stack_dropped));
  }
  if (dump.cut_short) out.line("the dump stopped before its end: explained as far as it came");
}

// Clears the buffers, the view into them and the loaded flag in one step, so the next dump reads
// the sections afresh.
void explain_reset() { debug = debug_sections{}; }
