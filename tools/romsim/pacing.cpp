/*
 * Turns byte, sector and page counts into seconds for callers to wait out; nothing here sleeps.
 * The public functions share one file-wide state, which pacing_init fills and which must be set up
 * first. Two clocks, one per direction, hold the moment the line is next free. For input,
 * pacing_input_arrived comes before pacing_input_taken; for output, the start from
 * pacing_output_start goes back into pacing_output_sent.
 */
#include "pacing.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>

#include "protocol.h"
#include "serial/linux_termios2.h"

namespace romsim {
namespace {

constexpr double BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit
constexpr double SECTOR_ERASE_SECONDS = 0.045;
constexpr double BLOCK_ERASE_SECONDS = 0.150;  // a whole 64 KiB block at once
constexpr double PAGE_PROGRAM_SECONDS = 0.0007;
constexpr size_t PROGRAM_PAGE_SIZE = 256;

struct pacing_state {
  pacing_config config;
  uint32_t bits_per_second = 0;
  double input_clock = 0;
  double output_clock = 0;
};

pacing_state state;

// The B constants are codes, not rates, so they need a table; a code not listed, B0 included,
// gives 0.
uint32_t speed_value(speed_t speed) {
  struct speed_entry {
    speed_t code;
    uint32_t value;
  };
  static const speed_entry table[] = {
      {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
      {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
      {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
      {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
      {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
      {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
      {B3500000, 3500000}, {B4000000, 4000000},
  };
  for (const speed_entry& entry : table) {
    if (entry.code == speed) return entry.value;
  }
  return 0;
}


// The terminal's output rate in bit/s, 0 when it cannot be read.
uint32_t terminal_rate(int fd) {
  linux_termios2 tio{};
  // This request carries the rate as a plain number, so rates without a B constant work too; the
  // fallback knows only the table's.
  if (ioctl(fd, GET_TERMIOS2, &tio) == 0) return tio.c_ospeed;
  termios attributes{};
  if (tcgetattr(fd, &attributes) != 0) return 0;
  return speed_value(cfgetospeed(&attributes));
}

}  // namespace

void pacing_init(const pacing_config& config) {
  state = pacing_state{};
  state.config = config;
  // A paced line waits for the exact moment a byte has crossed; the default timer slack (50 us)
  // would add to every such wait.
  if (config.line_rate) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  pacing_refresh_speed();
}

void pacing_refresh_speed() {
  state.bits_per_second = 0;
  // A rate of 0 is what switches pacing off: pacing_byte_seconds then returns 0 and the clocks
  // gain nothing.
  if (!state.config.line_rate) return;
  state.bits_per_second = terminal_rate(state.config.tty_fd);
}

uint32_t pacing_terminal_rate() { return terminal_rate(state.config.tty_fd); }

double pacing_byte_seconds() {
  return state.bits_per_second == 0 ? 0 : BITS_PER_BYTE / state.bits_per_second;
}

void pacing_input_arrived(double now) {
  pacing_refresh_speed();
  // Moves forward only: after a pause the line starts afresh at now, while bytes still crossing
  // keep their place in the queue.
  if (state.input_clock < now) state.input_clock = now;
}

void pacing_input_taken(size_t count) {
  // At 115200 bit/s, 1152 bytes push the clock on by 0.1 s.
  state.input_clock += static_cast<double>(count) * pacing_byte_seconds();
}

double pacing_input_done() { return state.input_clock; }

double pacing_output_start(double now) {
  return state.output_clock > now ? state.output_clock : now;
}

void pacing_output_sent(double start, size_t count) {
  state.output_clock = start + static_cast<double>(count) * pacing_byte_seconds();
}

double pacing_erase_seconds(uint32_t first_sector, uint32_t count) {
  // A set time per sector overrides the timing model, with no discount for whole blocks.
  if (state.config.erase_ms_set) return count * (state.config.erase_ms_per_sector / 1000.0);
  if (!state.config.flash_timings) return 0;
  // Sectors up to a block boundary one by one, whole blocks at once, then the rest.
  double seconds = 0;
  uint32_t sector = first_sector;
  const uint32_t end = first_sector + count;
  while (sector < end) {
    // Sectors 14 to 33 cost two single erases, one block (16 to 31) and two more singles: 4 *
    // 0.045 + 0.150 = 0.33 s.
    if (sector % SECTORS_PER_BLOCK == 0 && end - sector >= SECTORS_PER_BLOCK) {
      seconds += BLOCK_ERASE_SECONDS;
      sector += SECTORS_PER_BLOCK;
    } else {
      seconds += SECTOR_ERASE_SECONDS;
      ++sector;
    }
  }
  return seconds;
}

double pacing_program_seconds(size_t count) {
  if (!state.config.flash_timings) return 0;
  // Rounds up to whole pages: 257 bytes count as two, 0 bytes as none.
  return static_cast<double>((count + PROGRAM_PAGE_SIZE - 1) / PROGRAM_PAGE_SIZE) * PAGE_PROGRAM_SECONDS;
}

}  // namespace romsim
