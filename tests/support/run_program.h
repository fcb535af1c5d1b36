// Runs a built program as a child process, the way a user's shell or build system would, and
// collects what it printed and how it ended.
#pragma once

#include <string>
#include <vector>

struct program_result {
  int status = -1;        // exit status, or -1 when it did not exit normally
  bool timed_out = false; // it was killed after the time limit
  std::string out;        // standard output
  std::string err;        // standard error
  double seconds = 0;     // wall time
  double cpu_seconds = 0; // processor time, user and system, of the program (and a wrapper)
};

// Runs program with args (not counting argv[0]) in the directory cwd (empty: the current one),
// killing it after timeout_s seconds. QUARVEL_WRAPPER in the environment, when set, is a command
// line (words separated by blanks) that the program runs under, such as a memory checker.
program_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd = "", double timeout_s = 60);
