// The simulator's ESP32-family ROMs (--chip) as a host of the tests' own sees them: the four
// status bytes, the commands each ROM lacks, the begin commands' word count, the flash attached
// before use, the compressed stream's format, and the rate the chip listens at.
#include <termios.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/romsim/romsim_fixture.h"

namespace {

constexpr uint8_t SPI_ATTACH = 0x0D;
constexpr uint8_t CHANGE_BAUDRATE = 0x0F;
constexpr uint8_t FLASH_DEFL_BEGIN = 0x10;
constexpr uint8_t FLASH_DEFL_DATA = 0x11;
constexpr uint8_t SPI_FLASH_MD5 = 0x13;
constexpr uint8_t GET_SECURITY_INFO = 0x14;

class RomsimFamilyTest : public RomsimTest {
 protected:
  // SYNC with the family's answers: at least one, each with four status bytes.
  void family_sync() {
    ASSERT_TRUE(client.send(cmd::SYNC, sync_payload()));
    const std::vector<answer> answers = client.receive_all();
    ASSERT_FALSE(answers.empty());
    for (const answer& a : answers) {
      EXPECT_EQ(a.value, SYNC_VALUE);
      EXPECT_EQ(a.body, (bytes{0, 0, 0, 0}));
    }
  }
  void attach() {
    EXPECT_EQ(exchange(SPI_ATTACH, le_words({0, 0})).body, (bytes{0, 0, 0, 0}));
    EXPECT_EQ(exchange(cmd::SET_FLASH_PARAMS, le_words({0, 4u << 20, 0x10000, 4096, 256, 0xFFFF})).body,
              (bytes{0, 0, 0, 0}));
  }
};

// Which commands each ROM answers and what it says to those it lacks: an ESP8266 refuses the
// family's commands in its two status bytes, the ESP32 refuses GET_SECURITY_INFO in four, the
// ESP32-S2 answers it with 12 bytes and the later chips with 20, their chip ID in them.
TEST_F(RomsimFamilyTest, EachRomAnswersItsOwnCommands) {
  start({"--chip", "esp8266"});
  sync();
  for (uint8_t code : {SPI_ATTACH, CHANGE_BAUDRATE, FLASH_DEFL_BEGIN, SPI_FLASH_MD5, GET_SECURITY_INFO}) {
    expect_refused(exchange(code, {}), code, 0x05);
  }
  client.close();
  EXPECT_EQ(sim.stop(), 0);

  struct row {
    const char* chip;
    bytes info;  // the security info's data, empty when the ROM lacks the command
  };
  const row rows[] = {
      {"esp32", {}},
      {"esp32s2", bytes(12, 0)},
      {"esp32c3", bytes(12, 0) + le_words({0x0005, 3})},
      {"esp32h2", bytes(12, 0) + le_words({0x0010, 1})},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.chip);
    start({"--chip", w.chip});
    family_sync();
    const answer info = exchange(GET_SECURITY_INFO, {});
    EXPECT_EQ(info.command, GET_SECURITY_INFO);
    if (w.info.empty()) {
      EXPECT_EQ(info.body, (bytes{1, 0x05, 0, 0}));
    } else {
      EXPECT_EQ(info.body, w.info + bytes({0, 0, 0, 0}));
    }
    client.close();
    EXPECT_EQ(sim.stop(), 0);
  }
}

// The ESP32's FLASH_BEGIN takes four words, the later ROMs' five; the flash needs SPI_ATTACH and
// SPI_SET_PARAMS first; an erase takes exactly the region's sectors.
TEST_F(RomsimFamilyTest, FlashBeginWordsAndTheFlashAttachedFirst) {
  start({"--chip", "esp32s3", "--flash-init", "pattern:2"});
  family_sync();
  EXPECT_EQ(exchange(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1000, 0, 1024, 0x3000, 0})).body, (bytes{1, 0x06, 0, 0}));
  attach();
  EXPECT_EQ(exchange(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1000, 0, 1024, 0x3000})).body, (bytes{1, 0x05, 0, 0}));
  EXPECT_EQ(exchange(cmd::FLASH_DOWNLOAD_BEGIN, le_words({0x1800, 0, 1024, 0x3000, 0})).body, (bytes{0, 0, 0, 0}));
  const auto erases = sim.log().events_named("erase");
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].number("offset"), 0x3000u);
  EXPECT_EQ(erases[0].number("size"), 0x2000u);
}

// The compressed stream is zlib's format: a raw deflate stream (no header) is refused with the
// deflate error, so that a host with the other guess fails instead of writing.
TEST_F(RomsimFamilyTest, CompressedBlocksInflateOnlyInZlibsFormat) {
  const bytes data = test_byte_vector(3000, 5);
  for (const int window_bits : {15, -15}) {
    SCOPED_TRACE(window_bits);
    start({"--chip", "esp32c3"});
    family_sync();
    attach();
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    bytes packed(4096);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(exchange(FLASH_DEFL_BEGIN, le_words({4096, 1, static_cast<uint32_t>(packed.size()), 0, 0})).body,
              (bytes{0, 0, 0, 0}));
    const answer block = exchange(FLASH_DEFL_DATA, data_payload(0, packed), rom_checksum(packed));
    EXPECT_EQ(block.body, window_bits > 0 ? (bytes{0, 0, 0, 0}) : (bytes{1, 0x0B, 0, 0}));
    client.close();
    EXPECT_EQ(sim.stop(), 0);
  }
}

// After CHANGE_BAUDRATE (answered at the old rate) the chip hears the new rate only; a SYNC
// stands for a reset, after which it listens at the rate it is sent at.
TEST_F(RomsimFamilyTest, AfterChangeBaudrateOnlyTheNewRateIsHeard) {
  start({"--chip", "esp32c6"});
  family_sync();
  EXPECT_EQ(exchange(CHANGE_BAUDRATE, le_words({230400, 0})).body, (bytes{0, 0, 0, 0}));
  ASSERT_TRUE(client.send(cmd::READ_REG, le_words({0x600B0844})));
  expect_no_answer();
  termios t{};
  ASSERT_EQ(tcgetattr(client.fd(), &t), 0);
  cfsetispeed(&t, B230400);
  cfsetospeed(&t, B230400);
  ASSERT_EQ(tcsetattr(client.fd(), TCSANOW, &t), 0);
  // The MAC's low word: 00:10:06 of 7C:DF:A1:00:10:06.
  EXPECT_EQ(exchange(cmd::READ_REG, le_words({0x600B0844})).value, 0xA1001006u);
  const romsim_log log = sim.log();  // the requests point into it
  const auto requests = log.requests_named("READ_REG");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->fault, "rate_mismatch");
}

}  // namespace
