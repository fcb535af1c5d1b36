/*
 * Runs the quarvel binary against a simulator that lives for one call, and condenses its request
 * log into a string tests can compare. Simulator, options and results are locals of run_board, so
 * concurrent calls share only what their setups bring. A failed start leaves all results but
 * sim_error at their defaults.
 */
#include "tests/support/board_run.h"

#include <thread>

#include "tests/support/files.h"

#ifndef QUARVEL_BINARY
#error "QUARVEL_BINARY must name the quarvel binary"
#endif

board_run run_board(const board_setup& setup, const std::vector<std::string>& args) {
  board_run run;
  romsim_process sim;
  std::vector<std::string> options = setup.sim_options;
  if (setup.flash) {
    write_file(sim.file("flash.bin"), *setup.flash);
    options.insert(options.end(), {"--flash-file", sim.file("flash.bin")});
  }
  const bool started = sim.start(options);
  if (!started) run.sim_error = sim.error();
  if (setup.started) setup.started();
  if (!started) return run;
  auto with_port = [&](const std::vector<std::string>& given) {
    std::vector<std::string> full;
    // Only an argument equal to SIM_PORT as a whole is replaced; one that merely contains it
    // passes unchanged.
    for (const std::string& arg : given) full.push_back(arg == SIM_PORT ? sim.pty() : arg);
    return full;
  };
  if (!setup.first_args.empty()) {
    run.first_result = run_program(QUARVEL_BINARY, with_port(setup.first_args), setup.cwd, setup.timeout_s);
  }
  run.result = run_program(QUARVEL_BINARY, with_port(args), setup.cwd, setup.timeout_s);
  run.sim_status = sim.stop();
  run.log = sim.log();
  run.flash = sim.flash();
  return run;
}

void run_side_by_side(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  // Each thread gets its own copy of work; an exception escaping it would terminate the test
  // program.
  for (size_t i = 0; i < count; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
}

std::string request_names(const romsim_log& log) {
  std::string names;
  size_t i = 0;
  const auto& requests = log.requests;
  while (i < requests.size()) {
    // Starts at 1 for the request at i itself, so i always advances: SYNC, SYNC,
    // FLASH_DOWNLOAD_BEGIN gives "SYNC*2 BEGIN".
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
