/*
 * Checks two ways of reading numbers from text, a lenient one and a strict one. The lenient
 * readers stop at the first character that does not fit, give 0 when there is no digit and
 * saturate at 64 bits; the 32-bit forms then keep the low half. The strict reader instead reports
 * why a text is refused. A last check covers digits that would give another value if read as
 * hexadecimal.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct number_case {
  const char* text;
  int base;
  int64_t expected;
};

TEST(ParseNumber, ReadsLikeStrtolOnA64BitBuild) {
  const number_case cases[] = {
      {"", 10, 0},
      {"abc", 10, 0},
      {"  42", 10, 42},
      {"\t-17x", 10, -17},
      {"+8", 10, 8},
      {"4k", 10, 4},
      {"0x1000", 10, 0},          // decimal stops at the x
      {"0x1000", 16, 0x1000},
      {"1000", 16, 0x1000},
      {"0X1f", 16, 0x1f},
      {"0x", 16, 0},              // no digit after the prefix: the 0 alone is read
      {"0xg", 16, 0},
      {"-0x10", 16, -16},
      {"9223372036854775807", 10, INT64_MAX},
      {"9223372036854775808", 10, INT64_MAX},   // saturates
      {"99999999999999999999999", 10, INT64_MAX},
      {"-9223372036854775808", 10, INT64_MIN},
      {"-99999999999999999999999", 10, INT64_MIN},
      {"ffffffffffffffffff", 16, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_number(c.text, c.base), c.expected) << c.text << " base " << c.base;
  }
}

TEST(ParseNumber, KeepsTheLow32BitsOnEveryBuild) {
  EXPECT_EQ(parse_decimal32("4294967296"), 0);
  EXPECT_EQ(parse_decimal32("4294967295"), -1);
  EXPECT_EQ(parse_decimal32("2147483648"), INT32_MIN);
  EXPECT_EQ(parse_decimal32("-1"), -1);
  EXPECT_EQ(parse_decimal32("99999999999999999999"), -1);  // INT64_MAX's low half
  // Nine hex digits make 36 bits; the leading 1 lies above bit 31 and is dropped.
  EXPECT_EQ(parse_hex32("123456789"), 0x23456789u);
  EXPECT_EQ(parse_hex32("-1"), 0xFFFFFFFFu);
}

// Flash addresses and sizes: whole, not negative, within 32 bits; nothing wraps.
TEST(ReadU32, RefusesWhatWouldWrapOrBeNegative) {
  // The row 0x1000000000001000 matters because its low 32 bits alone are 0x1000, a plausible
  // address, so the range must be checked before narrowing. "-0" is accepted, since its value is
  // not below zero.
  const struct {
    const char* text;
    int base;
    number_reading reading;
    uint32_t value;
  } cases[] = {
      {"0xFFFFFFFF", 16, number_reading::ok, 0xFFFFFFFFu},
      {" +1000", 16, number_reading::ok, 0x1000},
      {"-0", 16, number_reading::ok, 0},
      {"0x100000000", 16, number_reading::too_large, 0},
      {"0x1000000000001000", 16, number_reading::too_large, 0},
      {"ffffffffffffffffffff", 16, number_reading::too_large, 0},
      {"-1000", 16, number_reading::negative, 0},
      {"-0x1", 16, number_reading::negative, 0},
      {"0x1G000", 16, number_reading::malformed, 0},
      {"", 16, number_reading::malformed, 0},
      {"4294967295", 10, number_reading::ok, 0xFFFFFFFFu},
      {"4294967296", 10, number_reading::too_large, 0},
  };
  for (const auto& c : cases) {
    // Refused rows expect 0, so the variable needs a known start before each read.
    uint32_t value = 0;
    EXPECT_EQ(read_u32(c.text, c.base, value), c.reading) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  EXPECT_STREQ(number_reading_note(number_reading::too_large), " (more than 32 bits)");
  EXPECT_STREQ(number_reading_note(number_reading::negative), " (negative)");
  EXPECT_STREQ(number_reading_note(number_reading::malformed), "");
}

// "4096" read as hexadecimal is 16534, so the two readings disagree. "0009" is 9 either way and
// does not count, nor does "999", which is too short. Longer runs of digits count as well.
TEST(LooksDecimal, FourDecimalDigitsWithoutPrefixThatReadDifferently) {
  for (const char* text : {"4096", "1000", " +65536", "0010", "99999999999"}) EXPECT_TRUE(looks_decimal(text)) << text;
  // A prefix, a hex letter, a minus sign or a trailing space each rules a text out, whereas the
  // leading space and plus of " +65536" above do not.
  for (const char* text : {"0x4096", "999", "1F00", "0000", "0009", "", "-4096", "4096 "}) {
    EXPECT_FALSE(looks_decimal(text)) << text;
  }
}

}  // namespace
