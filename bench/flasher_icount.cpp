// Emulated instructions the flasher spends per compressed byte of a write, counted with
// -icount on the emulated ESP8266, and what that means for the chip at 52 MHz (the clock
// of the ROM's loader) and about 1.5 cycles an instruction.
//
//   flasher_icount FILE...      one line per file; every file is written at 0 at 115200 bit/s
//                               (flash timings off: they are modelled, not executed) and
//                               checked by its MD5; then the flash is compared with it as
//                               before a write that finds it already right (the sector
//                               digests, then the region's digest), and those are counted too
//
// The line rate does not change the count (idle time is left out); 115200 leaves the emulator,
// which runs slowly while it counts, time enough for every unit of work before the FIFO fills.
//
// The count is of the flasher's work only: the machine leaves out the time between looks at an
// empty receive FIFO less than 20 us apart (polling) and the time the flash is busy. What is
// counted is CCOUNT, which
// the machine runs at 52 MHz against a clock of one instruction per 32 ns when counting
// (flashemu.h): one tick is 0.6 instructions.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "flasher_client.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"
#include "protocol.h"

namespace {

constexpr double INSTRUCTIONS_PER_TICK = FLASHEMU_NS_PER_TICK / FLASHEMU_NS_PER_INSTRUCTION;
constexpr double CLOCK_HZ = 52e6;
constexpr double CYCLES_PER_INSTRUCTION = 1.5;
// The modelled program time of a 256-byte page, in the flasher's 32-byte commands: 30 us for the
// first byte and 2.5 us for each further one, after the command's 288 bits on SPI0's bus at 13 MHz.
constexpr double PAGE_SECONDS = 8 * (30e-6 + 31 * 2.5e-6 + 288 * 4 / 52e6);
constexpr double LINE_RATE = FLASHER_RATE_MAX;  // the fastest the flasher accepts
constexpr double LINE_BYTES_PER_SECOND = LINE_RATE / 10.0;
constexpr double FIFO_BYTES = 128;

// The flasher's instructions per byte for what a write that finds the flash already right costs:
// the sector digests the host compares before it (FLASHER_HASH) and the region's digest after it
// (FLASHER_MD5), both checked against the file. False when either is wrong or unanswered.
bool measure_comparison(const flasher_bytes& data, double& per_sector_byte, double& per_digest_byte) {
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint64_t start = flashemu_cycles();
  for (uint32_t at = 0; at < size; at += FLASHER_HASH_PIECES_MAX * 4096) {
    const uint32_t part = std::min<uint32_t>(size - at, FLASHER_HASH_PIECES_MAX * 4096);
    flasher_response r;
    if (flasher_client_request(FLASHER_HASH, flasher_words({at, part, 4096}), r, 60) != 0) return false;
    for (uint32_t piece = 0; piece * 4096 < part; piece++) {
      const uint32_t from = at + piece * 4096;
      const flasher_bytes sector(data.begin() + static_cast<std::ptrdiff_t>(from),
                                 data.begin() + static_cast<std::ptrdiff_t>(std::min(from + 4096, size)));
      const flasher_bytes digest = flasher_md5_of(sector);
      if (r.data.size() < (piece + 1) * 16u ||
          !std::equal(digest.begin(), digest.end(), r.data.begin() + static_cast<std::ptrdiff_t>(piece * 16)))
        return false;
    }
  }
  const uint64_t hashed = flashemu_cycles();
  flasher_bytes digest;
  if (flasher_client_md5(0, size, digest) != 0 || digest != flasher_md5_of(data)) return false;
  const uint64_t end = flashemu_cycles();
  per_sector_byte = static_cast<double>(hashed - start) * INSTRUCTIONS_PER_TICK / size;
  per_digest_byte = static_cast<double>(end - hashed) * INSTRUCTIONS_PER_TICK / size;
  return true;
}

int measure(const char* path) {
  const std::string bytes = read_file(path);
  const flasher_bytes data(bytes.begin(), bytes.end());
  if (data.empty()) {
    fprintf(stderr, "flasher_icount: cannot read %s\n", path);
    return 1;
  }
  char flash[] = "/tmp/flasher-icount-XXXXXX";
  const int fd = mkstemp(flash);
  if (fd < 0 || ftruncate(fd, 4 << 20) != 0) return 1;
  close(fd);
  flashemu_config config;
  config.flash_path = flash;
  config.flash_size = 4u << 20;
  config.flash_timings = false;
  config.icount = true;
  std::string error;
  int status = 1;
  flasher_response r;
  double per_sector_byte = 0, per_digest_byte = 0;
  flasher_write_counts counts;
  if (!flasher_client_start(config, error)) {
    fprintf(stderr, "flasher_icount: %s\n", error.c_str());
  } else if (!flasher_client_receive(r, 5)) {
    fprintf(stderr, "flasher_icount: the flasher did not announce itself\n");
  } else if (flasher_client_write(0, data, r, &counts) != 0) {
    fprintf(stderr, "flasher_icount: the write failed (error %d, command 0x%02X, %llu bytes lost)\n", r.error,
            r.command, static_cast<unsigned long long>(flashemu_lost()));
  } else if (!measure_comparison(data, per_sector_byte, per_digest_byte)) {
    fprintf(stderr, "flasher_icount: the flash does not hold the file\n");
  } else {
    const double packed = static_cast<double>(flasher_deflate(data).size());
    const double size = static_cast<double>(data.size());
    const double instructions = static_cast<double>(counts.work_ticks) * INSTRUCTIONS_PER_TICK;
    const double per_packed = instructions / packed;
    // The chip decodes while the flash programs what it decoded before: a write runs at the
    // slower of the two.
    const double cpu_seconds = per_packed * CYCLES_PER_INSTRUCTION / CLOCK_HZ;
    const double written_rate = 1 / cpu_seconds * size / packed;
    const double program_rate = 256 / PAGE_SECONDS;
    const double gap = static_cast<double>(counts.longest_work_ticks) * INSTRUCTIONS_PER_TICK;
    const double fifo_us = FIFO_BYTES * 10 / LINE_RATE * 1e6;
    printf("%s: %.0f bytes, %.0f packed (%.2f:1); %.3g instructions, %.1f per packed byte, %.1f per byte;"
           " at 52 MHz: decoding %.0f KB/s packed = %.0f KB/s written, beside the flash's page programming"
           " at %.0f KB/s (the line at %.0f carries %.0f KB/s); without a look at the line: at most %.0f"
           " instructions of work (%.0f cycles, %.0f us), %u us of flash waits, and the longest stretch"
           " work and wait together %.0f us (the FIFO lasts %.0f us at %.0f; half of it %.0f us);"
           " comparing: %.1f instructions per byte hashed sector by sector before a write, %.1f for the"
           " region's digest after it, %.3f s per MiB at 52 MHz%s\n",
           path, size, packed, size / packed, instructions, per_packed, instructions / size,
           1 / cpu_seconds / 1000, written_rate / 1000, program_rate / 1000, LINE_RATE,
           LINE_BYTES_PER_SECOND / 1000, gap, gap * CYCLES_PER_INSTRUCTION,
           gap * CYCLES_PER_INSTRUCTION / CLOCK_HZ * 1e6, counts.longest_flash_wait_us,
           counts.longest_stretch_ns / 1000.0, fifo_us, LINE_RATE, fifo_us / 2, per_sector_byte, per_digest_byte,
           (per_sector_byte + per_digest_byte) * CYCLES_PER_INSTRUCTION / CLOCK_HZ * 1048576,
           flashemu_lost() != 0 ? " [bytes lost]" : "");
    status = 0;
  }
  flasher_client_stop();
  unlink(flash);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: flasher_icount FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) status |= measure(argv[i]);
  return status;
}
