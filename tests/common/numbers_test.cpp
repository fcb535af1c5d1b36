/*
 * Checks the number readers on decimal and hexadecimal text, first at 64 bits and then cut to 32.
 * Bad input shows only in the value: text without digits gives 0, trailing characters are ignored,
 * and a value past the 64-bit range saturates.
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

// The 32-bit readers cut instead of clamping: 4294967296 is 2^32, whose low 32 bits are 0, and
// 2147483648 sets the top bit alone, which reads as INT32_MIN.
TEST(ParseNumber, KeepsTheLow32BitsOnEveryBuild) {
  EXPECT_EQ(parse_decimal32("4294967296"), 0);
  EXPECT_EQ(parse_decimal32("4294967295"), -1);
  EXPECT_EQ(parse_decimal32("2147483648"), INT32_MIN);
  EXPECT_EQ(parse_decimal32("-1"), -1);
  EXPECT_EQ(parse_decimal32("99999999999999999999"), -1);  // INT64_MAX's low half
  EXPECT_EQ(parse_hex32("123456789"), 0x23456789u);
  EXPECT_EQ(parse_hex32("-1"), 0xFFFFFFFFu);
}

}  // namespace
