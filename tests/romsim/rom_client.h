// A minimal host for the simulator's tests: it opens the terminal, sends request frames and
// reads answer frames, with the tests' own SLIP code (tests/support/slip_frames.h), which it
// shares with neither the tool nor the simulator.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_data.h"

using bytes = std::vector<uint8_t>;

struct answer {
  uint8_t direction = 0;
  uint8_t command = 0;
  uint16_t length = 0;
  uint32_t value = 0;
  bytes body;
  size_t text_before = 0;   // bytes outside frames read in front of it
  bool bad_escape = false;  // the frame held an invalid escape sequence
};

class rom_client {
 public:
  ~rom_client() { close(); }

  bool open(const std::string& path, speed_t speed = B115200);
  void close();
  int fd() const { return fd_; }

  bool write_raw(const bytes& data);
  // Sends one request frame. Without a checksum, the checksum of the whole payload is sent.
  bool send(uint8_t command, const bytes& payload);
  bool send(uint8_t command, const bytes& payload, uint32_t checksum);
  // As send(), but with the given length field whatever the payload's size.
  bool send_with_length(uint8_t command, uint16_t length, const bytes& payload, uint32_t checksum);

  // The next frame, waiting up to timeout_s for it.
  std::optional<answer> receive(double timeout_s = 2);
  // Frames until none has come for quiet_s.
  std::vector<answer> receive_all(double quiet_s = 0.3);
  // Raw bytes until none has come for quiet_s (or the line hung up).
  bytes read_raw(double quiet_s = 0.3);
  // The line has hung up (a read saw the end of input or an error).
  bool hung_up() const { return hung_up_; }

 private:
  // Reads more bytes into pending_, waiting up to timeout_s; false when none came.
  bool fill(double timeout_s);

  int fd_ = -1;
  bytes pending_;
  bool hung_up_ = false;
};

// Little-endian words as payload bytes.
bytes le_words(std::initializer_list<uint32_t> words);
bytes operator+(bytes a, const bytes& b);

bytes sync_payload();
// A FLASH_DOWNLOAD_DATA or RAM_DOWNLOAD_DATA payload: length, sequence, 0, 0, data.
bytes data_payload(uint32_t sequence, const bytes& data);

