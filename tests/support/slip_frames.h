// SLIP on the test side of the line, written apart from the program's and the simulator's, so
// that a framing fault in either is not hidden by the same fault here. A frame starts and ends
// with C0; inside it DB DC stands for C0 and DB DD for DB.
#pragma once

#include <cstdint>
#include <vector>

// The escaped form of data, without markers.
std::vector<uint8_t> slip_escape(const std::vector<uint8_t>& data);
// A whole frame: C0, the escaped bytes, C0.
std::vector<uint8_t> slip_frame(const std::vector<uint8_t>& data);
// The bytes between two markers, unescaped. An escape byte followed by anything but DC or DD is
// dropped (the byte after it is kept) and sets *bad_escape.
std::vector<uint8_t> slip_unescape(const uint8_t* begin, const uint8_t* end, bool* bad_escape);
