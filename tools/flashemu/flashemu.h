// The emulated chip that runs a program the ROM loader was told to start (our flasher, or any
// other): QEMU with our ESP8266 machine (emulator/, -M esp8266, built by scripts/build-qemu.sh),
// the test ROM of flasher/testrom at the ROM's addresses, the downloaded segments where the host
// put them, and a flash file behind the machine's SPI0 flash controller with NOR behaviour
// (programming clears bits, erasing sets 0xFF) and the flash chip's timings.
//
// The caller sees the chip's UART0 as two byte streams:
//   - flashemu_send: bytes the host put on the line toward the chip. The machine takes them at
//     the UART's current rate (52 MHz / CLKDIV) into its 128-byte receive FIFO; a byte that
//     arrives while the FIFO is full is lost and sets the UART's overflow bit, as on the chip
//     (flashemu_lost counts them). The machine's clock is the host's, and a host can run the
//     emulated CPU more slowly than the chip runs: a byte that finds the FIFO full is lost only
//     when the chip's FIFO would be full too, when the flash's busy time since the program last
//     looked at the line and the most work a program may do between two looks (12,000
//     instructions, the bound the counted test holds the flasher to) fill the time the FIFO
//     lasts; otherwise the line waits. Measuring runs count instructions instead (-icount, 32 ns
//     an instruction), whatever the host's speed, and lose what the chip would lose.
//   - flashemu_receive: bytes the chip sent that have crossed the line by now, at the rate it
//     sent them at.
// The UART's rate starts at flashemu_config::rate and follows the divider the program sets; the
// bytes sent before a rate change leave at the old rate.
//
// Nothing blocks: a thread of this module does the pacing. flashemu_event_fd is readable while
// flashemu_receive has bytes, and once the emulator has ended; wait on it with poll() beside the
// host's own descriptors. One emulator at a time (the module keeps one state). Starting one makes
// the process ignore SIGPIPE, so that a write toward an emulator that has ended fails instead.
//
// The test ROM's exit codes, as flashemu_exited reports them:
//   0 the program jumped to the ROM's reset vector: the chip is back in its UART loader
//   1 the emulator refused to start (its own message is in the log: a flash file it cannot
//     use, an unknown option)
//   2 the program raised a CPU exception, used a ROM function as the chip's ROM refuses, or
//     called a ROM function that the test ROM does not provide (the cause is on the emulator's
//     standard error, which flashemu_log_path names)
//   3 the program left through the ROM's boot path: the application started
//  -1 the emulator died of a signal or could not run
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct flashemu_segment {
  uint32_t address;
  const uint8_t* bytes;
  size_t size;
};

struct flashemu_config {
  // The flash file, read and written in place by the machine's flash. It must hold at least
  // flash_size bytes (whole 64 KiB blocks); nothing past flash_size is touched.
  std::string flash_path;
  uint32_t flash_size = 4u << 20;
  // What the flash chip answers to a JEDEC ID read: manufacturer in bits 0-7, memory type in
  // 8-15, capacity in 16-23. 0: made from flash_size (capacity = log2 of it).
  uint32_t jedec_id = 0;
  // The line rate the ROM left the UART at when it started the flasher.
  uint32_t rate = 115200;
  // Each flash command keeps the flash busy for its typical datasheet time, in the machine's
  // time: 45 ms a 4 KiB sector, 150 ms a 64 KiB block, a page program 30 us and 2.5 us a byte
  // after the first, 10 ms a status write; with flash_timings_max its datasheet maximum (400 ms,
  // 2 s, 50 us and 12 us a byte, 15 ms). Off: they take no time.
  bool flash_timings = true;
  bool flash_timings_max = false;
  // No flash answers: every read of it gives 0xFF, and the ROM's wait for it never ends.
  bool no_flash = false;
  // Faults. corrupt_page: the program operation with this number (counting from 0, each of the
  // ROM's 32-byte program commands since the start) gets one bit cleared that the data had set,
  // so the flash then differs from what the flasher wrote. spoil_read: every other read of the
  // flash that covers this address, the first included, returns that byte with a bit flipped
  // (the flash keeps it). never_start: the test ROM never jumps to the flasher. short_erase:
  // every erase leaves the last byte of its sector or block as it was.
  int64_t corrupt_page = -1;
  int64_t spoil_read = -1;
  bool never_start = false;
  bool short_erase = false;
  // Measuring: flashemu_cycles then counts the chip's working time (see there).
  bool icount = false;
  // The emulator program; empty: flashemu_default_emulator().
  std::string emulator;
};

// The emulator: QUARVEL_EMULATOR from the environment when set, else the one an installed package
// ships beside the program (bin/../lib/quarvel/qemu-system-xtensa) when it is there, else the
// build for this tree (scripts/build-qemu.sh --path, when the project was configured).
std::string flashemu_default_emulator();
// Where an installed package keeps the emulator, beside the running program.
std::string flashemu_installed_emulator();
// 1 when the emulator (empty: the default one) is there to run.
int flashemu_available(const std::string& emulator);

// Starts the emulator with the test ROM and the segments (copied; the caller may free them), the
// test ROM jumping to entry as the ROM loader does at the end of a RAM download: whatever
// program the segments hold. 1 on success; 0 with the reason in error (the emulator missing, the
// flash file unusable, a segment outside the chip's RAM: 0x40100000-0x4010FFFF,
// 0x3FFE8000-0x3FFFFFFF).
int flashemu_start(const flashemu_config& config, const flashemu_segment* segments, size_t count,
                   uint32_t entry, std::string& error);

// Queues bytes the host sent toward the chip.
void flashemu_send(const uint8_t* bytes, size_t count);
// Copies up to room bytes that have arrived from the chip; returns how many.
size_t flashemu_receive(uint8_t* buffer, size_t room);
// Readable while flashemu_receive has bytes or the emulator has ended; -1 when not started.
int flashemu_event_fd();
// The emulator's process id while it runs; -1 otherwise. The emulator gets SIGKILL when the
// thread that started it ends, so start it from the thread that lives as long as it should.
int flashemu_pid();

// The UART's current rate in bit/s (the ROM's rate scaled by the divider change).
uint32_t flashemu_rate();
// Bytes lost to a full receive FIFO since the start.
uint64_t flashemu_lost();
// Nanoseconds the emulator's CPU thread slept so far while the program only polled an empty line
// (the machine idles then, without -icount; what the program sees is the same).
uint64_t flashemu_idle_ns();
// The erase commands the flash took since the start, by kind.
struct flashemu_erases {
  uint64_t sectors = 0;
  uint64_t blocks = 0;
  uint64_t chips = 0;
};
flashemu_erases flashemu_erase_counts();
// The machine's clock when measuring: one instruction every FLASHEMU_NS_PER_INSTRUCTION ns;
// CCOUNT at 52 MHz.
constexpr double FLASHEMU_NS_PER_INSTRUCTION = 32;
constexpr double FLASHEMU_NS_PER_TICK = 1000.0 / 52;
// CCOUNT ticks (52 MHz) spent working so far, as of the last byte that left the chip (measuring
// only, see flashemu_config::icount; 0 otherwise): time between two looks at an empty receive
// FIFO less than 20 us apart (the program polling the line) and time with the flash busy are
// not work.
uint64_t flashemu_cycles();
// Since the last call: between two looks of the program at the receive FIFO's count, the most
// working CCOUNT ticks (52 MHz), the most microseconds with the flash busy, and the longest
// stretch in nanoseconds, the two together: how long the chip leaves the line unread. Stretches
// under 50 us are not counted.
void flashemu_take_longest(uint64_t& work_ticks, uint32_t& flash_wait_us, uint32_t& stretch_ns);

// The test ROM's exit codes of the table above that say how the flasher left.
constexpr int FLASHEMU_EXIT_RESET = 0;
constexpr int FLASHEMU_EXIT_BOOT = 3;

// 1 once the emulator has ended, with its exit code in code (see the table above); 0 while it
// runs.
int flashemu_exited(int& code);
// The file that holds the emulator's standard error (its own messages, the test ROM's reports).
const std::string& flashemu_log_path();

// Ends the emulator if it still runs, waits for it and removes its temporary files. Safe to call
// when nothing runs. The flash file is complete once this returns.
void flashemu_stop();
