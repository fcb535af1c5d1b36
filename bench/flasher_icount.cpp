// Emulated instructions the flasher spends per compressed byte of a write, counted with
// -icount shift=0 on the emulated lx106, and what that means for the chip at 80 MHz.
//
//   flasher_icount FILE...      one line per file; every file is written at 0 at 115200 bit/s
//                               (flash timings off: they are modelled, not executed) and
//                               checked by its MD5
//
// The line rate does not change the count (idle time is left out); 115200 leaves the emulator,
// which runs slowly while it counts, time enough for every unit of work before the FIFO fills.
//
// The count is of the flasher's work only: the test ROM leaves out the time in its idle wait
// and in empty polls of the FIFO, and the time its delays take. What is counted is CCOUNT, which
// the emulator runs at 40 MHz against a virtual clock of one instruction per nanosecond: one
// tick is 25 instructions (the rounding evens out over the many intervals).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "flasher_client.h"
#include "tests/support/run_program.h"
#include "protocol.h"

namespace {

constexpr double kInstructionsPerTick = 25;
constexpr double kClockHz = 80e6;
constexpr double kPageSeconds = 0.0007;  // the modelled program time of a 256-byte page
constexpr double kLineBytesPerSecond = 921600 / 10.0;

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
  flasher_bytes digest;
  flasher_write_counts counts;
  if (!flasher_client_start(config, error)) {
    fprintf(stderr, "flasher_icount: %s\n", error.c_str());
  } else if (!flasher_client_receive(r, 5)) {
    fprintf(stderr, "flasher_icount: the flasher did not announce itself\n");
  } else if (flasher_client_write(0, data, r, &counts) != 0) {
    fprintf(stderr, "flasher_icount: the write failed (error %d, command 0x%02X, %llu bytes lost)\n", r.error,
            r.command, static_cast<unsigned long long>(flashemu_lost()));
  } else if (flasher_client_md5(0, static_cast<uint32_t>(data.size()), digest) != 0 ||
             digest != flasher_md5_of(data)) {
    fprintf(stderr, "flasher_icount: the flash does not hold the file\n");
  } else {
    const double packed = static_cast<double>(flasher_deflate(data).size());
    const double size = static_cast<double>(data.size());
    const double instructions = static_cast<double>(counts.work_ticks) * kInstructionsPerTick;
    const double per_packed = instructions / packed;
    // The chip decodes and programs one after the other: per compressed byte, the CPU's time at
    // one instruction per cycle plus the pages' program time.
    const double cpu_seconds = per_packed / kClockHz;
    const double flash_seconds = size / packed * kPageSeconds / 256;
    const double packed_rate = 1 / (cpu_seconds + flash_seconds);
    const double gap = static_cast<double>(counts.longest_work_ticks) * kInstructionsPerTick;
    printf("%s: %.0f bytes, %.0f packed (%.2f:1); %.3g instructions, %.1f per packed byte, %.1f per byte;"
           " at 80 MHz: decoding %.0f KB/s packed, with page programming %.0f KB/s packed = %.0f KB/s"
           " written (the line at 921600 carries %.0f KB/s); the longest stretch without a look at the"
           " line: %.0f instructions (%.0f us at 80 MHz) and %u us of flash waits%s\n",
           path, size, packed, size / packed, instructions, per_packed, instructions / size,
           1 / cpu_seconds / 1000, packed_rate / 1000, packed_rate * size / packed / 1000,
           kLineBytesPerSecond / 1000, gap, gap / kClockHz * 1e6, counts.longest_flash_wait_us, flashemu_lost() != 0 ? " [bytes lost]" : "");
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
