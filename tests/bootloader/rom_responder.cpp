/*
 * Bytes written to the fake port are gathered one by one into SLIP frames, decoded into requests,
 * recorded, and answered from within the same write handler by feeding framed packets back to the
 * port. A frame split over several writes still decodes, because the partial frame is kept between
 * calls.
 */
#include "tests/bootloader/rom_responder.h"

#include "tests/support/fake_port.h"
#include "tests/support/slip_frames.h"

namespace rom {

uint32_t request::word(size_t index) const {
  const size_t at = index * 4;
  // A word that would run past the payload yields this marker instead of reading out of bounds:
  // with 16 bytes, index 3 is the last real word.
  if (at + 4 > payload.size()) return 0xDEADDEAD;
  return static_cast<uint32_t>(payload[at]) | static_cast<uint32_t>(payload[at + 1]) << 8 |
         static_cast<uint32_t>(payload[at + 2]) << 16 | static_cast<uint32_t>(payload[at + 3]) << 24;
}

std::vector<uint8_t> packet(uint8_t command, uint32_t value, const std::vector<uint8_t>& body, uint8_t direction) {
  std::vector<uint8_t> p(8 + body.size());
  p[0] = direction;
  p[1] = command;
  p[2] = static_cast<uint8_t>(body.size());
  p[3] = static_cast<uint8_t>(body.size() >> 8);
  for (int i = 0; i < 4; ++i) p[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  for (size_t i = 0; i < body.size(); ++i) p[8 + i] = body[i];
  return p;
}

std::vector<std::vector<uint8_t>> default_answers(const request& r) {
  if (r.command == 0x08) return std::vector<std::vector<uint8_t>>(8, packet(0x08, SYNC_VALUE));
  // READ_REG of the chip word reads an ESP8266's, which the flasher is loaded into only.
  if (r.command == 0x0A && r.payload.size() == 4 && r.word(0) == 0x40001000) return {packet(r.command, 0xFFF0C101)};
  return {packet(r.command, ANSWER_VALUE)};
}

void responder::attach() {
  fake_port::set_on_write([this](const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) take(data[i]);
  });
}

// The handler holds a raw pointer to this object, so it must be removed before the object goes
// away.
responder::~responder() { fake_port::set_on_write(nullptr); }

std::vector<request> responder::requests_of(uint8_t command) const {
  std::vector<request> found;
  for (const auto& r : requests_)
    if (r.command == command) found.push_back(r);
  return found;
}

void responder::take(uint8_t byte) {
  if (byte != 0xC0) {
    if (in_frame_) raw_.push_back(byte);  // bytes between frames are ignored
    return;
  }
  // With nothing collected yet, a second marker counts as another opening, so C0 C0 starts one
  // frame and records no empty request.
  if (!in_frame_ || raw_.empty()) {  // an opening marker (or two markers in a row)
    in_frame_ = true;
    return;
  }
  in_frame_ = false;
  bool bad_escape = false;
  const std::vector<uint8_t> frame = slip_unescape(raw_.data(), raw_.data() + raw_.size(), &bad_escape);
  raw_.clear();
  request r;
  // A frame too short for the 8-byte header is still recorded and answered, flagged here and with
  // its other fields left at zero.
  r.bad_escape = bad_escape || frame.size() < 8;
  if (frame.size() >= 8) {
    r.direction = frame[0];
    r.command = frame[1];
    r.length = static_cast<uint16_t>(frame[2] | frame[3] << 8);
    r.checksum = static_cast<uint32_t>(frame[4]) | static_cast<uint32_t>(frame[5]) << 8 |
                 static_cast<uint32_t>(frame[6]) << 16 | static_cast<uint32_t>(frame[7]) << 24;
    r.payload.assign(frame.begin() + 8, frame.end());
  }
  // Stored before answering, so an answer function that looks at requests() already sees the
  // current one.
  requests_.push_back(r);
  for (const auto& p : answer(requests_.back())) fake_port::feed(slip_frame(p));
}

}  // namespace rom
