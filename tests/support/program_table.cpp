/*
 * Runs one table case from start to end: makes a temporary directory, links the fixtures into it,
 * runs the program there and compares what came out with what the case expects. Both the standard
 * output and the files written go through expected_bytes, which turns an expectation into plain
 * bytes or fails the test itself, so its callers just skip the comparison on false.
 */
#include "tests/support/program_table.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/run_program.h"

#if !defined(QUARVEL_BINARY) || !defined(QUARVEL_GOLDEN)
#error "QUARVEL_BINARY and QUARVEL_GOLDEN must name the program and the golden files"
#endif

namespace {

std::string golden_path(const std::string& name) { return std::string(QUARVEL_GOLDEN) + "/" + name; }

// The bytes that e stands for; false (with a failure) when there are none to compare with.
bool expected_bytes(const expected& e, const std::string& actual, std::string* bytes) {
  switch (e.what) {
    case expected::kind::bytes:
      *bytes = e.text;
      return true;
    case expected::kind::fixture:
      *bytes = read_file(fixture_path(e.text));
      return true;
    case expected::kind::golden: {
      const std::string path = golden_path(e.text);
      // An update compares nothing (the file now holds the very output under test), so it fails
      // the case: review the change with git diff, then run again without the switch.
      if (std::getenv("QUARVEL_UPDATE_GOLDEN")) {
        write_file(path, actual);
        ADD_FAILURE() << "golden file " << path << " rewritten (QUARVEL_UPDATE_GOLDEN); check it, then run without";
        return false;
      }
      if (!file_exists(path)) {
        ADD_FAILURE() << "missing golden file " << path;
        return false;
      }
      *bytes = read_file(path);
      return true;
    }
    case expected::kind::absent:
      break;
  }
  // Reached for absent alone: check_file handles that kind before asking, so this is a case that
  // gives absent() as its standard output.
  ADD_FAILURE() << "an output cannot be absent";
  return false;
}

void check_file(const temp_dir& dir, const expected_file& f) {
  const std::string path = dir.file(f.path);
  if (f.contents.what == expected::kind::absent) {
    EXPECT_FALSE(file_exists(path)) << f.path << " should not exist";
    return;
  }
  // A fatal assertion leaves this function only, so the case's other files are still checked.
  ASSERT_TRUE(file_exists(path)) << f.path << " missing";
  const std::string actual = read_file(path);
  std::string bytes;
  if (!expected_bytes(f.contents, actual, &bytes)) return;
  EXPECT_EQ(actual.size(), bytes.size()) << f.path;
  // Compared as a bool so that a mismatch does not print two possibly large binary files.
  EXPECT_TRUE(actual == bytes) << f.path << " differs";
}

}  // namespace

void PrintTo(const program_case& c, std::ostream* os) {
  *os << c.name << ":";
  for (size_t i = 0; i < c.args.size() && i < 40; ++i) *os << " '" << c.args[i] << "'";
  if (c.args.size() > 40) *os << " ...";
}

std::string program_case_name(const testing::TestParamInfo<program_case>& info) { return info.param.name; }

void run_program_case(const program_case& c, const std::function<void(const temp_dir&)>& prepare) {
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  // A relative link target would be resolved from the temporary directory, so the fixtures path
  // has to be absolute. Removing the directory later deletes the link and not the fixtures.
  ASSERT_EQ(symlink(fixture_path().c_str(), dir.file("fx").c_str()), 0);
  if (prepare) prepare(dir);
  const program_result r = run_program(QUARVEL_BINARY, c.args, dir.path(), 60);
  ASSERT_FALSE(r.timed_out) << "hangs";
  ASSERT_TRUE(r.status == 0 || r.status == 2) << "ended by a signal or with status " << r.status;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "") << "nothing goes to standard error";
  std::string out;
  if (expected_bytes(c.out, r.out, &out)) {
    EXPECT_EQ(r.out, out);
  }
  if (c.max_seconds > 0) {
    EXPECT_LT(r.seconds, c.max_seconds);
  }
  for (const expected_file& f : c.files) check_file(dir, f);
}
