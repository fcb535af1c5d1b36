// The monitor's keys on an in-memory line and a console that types what the test gives it: the
// reset key runs the board's reset into the application (the modem lines a pseudo-terminal
// cannot show), other keys reach the chip in order, the exit key ends the monitor.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "log/log.h"
#include "monitor/monitor.h"
#include "serial/board.h"
#include "serial/console.h"
#include "tests/support/fake_port.h"

namespace {

std::deque<std::string> typing;  // what each console_read_keys call returns
std::string console_output;

}  // namespace

bool console_begin() { return true; }
size_t console_read_keys(uint8_t* keys, size_t size) {
  if (typing.empty()) return 0;
  const std::string next = typing.front();
  typing.pop_front();
  const size_t n = next.size() < size ? next.size() : size;
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint8_t>(next[i]);
  return n;
}
bool console_interrupted() { return false; }
bool console_write(const void* bytes, size_t count) {
  console_output.append(static_cast<const char*>(bytes), count);
  return true;
}
void console_end() {}

namespace {

class Keys : public testing::Test {
 protected:
  void SetUp() override {
    fake_port::reset();
    log_set_verbosity(0);
    typing.clear();
    console_output.clear();
  }
};

TEST_F(Keys, TheResetKeyResetsTheBoardIntoItsApplicationAndOtherKeysGoToTheChip) {
  typing = {"ab", std::string("c\x12") + "d", "", "\x1d" "e"};
  const serial_line link{"/dev/board", 115200, board_find("nodemcu"), false};
  EXPECT_EQ(monitor_command("74880", nullptr, link), 1);
  EXPECT_EQ(std::string(fake_port::written().begin(), fake_port::written().end()), "abcd");
  const std::vector<std::string> expected = {"open /dev/board 74880", "DTR off", "RTS on", "wait 5", "RTS off", "close"};
  EXPECT_EQ(fake_port::events(), expected);
  EXPECT_NE(console_output.find("[quarvel] resetting the board into its application\n"), std::string::npos)
      << console_output;
}

TEST_F(Keys, WithoutABoardTheResetKeySaysNothingCanResetIt) {
  typing = {"\x12", "\x1d"};
  const serial_line link{"/dev/board", 115200, nullptr, true};
  EXPECT_EQ(monitor_command("0", nullptr, link), 1);
  EXPECT_TRUE(fake_port::events().empty());  // the open port kept at its rate, no line touched
  EXPECT_NE(console_output.find("[quarvel] no -cd given: nothing can reset the board\n"), std::string::npos)
      << console_output;
}

}  // namespace
