/*
 * Reads and writes whole files in binary mode and gives a test its own scratch directory. A failed
 * write is reported to the running gtest test, while a failed read just yields an empty string.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#ifndef QUARVEL_FIXTURES
#error "QUARVEL_FIXTURES must name the fixtures folder"
#endif

std::string read_file(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here although
  // fwrite succeeded.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) ADD_FAILURE() << "cannot write " << path;
  return written && closed;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

std::string fixture_path(const std::string& name) {
  return name.empty() ? std::string(QUARVEL_FIXTURES) : std::string(QUARVEL_FIXTURES) + "/" + name;
}

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarvel-test-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
