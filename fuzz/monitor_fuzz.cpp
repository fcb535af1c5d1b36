// Fuzz target for the monitor's readers of what the chip and the ELF file give it: the input is
// both a stream of chip output, fed to the crash-dump scanner in pieces whose sizes the input's
// first byte sets, and a DWARF line table, in which the words of every dump found are looked up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "monitor/crash_dump.h"
#include "monitor/dwarf_line.h"

namespace {

[[noreturn]] void fail(const char* what) { fuzz_fail("monitor_fuzz", what); }

dump_scanner scanner;
std::vector<uint32_t> addresses;
std::vector<dwarf_location> locations;

void take(const crash_dump& dump) {
  if (dump.stack_count > DUMP_STACK_WORDS) fail("more stack words than kept");
  for (int r = 0; r < DUMP_REGISTER_COUNT; ++r) {
    if (dump.has_register[r]) addresses.push_back(dump.registers[r]);
  }
  for (size_t i = 0; i < dump.stack_count && i < 64; ++i) addresses.push_back(dump.stack[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] % 13) + 1;
  scanner = dump_scanner{};
  addresses.assign({0x40100000u, 0x40201022u});
  size_t consumed = 0;
  for (size_t offset = 1; offset < size; offset += piece) {
    const size_t n = size - offset < piece ? size - offset : piece;
    size_t done = 0;
    while (done < n) {
      bool ready = false;
      const size_t used = dump_scanner_feed(scanner, data + offset + done, n - done, &ready);
      if (used > n - done) fail("the scanner read past its input");
      done += used;
      if (ready) take(scanner.dump);
      if (!ready && used == 0) fail("the scanner stopped without a dump");
    }
    consumed += done;
  }
  if (consumed != size - 1) fail("bytes left unread");
  for (int i = 0; dump_scanner_finish(scanner); ++i) {
    if (i > 3) fail("the end of the stream keeps giving dumps");
    take(scanner.dump);
  }

  // The same bytes as a line table (and as its string sections).
  std::vector<uint8_t> table(data + 1, data + size);
  const dwarf_sections sections{table.data(), table.size(), table.data(), table.size(), table.data(), table.size()};
  locations.resize(addresses.size());
  dwarf_find_lines(sections, addresses.data(), addresses.size(), locations.data());
  char path[64];
  for (const dwarf_location& location : locations) {
    if (location.found) dwarf_location_path(location, path, sizeof path);
  }
  return 0;
}
