// Command-line numbers. Values are read leniently, as strtol reads them (leading blanks, an
// optional sign, digits up to the first other character, no digits giving 0), and are reduced
// to 32 bits the same way on every build: the 64-bit reading saturates at the 64-bit range and
// the low 32 bits are kept.
#pragma once

#include <cstdint>

// base is 10 or 16; with 16 an optional 0x or 0X prefix is accepted.
int64_t parse_number(const char* text, int base);

// True when the whole text is one number of that base: leading blanks, an optional sign, the
// optional 0x prefix (base 16), at least one digit and nothing after the digits. The options
// that place or size flash and images take only such values: a typo such as 0x1G000 must not
// be read as 0x1.
bool is_whole_number(const char* text, int base);

inline int32_t parse_decimal32(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(parse_number(text, 10))));
}

inline uint32_t parse_hex32(const char* text) {
  return static_cast<uint32_t>(static_cast<uint64_t>(parse_number(text, 16)));
}

// A flash address or size as the -c options take it: a whole number of the base, not negative,
// within 32 bits. 0x100000000 must not wrap to 0 and -1000 must not become 0xFFFFF000, which
// would write over the boot sector or the top of the flash.
enum class number_reading { ok, malformed, negative, too_large };
number_reading read_u32(const char* text, int base, uint32_t& value);
// A line rate as -cs and -cm take it: a whole decimal number of bit/s from 0 to 0x7FFFFFFF (the
// largest rate a port takes); false for anything else. 0 keeps the line's rate. (-cb reads its
// rate as it always has: the low 32 bits, which must be positive.)
bool read_rate(const char* text, uint32_t& rate);
// What a refusal adds after the value: "" for a malformed one (the value says it), else
// " (negative)" or " (more than 32 bits)".
const char* number_reading_note(number_reading reading);

// A hexadecimal value that looks decimal: no 0x, at least four digits, all of them decimal, and
// a different number when read as decimal (-cz 4096 erases 0x4096 bytes, not 4096).
bool looks_decimal(const char* text);
