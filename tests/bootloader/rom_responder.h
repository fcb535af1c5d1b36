// A ROM bootloader stand-in on the in-memory line: it decodes every request frame the program
// writes and feeds back the responses its answer function gives, framed by the tests' own SLIP
// code (tests/support/slip_frames.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rom {

struct request {
  uint8_t direction = 0;
  uint8_t command = 0;
  uint16_t length = 0;  // the header's length field
  uint32_t checksum = 0;
  std::vector<uint8_t> payload;
  bool bad_escape = false;

  uint32_t word(size_t index) const;  // little-endian payload word
};

// A response packet before framing: direction, command, length, value, body.
std::vector<uint8_t> packet(uint8_t command, uint32_t value, const std::vector<uint8_t>& body = {0, 0},
                            uint8_t direction = 1);

constexpr uint32_t ANSWER_VALUE = 0x0000ABCD;  // the value field of every default answer
constexpr uint32_t SYNC_VALUE = 0x20120707;

// Eight SYNC answers to SYNC, one accepting answer (status 0 0) to anything else.
std::vector<std::vector<uint8_t>> default_answers(const request& r);

class responder {
 public:
  // Becomes the fake port's write handler (again after every fake_port::reset).
  void attach();
  responder() = default;
  ~responder();
  responder(const responder&) = delete;
  responder& operator=(const responder&) = delete;

  // Packets (unframed) to send back for a request; empty: stay silent.
  std::function<std::vector<std::vector<uint8_t>>(const request&)> answer = default_answers;

  const std::vector<request>& requests() const { return requests_; }
  std::vector<request> requests_of(uint8_t command) const;
  void clear() { requests_.clear(); }

 private:
  void take(uint8_t byte);

  std::vector<request> requests_;
  std::vector<uint8_t> raw_;  // the frame so far, still escaped
  bool in_frame_ = false;
};

}  // namespace rom
