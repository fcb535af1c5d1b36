/*
 * Turns command-line text into numbers of base 10 or 16. Form and value are handled apart:
 * is_whole_number judges the whole text, while parse_number takes the leading digits and saturates
 * instead of failing. read_u32 and read_rate ask the first before they use the second, then check
 * the range, and store a result only on success.
 */
#include "common/numbers.h"

#include <cstdint>

namespace {

// 99 lies above both bases, so the terminating zero ends a digit loop like any other non-digit.
// Letters past f give 16 or more and fail the same comparison.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool is_whole_number(const char* text, int base) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  // Skipped even when no digit follows, so a bare "0x" is refused by the next test.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (digit_value(*p) >= base) return false;
  while (digit_value(*p) < base) ++p;
  return *p == '\0';
}

int64_t parse_number(const char* text, int base) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // "0x" counts as a prefix only when a hexadecimal digit follows it, as strtol has it.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) p += 2;

  // Accumulate the magnitude as an unsigned 64-bit number, saturating at the limit of the
  // signed range for the sign given.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; digit_value(*p) < base; ++p) {
    const auto d = static_cast<uint64_t>(digit_value(*p));
    if (saturated) continue;
    // The test for magnitude * base + d > limit, rearranged so that it cannot overflow itself. In
    // base 10 without a minus sign, 922337203685477580 still takes a 7, but an 8 saturates.
    if (magnitude > (limit - d) / static_cast<uint64_t>(base)) {
      magnitude = limit;
      saturated = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + d;
    }
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // The negation of 2^63 is INT64_MIN itself; do it in unsigned arithmetic.
  return static_cast<int64_t>(~magnitude + 1);
}

number_reading read_u32(const char* text, int base, uint32_t& value) {
  if (!is_whole_number(text, base)) return number_reading::malformed;
  // A number too long for 64 bits comes back saturated, so it still fails one of the range checks
  // below. "-0" reads as 0 and passes.
  const int64_t number = parse_number(text, base);
  if (number < 0) return number_reading::negative;
  if (number > int64_t{UINT32_MAX}) return number_reading::too_large;
  value = static_cast<uint32_t>(number);
  return number_reading::ok;
}

const char* number_reading_note(number_reading reading) {
  switch (reading) {
    case number_reading::negative:
      return " (negative)";
    case number_reading::too_large:
      return " (more than 32 bits)";
    case number_reading::ok:
    case number_reading::malformed:
      break;
  }
  return "";
}

bool looks_decimal(const char* text) {
  const char* p = text;
  while (is_blank(*p)) ++p;
  if (*p == '+') ++p;
  int digits = 0;
  for (; p[digits] != '\0'; ++digits) {
    if (p[digits] < '0' || p[digits] > '9') return false;
  }
  // "4096" qualifies, as 0x4096 is 16534; "0000" does not, being 0 in both bases.
  return digits >= 4 && parse_number(p, 10) != parse_number(p, 16);
}

bool read_rate(const char* text, uint32_t& rate) {
  if (!is_whole_number(text, 10)) return false;
  const int64_t value = parse_number(text, 10);
  if (value < 0 || value > 0x7FFFFFFF) return false;
  rate = static_cast<uint32_t>(value);
  return true;
}
