// One simulated board and one quarvel run against it, as a factory line or a developer's desk
// would do it: the simulated ROM bootloader on a pseudo-terminal, quarvel pointed at it with -cp,
// and afterwards what quarvel printed, how it ended, what crossed the line and what the flash
// holds. Runs can go on side by side in threads: each has its own simulator and terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/romsim_process.h"
#include "tests/support/run_program.h"

struct board_run {
  std::string sim_error;  // why the simulator did not start, or empty
  int sim_status = -1;    // the simulator's exit status after SIGTERM (0 when it stopped cleanly)
  program_result result;
  romsim_log log;
  std::vector<uint8_t> flash;
};

// Starts a simulator with sim_options, runs quarvel with "-cp <terminal>" followed by args in the
// directory cwd, then stops the simulator and reads its log and flash.
board_run run_board(const std::vector<std::string>& sim_options, const std::vector<std::string>& args,
                    const std::string& cwd, double timeout_s = 60);

// Calls work(0) ... work(count - 1), each in a thread of its own, all at once; returns when all
// have returned. A simulator is killed when the thread that started it ends (romsim_process
// asks for a parent-death signal, which follows the thread), so each piece of work starts, uses
// and stops its own.
void run_side_by_side(size_t count, const std::function<void(size_t)>& work);

// The commands of the logged requests in order, runs of one command written NAME*N, and the
// FLASH_DOWNLOAD_ prefix left out: "SYNC BEGIN DATA*3 FINISH".
std::string request_names(const romsim_log& log);

// The checksum the ROM expects over a data block: 0xEF combined with every byte by XOR.
uint32_t block_checksum(const std::string& bytes);

