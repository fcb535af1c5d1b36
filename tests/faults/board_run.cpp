/*
 * Runs quarvel against a simulator started for that one call, and condenses the resulting log into
 * text that tests can compare. If the simulator fails to start, only sim_error is filled in.
 */
#include "tests/faults/board_run.h"

#include <thread>

board_run run_board(const std::vector<std::string>& sim_options, const std::vector<std::string>& args,
                    const std::string& cwd, double timeout_s) {
  board_run run;
  romsim_process sim;
  if (!sim.start(sim_options)) {
    run.sim_error = sim.error();
    return run;
  }
  std::vector<std::string> full = {"-cp", sim.pty()};
  full.insert(full.end(), args.begin(), args.end());
  run.result = run_program(QUARVEL_BINARY, full, cwd, timeout_s);
  run.sim_status = sim.stop();
  run.log = sim.log();
  run.flash = sim.flash();
  return run;
}

void run_side_by_side(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back(work, i);
  // Destroying a thread that is still joinable terminates the process, so each one is joined
  // before the vector goes.
  for (auto& t : threads) t.join();
}

std::string request_names(const romsim_log& log) {
  std::string names;
  size_t i = 0;
  const auto& requests = log.requests;
  while (i < requests.size()) {
    // Starts at 1, so i always advances; three equal names in a row give "*3".
    size_t run = 1;
    while (i + run < requests.size() && requests[i + run].name == requests[i].name) ++run;
    std::string name = requests[i].name;
    const std::string prefix = "FLASH_DOWNLOAD_";
    if (name.compare(0, prefix.size(), prefix) == 0) name = name.substr(prefix.size());
    if (!names.empty()) names += ' ';
    names += name;
    if (run > 1) names += "*" + std::to_string(run);
    i += run;
  }
  return names;
}

uint32_t block_checksum(const std::string& bytes) {
  uint32_t sum = 0xEF;
  // Without the cast, a signed char 0x80 would sign-extend and set the upper 24 bits of sum.
  for (char c : bytes) sum ^= static_cast<uint8_t>(c);
  return sum;
}


