#include "serial/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_port.h"

namespace {

using events = std::vector<std::string>;

// Takes the reset as a function pointer so both directions share one path; the log holds only this
// call's events.
events run(void (*reset)(const board_entry*), const board_entry* board) {
  fake_port::reset();
  reset(board);
  return fake_port::events();
}

TEST(Board, SequencesOfEveryBoard) {
  struct {
    const char* name;
    events bootloader;
    events app;
  } cases[] = {
      {"none", {}, {}},
      {"lumo",
       {"RTS on", "DTR on", "break", "wait 5", "RTS off", "wait 250", "DTR off"},
       {"DTR off", "RTS on", "wait 5", "RTS off"}},
      {"zindo",
       {"DTR off", "wait 5", "DTR on", "wait 5", "DTR off", "break"},
       {"DTR off", "wait 5", "DTR on"}},
      {"nodemcu",
       {"RTS on", "DTR off", "wait 5", "RTS off", "DTR on", "wait 50", "DTR off"},
       {"DTR off", "RTS on", "wait 5", "RTS off"}},
      {"dtrset", {"DTR on"}, {"DTR off"}},
      // The USB-Serial/JTAG port reads (RTS, DTR) as pairs: (0,0) (0,1) held (1,1) (1,0) held
      // (0,0) sets the download flag, then resets; one line changes at a time.
      {"usbjtag",
       {"RTS off", "DTR off", "DTR on", "wait 100", "RTS on", "DTR off", "wait 100", "RTS off"},
       {"RTS off", "DTR off", "RTS on", "wait 100", "RTS off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const board_entry* board = board_find(c.name);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(run(board_reset_into_bootloader, board), c.bootloader);
    EXPECT_EQ(run(board_reset_into_app, board), c.app);
  }
}

// Between two steps of the USB-Serial/JTAG sequence into the loader, the pair (RTS, DTR) the
// chip sees: it must pass (0,1) before it reaches (1,0), and never reset before the flag is set.
TEST(Board, UsbSerialJtagSetsTheFlagBeforeItResets) {
  const events steps = run(board_reset_into_bootloader, board_find("usbjtag"));
  bool rts = true;  // the worst start: RTS held, DTR clear
  bool dtr = false;
  std::vector<std::string> pairs;
  for (const std::string& e : steps) {
    if (e.rfind("RTS", 0) == 0) rts = e == "RTS on";
    if (e.rfind("DTR", 0) == 0) dtr = e == "DTR on";
    if (e.rfind("wait", 0) != 0) pairs.push_back(std::string(rts ? "1" : "0") + (dtr ? "1" : "0"));
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"00", "00", "01", "11", "10", "00"}));
}

TEST(Board, NoBoardTouchesNothing) {
  EXPECT_EQ(run(board_reset_into_bootloader, nullptr), events{});
  EXPECT_EQ(run(board_reset_into_app, nullptr), events{});
}

TEST(Board, FindIsExactAndCaseSensitive) {
  EXPECT_EQ(board_find("none"), board_first());
  const board_entry* nodemcu = board_find("nodemcu");
  ASSERT_NE(nodemcu, nullptr);
  EXPECT_STREQ(board_name(nodemcu), "nodemcu");
  // Near misses: other case, trailing space, a prefix, a longer name.
  for (const char* name : {"NodeMCU", "NODEMCU", "", "nodemcu ", "node", "nodemcu2", "None"}) {
    EXPECT_EQ(board_find(name), nullptr) << '"' << name << '"';
  }
  EXPECT_EQ(board_find(nullptr), nullptr);
}

TEST(Board, WalkListsTheTableInOrder) {
  std::vector<std::string> names;
  for (const board_entry* b = board_first(); b != nullptr; b = board_next(b)) {
    names.emplace_back(board_name(b));
    ASSERT_LE(names.size(), 6u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"none", "lumo", "zindo", "nodemcu", "dtrset", "usbjtag"}));
  EXPECT_EQ(board_next(nullptr), nullptr);
  EXPECT_STREQ(board_name(nullptr), "");
}

}  // namespace
