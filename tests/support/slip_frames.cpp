/*
 * Encodes and decodes SLIP data byte by byte: slip_frame wraps the output of slip_escape in
 * markers, and slip_unescape reverses the escaping on bytes already cut out between markers.
 */
#include "tests/support/slip_frames.h"

namespace {

constexpr uint8_t END = 0xC0;
constexpr uint8_t ESC = 0xDB;
constexpr uint8_t ESC_END = 0xDC;
constexpr uint8_t ESC_ESC = 0xDD;

}  // namespace

std::vector<uint8_t> slip_escape(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  out.reserve(data.size());
  for (uint8_t b : data) {
    if (b == END) {
      out.insert(out.end(), {ESC, ESC_END});
    } else if (b == ESC) {
      out.insert(out.end(), {ESC, ESC_ESC});
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::vector<uint8_t> slip_frame(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame = {END};
  const std::vector<uint8_t> escaped = slip_escape(data);
  frame.insert(frame.end(), escaped.begin(), escaped.end());
  frame.push_back(END);
  return frame;
}

std::vector<uint8_t> slip_unescape(const uint8_t* begin, const uint8_t* end, bool* bad_escape) {
  std::vector<uint8_t> out;
  *bad_escape = false;
  for (const uint8_t* p = begin; p < end; ++p) {
    if (*p != ESC) {
      out.push_back(*p);
    } else if (p + 1 < end && (p[1] == ESC_END || p[1] == ESC_ESC)) {
      // ++p consumes the second byte of the pair: DB DC 07 gives C0 07. In the branch below only
      // the DB is skipped, so DB 05 gives 05.
      out.push_back(*++p == ESC_END ? END : ESC);
    } else {
      *bad_escape = true;
    }
  }
  return out;
}
