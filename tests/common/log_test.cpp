/*
 * Pins how the command line sets the program-wide verbosity and how that level decides which lines
 * reach stdout and with which prefix. The tests set the level themselves, since it outlasts a
 * test.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Starts from 1, so a result is 1 plus the v's counted. args is taken by value because argv needs
// writable strings.
int scan(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  log_set_verbosity(1);
  log_scan_verbosity(static_cast<int>(argv.size()), argv.data());
  return log_get_verbosity();
}

TEST(LogScan, CountsVsAndStopsAtQ) {
  // Only the v's directly after the dash count, so -vxv gives 1 + 1 = 2; an argument starting with
  // -q gives 0 wherever it stands.
  struct {
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {{}, 1},
      {{"-v"}, 2},
      {{"-vv"}, 3},
      {{"-vvv"}, 4},
      {{"-v", "-vv"}, 4},
      {{"-vxv"}, 2},
      {{"-vq"}, 2},
      {{"-bv"}, 1},
      {{"-"}, 1},
      {{"vv"}, 1},
      {{"-v3"}, 2},
      {{"-vv", "-q"}, 0},
      {{"-q", "-vvv"}, 0},
      {{"-cf", "-quiet.bin"}, 0},
      {{"-cp", "-vv"}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.args), c.expected);
}

TEST(LogScan, KeepsTheCountIn8Bits) {
  // 1 + 127 = 128 wraps to -128 in a signed 8-bit count.
  EXPECT_EQ(scan({std::string(127, 'v').insert(0, "-")}), -128);
}

std::string capture(int verbosity, int level) {
  log_set_verbosity(verbosity);
  testing::internal::CaptureStdout();
  log_line(level, "m%d", 7);
  log_print(level, "<%s>", "p");
  return testing::internal::GetCapturedStdout();
}

TEST(LogLine, PrefixesByLevelAndFiltersByVerbosity) {
  EXPECT_EQ(capture(1, LEVEL_ERROR), "error: m7\n<p>");
  EXPECT_EQ(capture(1, LEVEL_WARNING), "warning: m7\n<p>");
  EXPECT_EQ(capture(1, LEVEL_INFO), "");
  EXPECT_EQ(capture(2, LEVEL_INFO), "m7\n<p>");
  EXPECT_EQ(capture(3, LEVEL_DEBUG), "\tm7\n<p>");
  EXPECT_EQ(capture(4, LEVEL_TRACE), "\t\tm7\n<p>");
  EXPECT_EQ(capture(9, 7), "\t\tm7\n<p>");
  EXPECT_EQ(capture(6, 7), "");
  EXPECT_EQ(capture(0, LEVEL_WARNING), "");
  // At 0, the level that -q sets, errors still pass while warnings do not.
  EXPECT_EQ(capture(0, LEVEL_ERROR), "error: m7\n<p>");
}

TEST(LogIncrease, StopsAt20) {
  log_set_verbosity(19);
  log_increase_verbosity();
  EXPECT_EQ(log_get_verbosity(), 20);
  log_increase_verbosity();
  EXPECT_EQ(log_get_verbosity(), 20);
}

}  // namespace
