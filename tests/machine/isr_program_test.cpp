// A RAM program other than our flasher on the emulated chip, started by the test ROM as the UART
// loader starts a download (tests/fixtures/machine/isr): UART receive by interrupt through
// ets_isr_attach, the flash through the ROM's functions and directly through SPI0, MD5 from the
// ROM. What it echoes, writes and hashes is checked against the flash file and the host's MD5.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flashemu.h"
extern "C" {
#include "md5.h"
}
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t FLASH_SIZE = 1u << 20;

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::string le(uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string md5_of(const std::string& data) {
  md5_state ctx;
  md5_init(&ctx);
  md5_update(&ctx, reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  uint8_t digest[16];
  md5_final(&ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

class IsrProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flashemu_available("")) GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)";
    elf = read_file(fixture_path("machine/isr/isr.elf"));
    ASSERT_GT(elf.size(), 52u);
    // The loadable segments of the ELF file (32-bit, little-endian), as the host downloads them.
    const uint32_t phoff = le32(elf, 28), count = static_cast<uint8_t>(elf[44]);
    for (uint32_t i = 0; i < count; i++) {
      const size_t at = phoff + 32 * i;
      if (le32(elf, at) != 1 || le32(elf, at + 16) == 0) continue;  // PT_LOAD with bytes
      segments.push_back({le32(elf, at + 8), reinterpret_cast<const uint8_t*>(elf.data()) + le32(elf, at + 4),
                          le32(elf, at + 16)});
    }
    initial = test_bytes(FLASH_SIZE, 21);
    write_file(dir.file("flash.bin"), initial);
    flashemu_config config;
    config.flash_path = dir.file("flash.bin");
    config.flash_size = FLASH_SIZE;
    std::string error;
    ASSERT_EQ(flashemu_start(config, segments.data(), segments.size(), le32(elf, 24), error), 1) << error;
    ASSERT_EQ(receive(4), "RDY\n") << read_file(flashemu_log_path());
  }

  void TearDown() override { flashemu_stop(); }

  void send(const std::string& bytes) { flashemu_send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

  // n bytes from the chip, or fewer after 10 s.
  std::string receive(size_t n) {
    std::string got;
    for (int waited = 0; got.size() < n && waited < 1000; waited++) {
      uint8_t buffer[4096];
      const size_t k = flashemu_receive(buffer, std::min(sizeof buffer, n - got.size()));
      got.append(reinterpret_cast<const char*>(buffer), k);
      if (k == 0) {
        pollfd fd = {flashemu_event_fd(), POLLIN, 0};
        poll(&fd, 1, 10);
      }
    }
    return got;
  }

  std::string elf;
  std::vector<flashemu_segment> segments;
  std::string initial;
  temp_dir dir;
};

TEST_F(IsrProgram, EchoesWhatTheInterruptReceived) {
  // 200 bytes: the full interrupt at 32 and, for the last few, the receive timeout.
  const std::string data = test_bytes(200, 3);
  send("E" + le(200, 1) + data);
  EXPECT_EQ(receive(201), "e" + data);
  send("E" + le(5, 1) + "hello");
  EXPECT_EQ(receive(6), "ehello");
}

TEST_F(IsrProgram, WritesAndHashesThroughTheRomAndThroughSpi0) {
  const std::string rom_data = test_bytes(1000, 5), spi_data = test_bytes(300, 6);
  send("W" + le(0x10000, 4) + le(1000, 2) + rom_data);
  EXPECT_EQ(receive(2), std::string("w\0", 2));
  send("D" + le(0x20000, 4) + le(300, 2) + spi_data);
  EXPECT_EQ(receive(2), std::string("d\0", 2));
  send("H" + le(0x10000, 4) + le(1000, 4));
  EXPECT_EQ(receive(17), "h" + md5_of(rom_data));
  send("H" + le(0x20000, 4) + le(300, 4));
  EXPECT_EQ(receive(17), "h" + md5_of(spi_data));
  send("R" + le(0x10000, 4) + le(64, 2));
  EXPECT_EQ(receive(65), "r" + rom_data.substr(0, 64));
  flashemu_stop();
  // Both sectors erased and written, nothing else changed.
  std::string want = initial;
  want.replace(0x10000, 0x1000, std::string(0x1000, '\xFF'));
  want.replace(0x10000, rom_data.size(), rom_data);
  want.replace(0x20000, 0x1000, std::string(0x1000, '\xFF'));
  want.replace(0x20000, spi_data.size(), spi_data);
  EXPECT_TRUE(read_file(dir.file("flash.bin")) == want);
}

// SPIUnlock returns while the flash still writes its status register: an erase sent straight
// after it is ignored, as the flash ignores it, and the flash stays as it was.
TEST_F(IsrProgram, AnEraseStraightAfterSpiUnlockIsIgnored) {
  send("U" + le(0x30000, 4));
  const std::string answer = receive(5);
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[0], 'u');
  EXPECT_EQ(static_cast<uint8_t>(answer[1]) & 1u, 1u) << "busy still";
  const std::string log = read_file(flashemu_log_path());
  EXPECT_NE(log.find("sector erase while the flash is busy: ignored"), std::string::npos) << log;
  flashemu_stop();
  EXPECT_TRUE(read_file(dir.file("flash.bin")) == initial);
}

// SPIRead stores whole words: 5 bytes fill two, and a buffer off a word boundary is the CPU's
// alignment exception (cause 9), as on the chip.
TEST_F(IsrProgram, SpiReadStoresWholeWords) {
  send("O" + le(0x1001, 4));
  const std::string words = receive(9);
  ASSERT_EQ(words.size(), 9u);
  EXPECT_EQ(words.substr(0, 6), "o" + initial.substr(0x1001, 5));
  EXPECT_NE(words.substr(6), "\xEE\xEE\xEE") << "the rest of the second word is overwritten";
  send("A" + le(0x1000, 4));
  int code = -5;
  for (int i = 0; i < 500 && !flashemu_exited(code); i++) usleep(10000);
  EXPECT_EQ(code, 2);
  EXPECT_NE(read_file(flashemu_log_path()).find("cause 0x00000009"), std::string::npos) << read_file(flashemu_log_path());
}

TEST_F(IsrProgram, ACallToAMissingRomFunctionStopsTheChipWithItsAddress) {
  send("Z");
  int code = -5;
  for (int i = 0; i < 500 && !flashemu_exited(code); i++) usleep(10000);
  EXPECT_EQ(code, 2);
  EXPECT_NE(read_file(flashemu_log_path()).find("a call to 0x40001234, a ROM function this test ROM does not provide"),
            std::string::npos)
      << read_file(flashemu_log_path());
}

}  // namespace
