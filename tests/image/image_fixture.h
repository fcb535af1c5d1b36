// What the image tests share: a fresh module state and temporary directory per test, and
// segment data made from text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/buffer.h"
#include "elf/elf.h"
#include "image/image.h"
#include "log/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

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

  std::string file(const std::string& name) const { return dir.file(name); }

  temp_dir dir;
};

// A segment buffer holding exactly the bytes of text.
inline byte_buffer data_of(const std::string& text) {
  byte_buffer data = buffer_allocate(text.size());
  if (data && !text.empty()) std::memcpy(data.get(), text.data(), text.size());
  return data;
}

