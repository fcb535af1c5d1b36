// One simulated board and one quarvel run against it, as a factory line or a developer's desk
// would do it: the simulated ROM bootloader on a pseudo-terminal, quarvel pointed at it, and
// afterwards what quarvel printed, how it ended, what crossed the line and what the flash holds.
//
//   board_setup setup;
//   setup.sim_options = {"--silent"};
//   const board_run run = run_board(setup, {"-cp", SIM_PORT, "-ce"});
//   EXPECT_EQ(run.result.status, 2);
//   EXPECT_EQ(request_names(run.log), "SYNC*9");
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/romsim_process.h"
#include "tests/support/run_program.h"

// Stands for the simulator's terminal in quarvel's arguments: {"-cp", SIM_PORT, ...}.
constexpr char SIM_PORT[] = "<simulator terminal>";

struct board_setup {
  std::vector<std::string> sim_options;  // see quarvel-romsim --help
  // The flash file's contents when the simulator starts; unset: the simulator fills it itself.
  std::optional<std::string> flash;
  std::string cwd;  // quarvel's working directory (empty: the test's)
  double timeout_s = 60;
  // When not empty, quarvel runs with these arguments first, against the same simulator (a run
  // before the one under test, as the next command of a script would follow it).
  std::vector<std::string> first_args;
  // Called once the simulator has started or failed to, before quarvel runs (in every case, so
  // that runs side by side can wait for each other here).
  std::function<void()> started;
};

struct board_run {
  std::string sim_error;  // why the simulator did not start, or empty
  int sim_status = -1;    // the simulator's exit status after SIGTERM (0 when it stopped cleanly)
  program_result first_result;  // the run of setup.first_args, when there was one
  program_result result;
  romsim_log log;
  std::vector<uint8_t> flash;
};

// Starts a simulator as setup says, runs quarvel with args (SIM_PORT replaced by the simulator's
// terminal), then stops the simulator and reads its log and flash. When the simulator does not
// start, quarvel does not run.
board_run run_board(const board_setup& setup, const std::vector<std::string>& args);

// Calls work(0) ... work(count - 1), each in a thread of its own, all at once; returns when all
// have returned. The simulator is killed when the thread that started it ends (romsim_process
// asks for a parent-death signal, which follows the thread), so each piece of work starts, uses
// and stops its own: run_board does.
void run_side_by_side(size_t count, const std::function<void(size_t)>& work);

// The commands of the logged requests in order, runs of one command written NAME*N, and the
// FLASH_DOWNLOAD_ prefix left out: "SYNC BEGIN DATA*3 FINISH".
std::string request_names(const romsim_log& log);
