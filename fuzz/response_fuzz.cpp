// Fuzz target for receiving bootloader responses: the input is what the line delivers. The
// exchange reads it response by response (SLIP decoding, header, body, closing marker, the
// direction and command check and the status byte of the data commands) over the in-memory
// line, cycling through a read-only call and real commands until the input is used up.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bootloader/module_state.h"
#include "bootloader/rom/exchange.h"
#include "fuzz/fuzz_support.h"
#include "log/log.h"
#include "serial/serialport.h"
#include "tests/support/fake_port.h"

namespace {

struct call {
  uint8_t command;
  uint16_t length;
  uint32_t timeout_ms;
  bool in_data_transfer;
  bool in_sync;
};

// A read-only call, the data command whose answer carries the status byte, the
// synchronisation, a begin with its own time limit, the finish, a request without payload and a
// RAM data block, in turn.
const call calls[] = {
    {RESPONSE_ONLY, 0, 0, false, false},
    {FLASH_DOWNLOAD_DATA, FLASH_PAYLOAD_SIZE, 0, true, false},
    {SYNC, SYNC_PAYLOAD_SIZE, 0, false, true},
    {FLASH_DOWNLOAD_BEGIN, 16, 3000, false, false},
    {RESPONSE_ONLY, 0, 1000, false, true},
    {FLASH_DOWNLOAD_FINISH, 4, 0, false, false},
    {RAM_DOWNLOAD_DATA, 16 + 64, 0, true, false},
    {SET_FLASH_PARAMS, 24, 0, false, false},
    {RAM_DOWNLOAD_FINISH, 0, 0, true, false},
};

[[noreturn]] void fail(const char* what) { fuzz_fail("response_fuzz", what); }

uint8_t flash_payload[FLASH_PAYLOAD_SIZE];
uint8_t ram_payload[RAM_PAYLOAD_SIZE];

const uint8_t* payload_for(uint8_t command) {
  if (command == SYNC) return rom_sync_payload();
  if (command == RAM_DOWNLOAD_DATA) return ram_payload;
  return flash_payload;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_everything("response_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_port::reset();
  rom_exchange_reset_state();
  // Payload bytes of every value, 0xC0 and 0xDB among them, so that sending escapes.
  for (uint32_t i = 0; i < FLASH_PAYLOAD_SIZE; ++i) flash_payload[i] = static_cast<uint8_t>(i * 7);
  for (uint32_t i = 0; i < RAM_PAYLOAD_SIZE; ++i) ram_payload[i] = static_cast<uint8_t>(i * 13);
  fake_port::feed(data, size);
  const uint32_t limit = serialport_get_timeout();

  size_t turn = 0;
  while (fake_port::pending_input() > 0) {
    const size_t before = fake_port::pending_input();
    const call& c = calls[turn++ % (sizeof calls / sizeof calls[0])];
    rom_set_in_data_transfer(c.in_data_transfer);
    rom_set_in_sync(c.in_sync);
    const uint8_t* payload = c.length ? payload_for(c.command) : nullptr;
    rom_set_checksum(rom_payload_checksum(payload, c.length));
    (void)rom_send_command(c.command, payload, c.length, c.timeout_ms);
    // Every exchange takes at least the opening byte, and leaves the read time limit as it was.
    if (fake_port::pending_input() >= before) fail("an exchange read nothing");
    if (serialport_get_timeout() != limit) fail("the read time limit was not restored");
    // What went out is not looked at; dropping it keeps a long input from costing megabytes.
    fake_port::clear_written();
    fake_port::clear_events();
  }
  rom_set_in_data_transfer(false);
  rom_set_in_sync(false);
  // On a quiet line the exchange fails: nothing is answered that was not on the line.
  if (rom_send_command(RESPONSE_ONLY, nullptr, 0, 0) != 0) fail("an answer from an empty line");
  return 0;
}
