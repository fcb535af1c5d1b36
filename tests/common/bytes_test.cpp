// The little-endian helpers every field of a file or a frame goes through: known byte patterns
// in both directions, the widths kept apart, and the top bit of each width read as a value, not
// as a sign.
#include "common/le_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(Bytes, KnownPatternsBothWays) {
  // Four bytes on the wire are a 32-bit field, two a 16-bit one.
  struct {
    bytes wire;
    uint32_t value;
  } const cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0x01, 0x00, 0x00, 0x00}, 1},
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {{0x07, 0x07, 0x12, 0x20}, 0x20120707},  // the SYNC value as it crosses the line
      {{0x00, 0x00, 0x00, 0x80}, 0x80000000},  // the top bit: no sign
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFFFF},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {{0x80, 0x00, 0x00, 0x00}, 0x80},  // a high bit in the low byte stays there
      {{0x00, 0x00}, 0},
      {{0x34, 0x12}, 0x1234},
      {{0x00, 0x80}, 0x8000},
      {{0xFF, 0x7F}, 0x7FFF},
      {{0xFF, 0xFF}, 0xFFFF},
      {{0x80, 0x00}, 0x0080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wire.size() << " bytes, 0x" << std::hex << c.value);
    bytes out(c.wire.size(), 0xAA);
    if (c.wire.size() == 4) {
      EXPECT_EQ(get_u32le(c.wire.data()), c.value);
      put_u32le(out.data(), c.value);
    } else {
      EXPECT_EQ(get_u16le(c.wire.data()), c.value);
      put_u16le(out.data(), static_cast<uint16_t>(c.value));
    }
    EXPECT_EQ(out, c.wire);
  }
}

TEST(Bytes, EachWidthTouchesItsOwnBytesOnly) {
  // Writes into the middle of a buffer leave the bytes around them alone; reads take no byte
  // from beyond their width.
  bytes buffer(8, 0xEE);
  put_u16le(buffer.data() + 1, 0xBEEF);
  EXPECT_EQ(buffer, (bytes{0xEE, 0xEF, 0xBE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  put_u32le(buffer.data() + 3, 0xDEADC0DE);
  EXPECT_EQ(buffer, (bytes{0xEE, 0xEF, 0xBE, 0xDE, 0xC0, 0xAD, 0xDE, 0xEE}));

  const bytes wire = {0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(get_u16le(wire.data()), 0x2211);
  EXPECT_EQ(get_u16le(wire.data() + 3), 0x5544);
  EXPECT_EQ(get_u32le(wire.data() + 1), 0x55443322u);
}

TEST(Bytes, EveryByteValueInEveryPosition) {
  // Each byte value in each position of a word, the others zero: catches a shift or a mask
  // that is wrong for one position or for values with the top bit set.
  for (unsigned position = 0; position < 4; ++position) {
    for (unsigned value = 0; value < 256; ++value) {
      bytes wire(4, 0);
      wire[position] = static_cast<uint8_t>(value);
      const uint32_t word = static_cast<uint32_t>(value) << (8 * position);
      ASSERT_EQ(get_u32le(wire.data()), word) << position << " " << value;
      bytes out(4, 0xAA);
      put_u32le(out.data(), word);
      ASSERT_EQ(out, wire) << position << " " << value;
      if (position < 2) {
        ASSERT_EQ(get_u16le(wire.data()), static_cast<uint16_t>(word)) << position << " " << value;
        bytes half(2, 0xAA);
        put_u16le(half.data(), static_cast<uint16_t>(word));
        ASSERT_EQ(half, bytes(wire.begin(), wire.begin() + 2)) << position << " " << value;
      }
    }
  }
}

}  // namespace
