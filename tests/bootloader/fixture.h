// Every bootloader test starts from the program's initial state: a fresh in-memory line (open,
// limit 1000 ms), the module's settings and buffers reset, verbosity 1, and a ROM stand-in that
// answers like a synchronised bootloader.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bootloader/rom/rom.h"
#include "bootloader/session.h"
#include "log/log.h"
#include "tests/bootloader/rom_responder.h"
#include "tests/support/capture.h"
#include "tests/support/fake_port.h"
#include "tests/support/test_data.h"

class BootloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_port::reset();
    bootloader_reset_state();
    log_set_verbosity(1);
    rom.attach();
  }
  void TearDown() override { log_set_verbosity(1); }

  // The line operations without the drains that follow every send.
  static std::vector<std::string> line_events() {
    std::vector<std::string> found;
    for (const auto& e : fake_port::events())
      if (e != "drain") found.push_back(e);
    return found;
  }

  // Connects (one SYNC answered eight times), then forgets what that put on the line.
  void connect() {
    ASSERT_EQ(rom_open(), 1);
    rom.clear();
    fake_port::clear_events();
    fake_port::clear_written();
  }

  rom::responder rom;
};

std::vector<std::string> split_lines(const std::string& text);
bool has_line(const std::string& output, const std::string& line);
size_t count_lines(const std::string& output, const std::string& line);
