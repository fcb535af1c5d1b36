// The emulated chip that runs the flasher: an lx106 in qemu-system-xtensa (-M sim) with the test
// ROM of flasher/testrom, the uploaded segments loaded where the host put them, and a flash file
// with NOR behaviour (programming clears bits, erasing sets 0xFF) and the chip's flash timings.
//
// The caller sees the chip's UART as two byte streams:
//   - flashemu_send: bytes the host put on the line toward the chip. They are queued and enter the
//     emulated 128-byte receive FIFO at the UART's current rate (10 bits a byte); a byte that is
//     due while the FIFO is full is lost (flashemu_lost counts them) when the chip's would be
//     full too: when the flasher's flash waits since it last read the FIFO, and its own work at
//     52 MHz, kept it from reading for as long as the FIFO lasts. A FIFO full only because the
//     emulator ran slowly (a busy host) makes the line pause instead.
//   - flashemu_receive: bytes the chip sent that have crossed the line by now, at the same rate.
// The UART's rate starts at flashemu_config::rate and follows the divider the flasher sets; the
// bytes sent before a rate change leave at the old rate.
//
// Nothing blocks: a thread of this module does the pacing. flashemu_event_fd is readable while
// flashemu_receive has bytes, and once the emulator has ended; wait on it with poll() beside the
// host's own descriptors. One emulator at a time (the module keeps one state). Starting one makes
// the process ignore SIGPIPE, so that a write toward an emulator that has ended fails instead.
//
// The test ROM's exit codes, as flashemu_exit_code reports them:
//   0 the flasher jumped to the ROM's reset vector: the chip is back in its UART loader
//   1 the test ROM could not open the flash file, or the emulator refused to start (its own
//     message is in the log)
//   2 the flasher raised a CPU exception, or used a ROM function as the chip's ROM refuses (the
//     cause is on the emulator's standard error, which flashemu_log_path names)
//   3 the flasher left through the ROM's boot path: the application started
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
  // The flash file, read and written in place by the emulated ROM functions. It must hold at
  // least flash_size bytes; nothing past flash_size is touched.
  std::string flash_path;
  uint32_t flash_size = 4u << 20;
  // What the flash chip answers to a JEDEC ID read: manufacturer in bits 0-7, memory type in
  // 8-15, capacity in 16-23. 0: made from flash_size (capacity = log2 of it).
  uint32_t jedec_id = 0;
  // The line rate the ROM left the UART at when it started the flasher.
  uint32_t rate = 115200;
  // Erases and page programming take the chip's time, in real time: 45 ms a 4 KiB sector, 150 ms
  // a 64 KiB block, 0.7 ms a 256-byte page.
  bool flash_timings = true;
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
  // Deterministic instruction counting (-icount shift=0); flashemu_cycles then counts CCOUNT
  // ticks (40 MHz, one per 25 instructions) spent outside the flasher's idle waits.
  bool icount = false;
  // The emulator program; empty: qemu-system-xtensa from PATH.
  std::string emulator;
};

// 1 when qemu-system-xtensa (or config's emulator) can be found on this machine.
int flashemu_available(const std::string& emulator);

// Starts the emulator with the test ROM and the segments (copied; the caller may free them), the
// test ROM jumping to entry. 1 on success; 0 with the reason in error (the emulator missing, the
// flash file unusable, a segment outside the chip's RAM).
int flashemu_start(const flashemu_config& config, const flashemu_segment* segments, size_t count,
                   uint32_t entry, std::string& error);

// Queues bytes the host sent toward the chip.
void flashemu_send(const uint8_t* bytes, size_t count);
// Copies up to room bytes that have arrived from the chip; returns how many.
size_t flashemu_receive(uint8_t* buffer, size_t room);
// Readable while flashemu_receive has bytes or the emulator has ended; -1 when not started.
int flashemu_event_fd();

// The UART's current rate in bit/s (the ROM's rate scaled by the divider change).
uint32_t flashemu_rate();
// Bytes lost to a full receive FIFO since the start.
uint64_t flashemu_lost();
// CCOUNT ticks spent working (icount only, see flashemu_config::icount); 0 otherwise.
uint64_t flashemu_cycles();
// Since the last call (icount only): the most working CCOUNT ticks, and the most microseconds
// of flash waits, between two looks of the flasher at the receive FIFO; and the longest stretch
// between two looks as the chip would take it (its work at 52 MHz and 1.5 cycles an
// instruction plus its flash waits), in nanoseconds: how long the chip can leave the line
// unread. All are taken as the flasher reports them, with the bytes it sends.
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
