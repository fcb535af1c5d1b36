// A RAM program on the emulated chip: when a RAM download ends with a jump, the line is handed
// over to the downloaded program running on our ESP8266 machine (tools/flashemu), over the
// simulator's own flash. Usually that program is the flasher quarvel embeds (event
// "flasher_start"); any other program runs the same way (event "program_start").
//
// While it runs, every byte from the host goes to the emulated UART, which paces it at its own
// rate, and every byte the flasher sends comes back to the host. Bytes that cross while the host's
// terminal and the chip's UART are at different rates are lost, as on a real line, where they
// would arrive as noise. The host's bytes are also watched for a ROM SYNC frame, which stands for
// a reset into the bootloader: the session ends and the ROM answers it.
//
// The flash: the emulator works on the simulator's flash file in place (on a temporary copy when
// the simulator has none), and when the session ends the simulator's flash is read back from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "flashemu.h"

namespace romsim {

struct flasher_session_config {
  bool flash_timings = false;   // erases and programming take the chip's time
  int64_t damage_to_chip = -1;  // the N-th byte (from 1) the host sends in a session is damaged
  int64_t damage_to_host = -1;  // the N-th byte the flasher sends in a session is damaged
  int64_t corrupt_page = -1;    // the test ROM corrupts the program operation N-th (from 0)
  int64_t spoil_read = -1;      // every other flash read covering this address is spoiled
  bool never_start = false;     // the flasher never starts, so it never announces
  bool flash_timings_max = false;  // the flash's datasheet maxima (with flash_timings)
  bool short_erase = false;     // every erase leaves the last byte of its sector or block
  uint32_t flash_id = 0;        // the JEDEC ID the flash answers; 0: from its size
  const char* emulator = nullptr;
};

void flasher_session_init(const flasher_session_config& config);

// The emulator a session runs (--emulator, else the default of flashemu.h), and whether it is
// there to run.
std::string flasher_session_emulator();
bool flasher_session_emulator_present();

// Whether the RAM holds exactly the flasher image that quarvel embeds and entry is its entry.
bool holds_flasher_image(uint32_t entry);

// Called when the chip jumps to entry at the end of a RAM download, the host's terminal at rate:
// starts a session that runs the count segments. True when a session runs.
bool flasher_session_start(uint32_t entry, uint32_t rate, const flashemu_segment* segments, size_t count);
bool flasher_session_active();

// Bytes the host sent, with the host's terminal at host_rate.
void flasher_session_from_host(const uint8_t* bytes, size_t count, uint32_t host_rate);
// Bytes the flasher sent that have crossed the line by now; host_rate as above.
size_t flasher_session_to_host(uint8_t* buffer, size_t room, uint32_t host_rate);
// Readable while the flasher has bytes for the host or the emulator has ended; -1 without a
// session.
int flasher_session_fd();
// True when the emulator has ended (the flasher left, or it crashed).
bool flasher_session_ended();

// How the chip is left when a session ends.
enum class flasher_exit {
  none,         // stopped from outside (a SYNC, the simulator's stop), or no session
  loader,       // the flasher jumped to the reset vector: the chip is back in its UART loader
  application,  // the flasher left through the ROM's boot path: the application runs
  crashed,      // a CPU exception, a ROM function used as the ROM refuses, or no emulator
};

// Ends the session: stops the emulator and reads the flash back. reason goes to the log.
flasher_exit flasher_session_stop(const char* reason);

}  // namespace romsim
