// Runs a built program as a child process, the way a user's shell or build system would, and
// collects what it printed and how it ended.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A fresh empty directory under the system's temporary directory, removed by the destructor.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Deterministic bytes (xorshift), different for every seed and never long runs of one value.
std::string test_bytes(size_t size, uint32_t seed);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
