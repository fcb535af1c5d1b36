#include "tests/bootloader/rom_responder.h"

#include "tests/support/fake_port.h"

namespace rom {

uint32_t request::word(size_t index) const {
  const size_t at = index * 4;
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

std::vector<uint8_t> frame(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> f = {0xC0};
  for (uint8_t b : bytes) {
    if (b == 0xC0) {
      f.push_back(0xDB);
      f.push_back(0xDC);
    } else if (b == 0xDB) {
      f.push_back(0xDB);
      f.push_back(0xDD);
    } else {
      f.push_back(b);
    }
  }
  f.push_back(0xC0);
  return f;
}

std::vector<std::vector<uint8_t>> default_answers(const request& r) {
  if (r.command == 0x08) return std::vector<std::vector<uint8_t>>(8, packet(0x08, SYNC_VALUE));
  return {packet(r.command, ANSWER_VALUE)};
}

void responder::attach() {
  fake_port::set_on_write([this](const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) take(data[i]);
  });
}

responder::~responder() { fake_port::set_on_write(nullptr); }

std::vector<request> responder::requests_of(uint8_t command) const {
  std::vector<request> found;
  for (const auto& r : requests_)
    if (r.command == command) found.push_back(r);
  return found;
}

void responder::take(uint8_t byte) {
  if (byte == 0xC0) {
    if (!in_frame_ || frame_.empty()) {  // an opening marker (or two markers in a row)
      in_frame_ = true;
      return;
    }
    in_frame_ = false;
    request r;
    r.bad_escape = bad_escape_ || frame_.size() < 8;
    if (frame_.size() >= 8) {
      r.direction = frame_[0];
      r.command = frame_[1];
      r.length = static_cast<uint16_t>(frame_[2] | frame_[3] << 8);
      r.checksum = static_cast<uint32_t>(frame_[4]) | static_cast<uint32_t>(frame_[5]) << 8 |
                   static_cast<uint32_t>(frame_[6]) << 16 | static_cast<uint32_t>(frame_[7]) << 24;
      r.payload.assign(frame_.begin() + 8, frame_.end());
    }
    frame_.clear();
    bad_escape_ = false;
    requests_.push_back(r);
    for (const auto& p : answer(requests_.back())) fake_port::feed(frame(p));
    return;
  }
  if (!in_frame_) return;  // bytes between frames are ignored
  if (escape_) {
    escape_ = false;
    if (byte == 0xDC) {
      frame_.push_back(0xC0);
    } else if (byte == 0xDD) {
      frame_.push_back(0xDB);
    } else {
      bad_escape_ = true;
    }
  } else if (byte == 0xDB) {
    escape_ = true;
  } else {
    frame_.push_back(byte);
  }
}

}  // namespace rom
