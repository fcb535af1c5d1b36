// Files and directories for tests: whole files read and written in one call, and a fresh
// temporary directory that is removed with everything in it.
#pragma once

#include <string>

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes bytes as the whole file; a file that cannot be written fails the running test.
bool write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// tests/fixtures/<name>, or the folder itself when name is empty.
std::string fixture_path(const std::string& name = "");

// A fresh empty directory under the system's temporary directory ($TMPDIR, else /tmp), removed
// with its contents by the destructor. path() is empty when no directory could be made.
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
