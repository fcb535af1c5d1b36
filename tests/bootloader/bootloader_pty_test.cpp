// The bootloader module on the real serial port, through a pseudo-terminal, against the
// simulated ROM bootloader: synchronising, a flash write of a few KiB read back from the
// simulated chip, and a block the ROM refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bootloader/rom/rom.h"
#include "bootloader/session.h"
#include "log/log.h"
#include "serial/serialport.h"
#include "tests/support/capture.h"
#include "tests/support/romsim_process.h"
#include "tests/support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;

// Runs the bootloader module over a pseudo-terminal against a simulator in another process, so
// opening, framing and timing go through the real serial code. Each test starts the simulator with
// options that set the chip's behaviour, points rom_set_port at its terminal and drives rom_open
// and rom_write. It then stops the simulator and compares the log output with the requests the
// simulator recorded; the first test also compares the flash contents. The port, the bootloader
// session and the log level are state shared by the whole program, which is why the fixture resets
// them around each test.
class BootloaderPty : public testing::Test {
 protected:
  // An earlier test may have left a connection behind, and rom_open on a live connection sends no
  // SYNC, which would upset the request counts below.
  void SetUp() override {
    serialport_reset_state();
    bootloader_reset_state();
    log_set_verbosity(1);
  }
  void TearDown() override {
    serialport_reset_state();
    bootloader_reset_state();
    log_set_verbosity(1);
  }

  // Destroyed after TearDown has run, so the port is reset while the simulator object still
  // exists.
  romsim_process sim;
};

TEST_F(BootloaderPty, SynchronisesWritesAndStartsTheApplication) {
  // The chip prints boot text after its reset; synchronising drops it.
  ASSERT_TRUE(sim.start({"--flash-init", "pattern:3", "--boot-text"})) << sim.error();
  // Taken before the write as the reference for the untouched areas: 4 << 20 is 4 MiB.
  const bytes before = sim.flash();
  ASSERT_EQ(before.size(), 4u << 20);

  rom_set_port(sim.pty().c_str());
  rom_set_address("0x10000");
  const bytes data = test_byte_vector(5000, 7);
  const std::string out = output_at(2, [&] {
    EXPECT_EQ(rom_open(), 1);
    EXPECT_TRUE(rom_write(data.data(), 5000, "app.bin"));
    rom_start_app(false);
  });
  EXPECT_EQ(out, "opening port " + sim.pty() +
                     " at 115200\n"
                     "opening bootloader\n"
                     "resetting board\n"
                     "trying to connect\n"
                     "Uploading 5000 bytes from app.bin to flash at 0x00010000\n" +
                     "....." + std::string(74, ' ') + "  [ 100% ]\n" +
                     "starting app without reboot\n"
                     "closing bootloader\n");
  // The simulator is stopped before its requests, events and final flash are read, so that nothing
  // is still being added to them.
  ASSERT_EQ(sim.stop(), 0);

  const auto requests = sim.requests();
  // One SYNC, one begin, five data blocks and one finish: 5000 bytes in blocks of 1024 make four
  // full blocks and one of 904 bytes.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].name, "SYNC");
  EXPECT_EQ(requests[1].name, "FLASH_DOWNLOAD_BEGIN");
  // The erase size asked for is 0x1000, yet the erase event below covers 0x2000: the size in the
  // request is not the size the ROM erases.
  EXPECT_EQ(requests[1].words, (std::vector<uint32_t>{0x1000, 5, 1024, 0x10000}));
  for (uint32_t i = 0; i < 5; ++i) {
    const auto& r = requests[2 + i];
    EXPECT_EQ(r.name, "FLASH_DOWNLOAD_DATA");
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.words, (std::vector<uint32_t>{1024, i, 0, 0}));
  }
  EXPECT_EQ(requests[7].name, "FLASH_DOWNLOAD_FINISH");
  EXPECT_EQ(requests[7].words, (std::vector<uint32_t>{1}));

  // The ROM erased the two sectors the data needs and nothing else.
  const auto erases = sim.events("erase");
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].number("offset"), 0x10000u);
  EXPECT_EQ(erases[0].number("size"), 0x2000u);
  const bytes after = sim.flash();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(bytes(after.begin() + 0x10000, after.begin() + 0x10000 + 5000), data);
  // The last block goes out at the full 1024 bytes, 120 more than the data, and those extra bytes
  // must leave the flash at its erased 0xFF. The range is 0x2000 - 5000 = 3192 bytes.
  EXPECT_EQ(bytes(after.begin() + 0x10000 + 5000, after.begin() + 0x12000), bytes(0x2000 - 5000, 0xFF));
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x10000, before.begin()));
  EXPECT_TRUE(std::equal(after.begin() + 0x12000, after.end(), before.begin() + 0x12000));
}

TEST_F(BootloaderPty, RefusedBlockEndsTheWrite) {
  // The refusal carries a non-zero value: only its status byte tells.
  ASSERT_TRUE(sim.start({"--refuse-block", "2", "--refusal-value", "1"})) << sim.error();
  rom_set_port(sim.pty().c_str());
  const bytes data = test_byte_vector(5000, 7);
  bool result = true;
  const std::string out = output_at(1, [&] { result = rom_open() && rom_write(data.data(), 5000, "app.bin"); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(rom_flash_written());
  // Two dots stand for the accepted blocks 0 and 1. Only the start of the output is compared,
  // because the error code after it is the simulator's choice.
  const std::string start = "Uploading 5000 bytes from app.bin to flash at 0x00000000\n"
                            "..\nwarning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x";
  EXPECT_EQ(out.substr(0, start.size()), start) << out;
  EXPECT_NE(out.find("\nwarning: espcomm_send_command(FLASH_DOWNLOAD_DATA) failed\n"), std::string::npos) << out;
  ASSERT_EQ(sim.stop(), 0);

  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 6u);  // SYNC, begin, blocks 0 to 2, finish
  const auto& refused = requests[4];
  EXPECT_EQ(refused.words, (std::vector<uint32_t>{1024, 2, 0, 0}));
  EXPECT_NE(refused.outcome, "ok");
  // Block 2 starts at byte 2 * 1024 = 2048 of the data.
  EXPECT_EQ(refused.checksum, rom_checksum(data.data() + 2048, 1024));
  const auto& finish = requests[5];
  EXPECT_EQ(finish.name, "FLASH_DOWNLOAD_FINISH");
  EXPECT_EQ(finish.words, (std::vector<uint32_t>{1024}));
  // The finish has no checksum of its own: the field still holds the value set for the refused
  // block.
  EXPECT_EQ(finish.checksum, refused.checksum);
}

}  // namespace
