// A small client of the flasher's protocol (flasher/protocol.h) for tests and measurements: it
// runs the flasher image that quarvel uploads on the emulated chip (tools/flashemu) and speaks
// to it directly, without quarvel, so that the flasher is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flashemu.h"

using flasher_bytes = std::vector<uint8_t>;

struct flasher_response {
  uint8_t command = 0;
  uint32_t value = 0;
  uint8_t status = 0xFF;
  uint8_t error = 0xFF;
  flasher_bytes data;
};

// Starts the emulator with the committed flasher image; 0 with the reason on failure.
int flasher_client_start(const flashemu_config& config, std::string& error);
void flasher_client_stop();

// The request as it goes on the line: a SLIP frame with the header and CRC-32.
flasher_bytes flasher_request_frame(uint8_t command, const flasher_bytes& payload);
void flasher_client_send_raw(const flasher_bytes& bytes);
void flasher_client_send(uint8_t command, const flasher_bytes& payload);
// The next response whose CRC-32 is right, waiting at most seconds; 0 on time-out (responses
// with a wrong CRC-32 are counted in flasher_client_bad_frames and skipped).
int flasher_client_receive(flasher_response& response, double seconds);
uint32_t flasher_client_bad_frames();
// Bytes received outside of frames, or nothing at all, within seconds: the count of bytes seen.
size_t flasher_client_quiet(double seconds);

flasher_bytes flasher_words(std::initializer_list<uint32_t> words);

// Whole operations; each returns the failing response's error, or -1 when no answer came, or
// FLASHER_ERROR_NONE (0).
int flasher_client_request(uint8_t command, const flasher_bytes& payload, flasher_response& response,
                           double seconds);
// Raw deflate at level 9 of data, cut into packets of at most the announced slot's data (or of
// packet bytes of it, when not 0), sent with at most `slots` unanswered, then WRITE_END.
// response: the failing or the last answer.
// What an icount run measures of the data packets of a write (see flashemu_cycles and
// flashemu_take_longest): from the answer to WRITE_BEGIN to the answer to the last packet.
struct flasher_write_counts {
  uint64_t work_ticks = 0;
  uint64_t longest_work_ticks = 0;
  uint32_t longest_flash_wait_us = 0;
  uint32_t longest_stretch_ns = 0;
};
int flasher_client_write(uint32_t address, const flasher_bytes& data, flasher_response& response,
                         flasher_write_counts* counts = nullptr, size_t packet = 0);
int flasher_client_md5(uint32_t address, uint32_t size, flasher_bytes& digest);
int flasher_client_read(uint32_t address, uint32_t size, uint32_t packet, uint32_t window,
                        flasher_bytes& data, flasher_bytes& digest);

flasher_bytes flasher_md5_of(const flasher_bytes& data);
flasher_bytes flasher_deflate(const flasher_bytes& data);
