// Tables that run the built program: each case runs quarvel in a fresh directory, as a build
// system would, with the fixtures reachable there as fx/ (so that messages naming files are the
// same in every run), and compares its whole standard output, its exit status and the files it
// wrote. Standard error must stay empty in every case (a sanitizer or memcheck report lands
// there), and the program must end by itself with status 0 or 2.
//
//   {"help", {"-h"}, 0, golden("usage.txt")},
//   {"dump", {"-eo", "fx/firmware/blink.elf", "-es", ".nope", "x.bin"}, 0, "", {{"x.bin", absent()}}},
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"

// What an output or a file must be after the run: text or bytes as they are, or one of the
// named kinds below.
struct expected {
  enum class kind { bytes, golden, fixture, absent };

  expected(const char* bytes) : text(bytes) {}
  expected(std::string bytes) : text(std::move(bytes)) {}
  expected(kind k, std::string name) : what(k), text(std::move(name)) {}

  kind what = kind::bytes;
  std::string text;  // the bytes, or the name of the file that holds them
};

// The contents of tests/cli/golden/<name>; QUARVEL_UPDATE_GOLDEN=1 in the environment rewrites
// the golden file from what the program wrote and fails the case, so that an update is never
// taken for a passing comparison.
inline expected golden(std::string name) { return {expected::kind::golden, std::move(name)}; }
// The contents of tests/fixtures/<path>.
inline expected fixture_file(std::string path) { return {expected::kind::fixture, std::move(path)}; }
// For files only: the program must not have made it.
inline expected absent() { return {expected::kind::absent, ""}; }

struct expected_file {
  std::string path;  // written by the program, relative to the case's directory
  expected contents;
};

struct program_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  expected out;
  std::vector<expected_file> files = {};
  double max_seconds = 0;  // a bound that catches a hang, or 0 for the runner's time limit alone
};

// Shows the case in test names and failure messages: its name and up to 40 arguments.
void PrintTo(const program_case& c, std::ostream* os);
std::string program_case_name(const testing::TestParamInfo<program_case>& info);

// Runs one case; prepare, when given, adds files to the directory first.
void run_program_case(const program_case& c, const std::function<void(const temp_dir&)>& prepare = {});
