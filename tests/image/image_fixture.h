// What the image tests share: a fresh module state and temporary directory per test, stdout
// capture, and segment data made from text.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "elf/elf.h"
#include "image/image.h"
#include "log/log.h"

inline std::string read_file(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A fresh directory under the system's temporary directory, removed with its contents.
class scratch_dir {
 public:
  scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarvel-image-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~scratch_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binimage_reset_state();
    elf_reset_state();
    log_set_verbosity(1);
    ASSERT_FALSE(dir.path().empty());
  }
  void TearDown() override {
    binimage_reset_state();
    elf_reset_state();
    log_set_verbosity(1);
  }

  std::string file(const std::string& name) const { return dir.path() + "/" + name; }

  scratch_dir dir;
};

// Everything that f writes to standard output at the verbosity set; the verbosity goes back
// to the default afterwards.
template <class F>
std::string captured(F f) {
  testing::internal::CaptureStdout();
  f();
  std::string out = testing::internal::GetCapturedStdout();
  log_set_verbosity(LEVEL_WARNING);
  return out;
}

// A segment buffer holding exactly the bytes of text.
inline byte_buffer data_of(const std::string& text) {
  byte_buffer data = buffer_allocate(text.size());
  if (data && !text.empty()) std::memcpy(data.get(), text.data(), text.size());
  return data;
}

inline std::string bytes_of(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}
