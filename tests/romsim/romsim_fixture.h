// A simulator started for one test, with a client connected to its terminal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/romsim/rom_client.h"
#include "tests/support/romsim_process.h"

// The command codes under the names the request log gives them, written out here apart from the
// simulator's own table, so that a wrong code there shows.
namespace cmd {
constexpr uint8_t FLASH_DOWNLOAD_BEGIN = 0x02;
constexpr uint8_t FLASH_DOWNLOAD_DATA = 0x03;
constexpr uint8_t FLASH_DOWNLOAD_FINISH = 0x04;
constexpr uint8_t RAM_DOWNLOAD_BEGIN = 0x05;
constexpr uint8_t RAM_DOWNLOAD_FINISH = 0x06;
constexpr uint8_t RAM_DOWNLOAD_DATA = 0x07;
constexpr uint8_t SYNC = 0x08;
constexpr uint8_t WRITE_REG = 0x09;
constexpr uint8_t READ_REG = 0x0A;
constexpr uint8_t SET_FLASH_PARAMS = 0x0B;
}  // namespace cmd

constexpr uint32_t SYNC_VALUE = 0x20120707;
constexpr uint32_t SECTOR_SIZE = 4096;
constexpr uint32_t CHIP_ERASE_ENTRY = 0x40004984;

class RomsimTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& options = {}, speed_t speed = B115200) {
    ASSERT_TRUE(sim.start(options)) << sim.error();
    ASSERT_TRUE(client.open(sim.pty(), speed)) << sim.pty();
  }

  // Every test ends with a clean exit and a log that parses line by line.
  void TearDown() override {
    client.close();
    if (sim.running()) {
      EXPECT_EQ(sim.stop(), 0) << sim.stderr_text();
    }
    EXPECT_EQ(sim.log().bad_lines, std::vector<std::string>{});
  }

  // One request, one answer.
  answer exchange(uint8_t command, const bytes& payload) {
    EXPECT_TRUE(client.send(command, payload));
    return expect_answer();
  }
  answer exchange(uint8_t command, const bytes& payload, uint32_t checksum) {
    EXPECT_TRUE(client.send(command, payload, checksum));
    return expect_answer();
  }
  answer expect_answer() {
    std::optional<answer> a = client.receive();
    EXPECT_TRUE(a.has_value()) << "no answer";
    return a.value_or(answer{});
  }
  void expect_no_answer(double quiet_s = 0.3) {
    std::optional<answer> a = client.receive(quiet_s);
    EXPECT_FALSE(a.has_value()) << "unexpected answer to command " << int(a->command);
  }

  void sync() {
    ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
    for (int i = 0; i < 8; ++i) {
      std::optional<answer> a = client.receive();
      ASSERT_TRUE(a.has_value()) << "SYNC answer " << i;
      ASSERT_EQ(a->value, SYNC_VALUE);
    }
  }

  answer flash_begin(uint32_t erase_size, uint32_t offset, uint32_t blocks = 0) {
    return exchange(cmd::FLASH_DOWNLOAD_BEGIN, le_words({erase_size, blocks, 1024, offset}));
  }
  answer flash_block(uint32_t sequence, const bytes& data) {
    return exchange(cmd::FLASH_DOWNLOAD_DATA, data_payload(sequence, data), rom_checksum(data));
  }

  static void expect_ok(const answer& a, uint8_t command, uint32_t value = 1) {
    EXPECT_EQ(a.direction, 1);
    EXPECT_EQ(a.command, command);
    EXPECT_EQ(a.length, 2);
    EXPECT_EQ(a.value, value);
    EXPECT_EQ(a.body, (bytes{0, 0}));
  }
  static void expect_refused(const answer& a, uint8_t command, uint8_t reason, uint32_t value = 0) {
    EXPECT_EQ(a.direction, 1);
    EXPECT_EQ(a.command, command);
    EXPECT_EQ(a.value, value);
    EXPECT_EQ(a.body, (bytes{1, reason}));
  }

  romsim_process sim;
  rom_client client;
};

// 1024 bytes that hold every byte value, 0xC0 and 0xDB included, four times over.
inline bytes every_byte_block(uint8_t salt = 0) {
  bytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + salt);
  return data;
}
