// A program run as a child process that a test talks to while it runs: its standard output read
// as it comes, its standard input a terminal (the far side of a pseudo-terminal pair, so that
// the test types keys) or /dev/null, and signals sent to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class live_program {
 public:
  live_program() = default;
  ~live_program();  // kills a program still running
  live_program(const live_program&) = delete;
  live_program& operator=(const live_program&) = delete;

  // Starts program with args; with terminal_input its standard input is a terminal.
  bool start(const std::string& program, const std::vector<std::string>& args, bool terminal_input);
  // Reads output until it holds text or timeout_s has passed; whether it does.
  bool wait_for(const std::string& text, double timeout_s = 10);
  // Types bytes on the program's terminal, as many as it takes within a second.
  void type(const std::string& bytes);
  void signal(int number);
  // Waits for the end (killing it after timeout_s); the exit status, or -1.
  int wait(double timeout_s = 10);
  const std::string& out() const { return out_; }

 private:
  void read_some(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int terminal_ = -1;  // the test's side of the program's terminal
  std::string out_;
};
