/*
 * Splits captured output at newlines so that tests can look for whole lines; matching is by
 * equality, so text that is only part of a longer line does not count.
 */
#include "tests/bootloader/fixture.h"

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Stepping past the newline means a final one adds no empty line: "a\n" gives just "a".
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
