// The simulator as a client by other hands sees the ROM loader: checksum 0 on every command but
// the data commands, the chip recognised by READ_REG, the MAC from the eFuses, the divider the
// autobaud set, the flash ID through the flash controller, and MEM_END answered before the jump.
#include <unistd.h>

#include "tests/romsim/loader_client.h"

#include "tests/romsim/romsim_fixture.h"
#include "tests/support/test_data.h"

namespace {

class LoaderClientTest : public RomsimTest {
 protected:
  loader::client rom{client};
};

TEST(LoaderClient, ReadsTheChipAsThePublishedProtocolDescribes) {
  struct board {
    const char* name;
    speed_t speed;
    std::vector<std::string> options;
    const char* mac;
    uint32_t clkdiv;  // 52 MHz / the rate, rounded
    uint32_t flash_id;
  } boards[] = {
      {"defaults at 115200", B115200, {}, "18:fe:34:ab:cd:ef", 451, 0x16405E},
      {"second OUI, 1 MiB, 460800", B460800, {"--efuse", "0x12000000,0x00013456,0,0", "--flash-size", "1M"},
       "ac:d0:74:34:56:12", 113, 0x14405E},
      {"OUI in word 3, 16 MiB, 921600", B921600,
       {"--efuse", "0x99000000,0x7788,0,0x00A1B2C3", "--flash-size", "16M"}, "a1:b2:c3:77:88:99", 56, 0x18405E},
  };
  for (const board& b : boards) {
    SCOPED_TRACE(b.name);
    romsim_process chip;
    ASSERT_TRUE(chip.start(b.options)) << chip.error();
    rom_client line;
    ASSERT_TRUE(line.open(chip.pty(), b.speed));
    loader::client c{line};
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(c.detect_chip(), "ESP8266");
    EXPECT_EQ(c.read_mac(), b.mac);
    EXPECT_EQ(c.read_reg(loader::UART0_CLKDIV), b.clkdiv);
    EXPECT_EQ(c.flash_id(), b.flash_id);

    // Every request went with checksum 0 and was answered.
    for (const romsim_request& r : chip.requests()) {
      EXPECT_EQ(r.checksum, 0u) << r.name;
      EXPECT_EQ(r.outcome, "ok") << r.name;
    }
    EXPECT_TRUE(chip.events("unmodelled_register").empty());
    line.close();
    EXPECT_EQ(chip.stop(), 0) << chip.stderr_text();
  }
}

TEST_F(LoaderClientTest, MemEndIsAnsweredBeforeTheJump) {
  start();
  ASSERT_TRUE(rom.sync());
  const bytes program = test_byte_vector(0x1000, 4);
  ASSERT_TRUE(rom.mem_begin(0x1000, 1, 0x1000, 0x4010E000));
  ASSERT_TRUE(rom.mem_block(0, program));
  // A stay: answered, still the loader.
  std::optional<loader::reply> end = rom.mem_end(1, 0);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->ok());
  EXPECT_EQ(rom.detect_chip(), "ESP8266");
  // A jump: answered, and then the program has the chip.
  end = rom.mem_end(0, 0x4010E004);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->ok());
  EXPECT_EQ(sim.events("jump").size(), 1u);
  // The answer comes first; the emulated chip starts a moment later.
  std::vector<romsim_event> started;
  for (int i = 0; i < 300 && (started = sim.events("program_start")).empty(); ++i) usleep(10000);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].number("size"), 0x1000u);
  EXPECT_FALSE(rom.read_reg(loader::CHIP_MAGIC_ADDRESS).has_value());
}

// What this ROM lacks is refused as the chip refuses it: status 1, error 5, nothing done.
TEST_F(LoaderClientTest, CommandsThisRomLacksAreRefusedWithError5) {
  start({"--flash-init", "pattern:9", "--flash-size", "256K"});
  ASSERT_TRUE(rom.sync());
  const std::vector<uint8_t> before = sim.flash();
  for (const uint8_t op : std::initializer_list<uint8_t>{0x0D, 0x0F, 0x13, 0x14, 0xD0, 0xD1, 0xD2}) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(op));
    const std::optional<loader::reply> r = rom.command(op, le_words({0, 0}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->error, 5);
  }
  // FLASH_BEGIN with the fifth word newer chips take (encrypted writes).
  const std::optional<loader::reply> begin = rom.command(loader::FLASH_BEGIN, le_words({0x1000, 1, 0x400, 0, 0}));
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ(begin->status, 1);
  EXPECT_EQ(begin->error, 5);
  EXPECT_EQ(sim.flash(), before);
  EXPECT_TRUE(sim.events("erase").empty());
}

// WRITE_REG merges by its mask, waits its delay before the answer, and reads back.
TEST_F(LoaderClientTest, WriteRegMasksAndDelays) {
  start();
  ASSERT_TRUE(rom.write_reg(loader::SPI_W0 + 4, 0x12345678));
  ASSERT_TRUE(rom.write_reg(loader::SPI_W0 + 4, 0xABCDEF00, 0x0000FF00));
  EXPECT_EQ(rom.read_reg(loader::SPI_W0 + 4), 0x1234EF78u);
  const double before = monotonic_seconds();
  ASSERT_TRUE(rom.write_reg(loader::SPI_W0 + 8, 1, 0xFFFFFFFF, 200000));
  EXPECT_GE(monotonic_seconds() - before, 0.2);
  EXPECT_EQ(rom.read_reg(loader::SPI_W0 + 8), 1u);
}

// The flash controller's other ways to the ID and the status, and the lengths of a user command.
TEST_F(LoaderClientTest, FlashControllerCommands) {
  start({"--flash-size", "2M"});
  constexpr uint32_t SPI_RD_STATUS = 0x60000210;
  constexpr uint32_t RDID = 1u << 28;
  constexpr uint32_t RDSR = 1u << 27;
  struct spi_case {
    const char* name;
    uint32_t user, user1, user2, cmd;
    uint32_t w0_after;  // W0 was 0xAAAAAAAA before
  } cases[] = {
      {"RDID bit", 0, 0, 0, RDID, 0x15405E},
      {"user 0x9F, 8 data bits", 0x90000000, 7u << 8, 0x7000009F, loader::SPI_CMD_USR, 0xAAAAAA5E},
      {"user 0x9F, 16 data bits", 0x90000000, 15u << 8, 0x7000009F, loader::SPI_CMD_USR, 0xAAAA405E},
      {"user 0x9F, 32 data bits", 0x90000000, 31u << 8, 0x7000009F, loader::SPI_CMD_USR, 0x0015405E},
      {"user 0x05, status", 0x90000000, 7u << 8, 0x70000005, loader::SPI_CMD_USR, 0xAAAAAA00},
      {"user 0xAB, not modelled", 0x90000000, 7u << 8, 0x700000AB, loader::SPI_CMD_USR, 0xAAAAAAAA},
  };
  for (const spi_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rom.write_reg(loader::SPI_W0, 0xAAAAAAAA));
    ASSERT_TRUE(rom.write_reg(loader::SPI_USER, c.user));
    ASSERT_TRUE(rom.write_reg(loader::SPI_USER1, c.user1));
    ASSERT_TRUE(rom.write_reg(loader::SPI_USER2, c.user2));
    ASSERT_TRUE(rom.write_reg(loader::SPI_CMD, c.cmd));
    EXPECT_EQ(rom.read_reg(loader::SPI_CMD), 0u) << "done at once";
    EXPECT_EQ(rom.read_reg(loader::SPI_W0), c.w0_after);
  }
  EXPECT_EQ(sim.events("unmodelled_spi_command").size(), 1u);
  ASSERT_TRUE(rom.write_reg(SPI_RD_STATUS, 0x55));
  ASSERT_TRUE(rom.write_reg(loader::SPI_CMD, RDSR));
  EXPECT_EQ(rom.read_reg(SPI_RD_STATUS), 0u);

  // A register outside the model reads 0, ignores writes, and shows in the log by address.
  ASSERT_TRUE(rom.write_reg(0x60000318, 7));
  EXPECT_EQ(rom.read_reg(0x60000318), 0u);
  const std::vector<romsim_event> gaps = sim.events("unmodelled_register");
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].number("address"), 0x60000318u);
  EXPECT_EQ(gaps[0].text("access"), "write");
  EXPECT_EQ(gaps[1].text("access"), "read");
}

}  // namespace
