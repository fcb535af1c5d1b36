#include "tests/bootloader/fixture.h"

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool has_line(const std::string& output, const std::string& line) { return count_lines(output, line) != 0; }

size_t count_lines(const std::string& output, const std::string& line) {
  size_t n = 0;
  for (const auto& l : split_lines(output))
    if (l == line) ++n;
  return n;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// Computed here on its own rather than with the module's function.
uint8_t checksum_of(const uint8_t* data, size_t size) {
  uint8_t sum = 0xEF;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum ^ data[i]);
  return sum;
}
