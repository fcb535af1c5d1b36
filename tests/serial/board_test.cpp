/*
 * Checks board lookup, the table walk and the reset sequences against a fake port that logs line
 * changes, breaks and waits as text, so order and delays compare exactly without hardware. The
 * resets go through run, which clears that shared log first. A new board needs a sequence case
 * here and a place in the walk's list and limit.
 */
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const board_entry* board = board_find(c.name);
    // A null board also yields empty sequences, so without this check a missing "none" would pass.
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(run(board_reset_into_bootloader, board), c.bootloader);
    EXPECT_EQ(run(board_reset_into_app, board), c.app);
  }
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
    // Stops a walk that loops at the sixth name.
    ASSERT_LE(names.size(), 5u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"none", "lumo", "zindo", "nodemcu", "dtrset"}));
  EXPECT_EQ(board_next(nullptr), nullptr);
  EXPECT_STREQ(board_name(nullptr), "");
}

}  // namespace
