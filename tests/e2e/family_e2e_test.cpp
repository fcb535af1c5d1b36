// End to end: the built quarvel against the simulated ROM loader of every chip of the ESP32
// family (quarvel-romsim --chip): telling the chip, -ct, -ci, the compressed write checked by
// the ROM's MD5, the rate change, -cv, the erases, -cg's refusal, and the faults of the line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t FLASH_SIZE = 4u << 20;

struct chip_row {
  const char* name;   // --chip and -ct
  const char* label;  // as quarvel prints it
  const char* revision;
  const char* mac;
  bool security_info;   // the ROM has GET_SECURITY_INFO
  bool fifth_word;      // FLASH_DEFL_BEGIN takes the encryption word
  bool watchdogs;       // quarvel knows its watchdog registers
  int info_reads;       // the READ_REGs of -ci: the MAC's two words and the revision's
};

// The simulator's revisions and MACs (its eFuses), and what each ROM lacks or takes.
const chip_row CHIPS[] = {
    {"esp32", "ESP32", "v3.0", "7C:DF:A1:00:10:01", false, false, false, 6},
    {"esp32s2", "ESP32-S2", "v1.0", "7C:DF:A1:00:10:02", true, true, true, 5},
    {"esp32s3", "ESP32-S3", "v0.2", "7C:DF:A1:00:10:03", true, true, true, 5},
    {"esp32c3", "ESP32-C3", "v0.3", "7C:DF:A1:00:10:04", true, true, true, 5},
    {"esp32c2", "ESP32-C2", "v1.0", "7C:DF:A1:00:10:05", true, true, false, 4},
    {"esp32c6", "ESP32-C6", "v0.0", "7C:DF:A1:00:10:06", true, true, false, 4},
    {"esp32h2", "ESP32-H2", "v0.1", "7C:DF:A1:00:10:07", true, true, false, 4},
};

board_run run_chip(const chip_row& chip, const std::vector<std::string>& args, const temp_dir& work,
                   const std::vector<std::string>& faults = {}, const std::string& initial = test_bytes(FLASH_SIZE, 3)) {
  board_setup setup;
  setup.sim_options = {"--chip", chip.name};
  setup.sim_options.insert(setup.sim_options.end(), faults.begin(), faults.end());
  setup.flash = initial;
  setup.cwd = work.path();
  setup.timeout_s = 120;
  board_run r = run_board(setup, args);
  EXPECT_EQ(r.sim_error, "");
  EXPECT_EQ(r.sim_status, 0);
  EXPECT_TRUE(r.log.bad_lines.empty());
  return r;
}

bool holds(const std::vector<uint8_t>& flash, size_t at, const std::string& bytes) {
  return flash.size() >= at + bytes.size() &&
         std::string(reinterpret_cast<const char*>(flash.data()) + at, bytes.size()) == bytes;
}

// Every chip: -ct, -ci, the rate moved by the ROM, a compressed write verified by its MD5, -cv,
// a region erased; on the line exactly the requests each ROM needs, in order.
TEST(FamilyEndToEnd, EveryChipIsToldWrittenVerifiedAndErased) {
  for (const chip_row& chip : CHIPS) {
    SCOPED_TRACE(chip.name);
    temp_dir work;
    // Incompressible bytes, and a run of one value that inflates far beyond its packet.
    const std::string file = test_bytes(40000, 8) + std::string(300000, 'Q');
    write_file(work.file("app.bin"), file);
    const board_run r = run_chip(chip,
                                 {"-cp", SIM_PORT, "-ct", chip.name, "-ci", "-cs", "921600", "-ca", "0x11000", "-cf",
                                  "app.bin", "-cv", "app.bin", "-ca", "0x200000", "-cz", "2000"},
                                 work);
    ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
    EXPECT_NE(r.result.out.find(std::string("Chip: ") + chip.label + " (revision " + chip.revision + ")\n"),
              std::string::npos)
        << r.result.out;
    EXPECT_NE(r.result.out.find(std::string("MAC: ") + chip.mac + "\n"), std::string::npos);
    EXPECT_NE(r.result.out.find("Flash: ID and size unknown"), std::string::npos);
    EXPECT_NE(r.result.out.find("Uploading 340000 bytes from app.bin to flash at 0x00011000\n"), std::string::npos);
    EXPECT_NE(r.result.out.find("Wrote 340000 bytes at 0x00011000: "), std::string::npos);
    EXPECT_NE(r.result.out.find("Verified 340000 bytes at 0x00011000 against app.bin"), std::string::npos);
    EXPECT_NE(r.result.out.find("Erasing 0x2000 bytes starting at 0x00200000\nErased 0x00200000-0x00201FFF"),
              std::string::npos);
    EXPECT_EQ(r.result.err, "");
    EXPECT_TRUE(holds(r.flash, 0x11000, file));
    EXPECT_TRUE(holds(r.flash, 0x200000, std::string(0x2000, '\xFF')));
    // Nothing around the region written or erased changed: the erase was exactly its sectors.
    const std::string initial = test_bytes(FLASH_SIZE, 3);
    EXPECT_TRUE(holds(r.flash, 0, initial.substr(0, 0x11000)));
    const uint32_t end = 0x11000 + 340000;
    const uint32_t erased_end = (end + 4095) / 4096 * 4096;
    EXPECT_TRUE(holds(r.flash, erased_end, initial.substr(erased_end, 0x200000 - erased_end)));
    EXPECT_TRUE(holds(r.flash, end, std::string(erased_end - end, '\xFF')));
    EXPECT_TRUE(holds(r.flash, 0x202000, initial.substr(0x202000, 0x1000)));

    const size_t blocks = r.log.requests_named("FLASH_DEFL_DATA").size();
    ASSERT_GT(blocks, 30u);
    // The ESP32's read of the word at 0x40001000 runs into -ci's reads.
    const int reads = chip.info_reads + (chip.security_info ? 0 : 1);
    EXPECT_EQ(request_names(r.log),
              "SYNC GET_SECURITY_INFO READ_REG*" + std::to_string(reads) +
                  " CHANGE_BAUDRATE READ_REG SPI_ATTACH SET_FLASH_PARAMS FLASH_DEFL_BEGIN FLASH_DEFL_DATA*" +
                  std::to_string(blocks) + " SPI_FLASH_MD5*2 BEGIN FLASH_DEFL_END");
    const auto begin = r.log.requests_named("FLASH_DEFL_BEGIN");
    ASSERT_EQ(begin.size(), 1u);
    std::vector<uint32_t> words = {(340000 + 4095) / 4096 * 4096, static_cast<uint32_t>(blocks), 1024, 0x11000};
    if (chip.fifth_word) words.push_back(0);
    EXPECT_EQ(begin[0]->words, words);
    EXPECT_TRUE(r.log.events_named("rate_mismatch").empty());
    const auto rates = r.log.events_named("baudrate");
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].number("to"), 921600u);
    // Nothing went to the chip at a rate it was not listening at.
    for (const auto& q : r.log.requests) EXPECT_NE(q.fault, "rate_mismatch") << q.name;
  }
}

// Through the USB-Serial/JTAG port (-cd usbjtag) the RTC watchdog is disabled, and the super
// watchdog set to feed itself where the chip has one, each unlocked with its key and locked
// again, before the flash is touched; a chip whose registers are not known here says so.
TEST(FamilyEndToEnd, WatchdogsAreDisabledBeforeTheFlashThroughUsbSerialJtag) {
  for (const chip_row& chip : CHIPS) {
    SCOPED_TRACE(chip.name);
    temp_dir work;
    const board_run r = run_chip(chip, {"-cp", SIM_PORT, "-cd", "usbjtag", "-cz", "1000"}, work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    const auto writes = r.log.events_named("register_write");
    const bool swd = std::string(chip.name) == "esp32s3" || std::string(chip.name) == "esp32c3";
    if (!chip.watchdogs) {
      EXPECT_TRUE(writes.empty());
      EXPECT_NE(r.result.out.find(std::string("warning: the ") + chip.label + "'s watchdog registers are not known here"),
                std::string::npos)
          << r.result.out;
      continue;
    }
    ASSERT_EQ(writes.size(), swd ? 6u : 3u);
    EXPECT_EQ(writes[0].number("value"), 0x50D83AA1u);
    EXPECT_EQ(writes[1].number("value"), 0u);
    EXPECT_EQ(writes[2].number("value"), 0u);
    EXPECT_EQ(writes[2].number("address"), writes[0].number("address"));
    if (swd) {
      EXPECT_EQ(writes[3].number("value"), 0x8F1D312Au);
      EXPECT_EQ(writes[4].number("value") & 0x80000000u, 0x80000000u);
      EXPECT_EQ(writes[5].number("value"), 0u);
    }
    const std::string names = request_names(r.log);
    EXPECT_LT(names.find("WRITE_REG"), names.find("SPI_ATTACH")) << names;
  }
}

// -ct naming another chip stops the run right after the chip is told, before anything is
// written, with both names; an ESP8266 is told by its SYNC answer alone.
TEST(FamilyEndToEnd, ChipOtherThanExpectedStopsBeforeAnythingIsWritten) {
  struct row {
    const char* sim;
    const char* expected;
    const char* message;
    const char* requests;
  };
  const row rows[] = {
      {"esp32c3", "esp32s3", "error: the chip that answered is an ESP32-C3, not the ESP32-S3 that -ct names",
       "SYNC GET_SECURITY_INFO"},
      {"esp32", "esp32c3", "error: the chip that answered is an ESP32, not the ESP32-C3 that -ct names",
       "SYNC GET_SECURITY_INFO READ_REG"},
      {"esp8266", "esp32c3", "error: the chip that answered is an ESP8266, not the ESP32-C3 that -ct names", "SYNC"},
      {"esp32s2", "esp8266", "error: the chip that answered is an ESP32-S2, not the ESP8266 that -ct names",
       "SYNC GET_SECURITY_INFO"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(std::string(w.sim) + " for " + w.expected);
    temp_dir work;
    write_file(work.file("app.bin"), test_bytes(5000, 1));
    const chip_row sim{w.sim, "", "", "", false, false, false, 0};
    const std::string initial = test_bytes(FLASH_SIZE, 3);
    const board_run r = run_chip(sim, {"-cp", SIM_PORT, "-ct", w.expected, "-ca", "0", "-cf", "app.bin"}, work, {}, initial);
    EXPECT_EQ(r.result.status, 2);
    EXPECT_NE(r.result.out.find(w.message), std::string::npos) << r.result.out;
    EXPECT_EQ(request_names(r.log), w.requests);
    EXPECT_TRUE(holds(r.flash, 0, initial));
  }
}

TEST(FamilyEndToEnd, UnknownChipNameIsRefusedBeforeThePortIsTouched) {
  temp_dir work;
  const board_run r = run_chip(CHIPS[3], {"-cp", SIM_PORT, "-ct", "esp32p4", "-ci"}, work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_NE(r.result.out.find("error: unknown chip: esp32p4 (chips: esp8266|esp32|esp32s2|esp32s3|esp32c3|esp32c2|"
                              "esp32c6|esp32h2)"),
            std::string::npos)
      << r.result.out;
  EXPECT_TRUE(r.log.requests.empty());
}

// The faults of the line, on every chip: an answer lost or damaged once costs one attempt more
// and says so; a block the ROM refuses every time fails after three attempts naming the block;
// a port closed mid-write fails at once. A failed write starts no application.
TEST(FamilyEndToEnd, FaultsOnTheLine) {
  struct row {
    const char* what;
    std::vector<std::string> faults;
    int status;
    std::vector<const char*> said;
    size_t begins;
  };
  // A block's address is where the blocks before it inflated to.
  const row rows[] = {
      {"a dropped answer", {"--drop-response", "FLASH_DEFL_DATA:3"}, 0,
       {"warning: block #2 of app.bin (flash at 0x000107", "): no answer from the ROM within",
        "warning: the write begins again from the start (attempt 2 of 3)"},
       2},
      {"a damaged answer", {"--bad-escape", "FLASH_DEFL_DATA:2"}, 0,
       {"warning: block #1 of app.bin (flash at 0x000103", "): the answer was damaged on the line\n"}, 2},
      {"a damaged block", {"--refuse-block", "2"}, 2,
       {"warning: the write begins again from the start (attempt 3 of 3)", "error: block #2 of app.bin (flash at 0x000107",
        ") refused by the ROM: status 0x01, error 0x09"},
       3},
#ifndef QUARVEL_WINDOWS_PROGRAM
      // Not under wine, whose reads of a pseudo-terminal whose far end has closed only time out.
      {"a port closed mid-write", {"--close-after-blocks", "5"}, 2,
       {"error: block #5 of app.bin (flash at 0x000113", "): no answer: the port closed\n"}, 1},
#endif
  };
  for (const chip_row& chip : CHIPS) {
    for (const row& w : rows) {
      SCOPED_TRACE(std::string(chip.name) + ": " + w.what);
      temp_dir work;
      const std::string file = test_bytes(12000, 4);
      write_file(work.file("app.bin"), file);
      const board_run r = run_chip(chip, {"-cp", SIM_PORT, "-ca", "0x10000", "-cf", "app.bin"}, work, w.faults);
      EXPECT_EQ(r.result.status, w.status) << r.result.out;
      for (const char* text : w.said) EXPECT_NE(r.result.out.find(text), std::string::npos) << text << "\n" << r.result.out;
      EXPECT_EQ(r.log.requests_named("FLASH_DEFL_BEGIN").size(), w.begins);
      if (w.status == 0) {
        EXPECT_TRUE(holds(r.flash, 0x10000, file));
        EXPECT_EQ(r.log.requests_named("SPI_FLASH_MD5").size(), 1u);
      } else {
        EXPECT_TRUE(r.log.requests_named("SPI_FLASH_MD5").empty());
        EXPECT_TRUE(r.log.requests_named("FLASH_DEFL_END").empty()) << "a failed write starts no application";
      }
    }
  }
}

// -cv finds a difference by the ROM's MD5 and says to write again; -cg is refused with its
// reason and leaves no file; -ce erases every byte (the 16 MiB the ROM reaches, which the 4 MiB
// flash takes from its start).
TEST(FamilyEndToEnd, VerifyDifferenceReadRefusalAndChipErase) {
  const chip_row& chip = CHIPS[3];
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(9000, 6));
  const board_run verify = run_chip(chip, {"-cp", SIM_PORT, "-ca", "0x1000", "-cv", "app.bin"}, work);
  EXPECT_EQ(verify.result.status, 2);
  EXPECT_NE(verify.result.out.find("error: app.bin differs from the flash at 0x00001000 (MD5 "), std::string::npos)
      << verify.result.out;
  EXPECT_NE(verify.result.out.find("): write it again\n"), std::string::npos);
  EXPECT_EQ(request_names(verify.log), "SYNC GET_SECURITY_INFO SPI_ATTACH SET_FLASH_PARAMS SPI_FLASH_MD5");
  // Without -ct the chip was not known when -cv said how it reads; the next line says what happened.
  EXPECT_NE(verify.result.out.find("the chip is an ESP32-C3: its ROM computes the flash's MD5 itself, and "
                                   "no flasher is loaded\n"),
            std::string::npos)
      << verify.result.out;

  const board_run read = run_chip(chip, {"-cp", SIM_PORT, "-ct", "esp32c3", "-cg", "1000", "backup.bin"}, work);
  EXPECT_EQ(read.result.status, 2);
  EXPECT_NE(read.result.out.find("error: -cg: the ESP32-C3's ROM loader has no command known here that reads flash"),
            std::string::npos)
      << read.result.out;
  EXPECT_EQ(read.result.out.find("through the flasher"), std::string::npos) << "-ct chose the ROM's table at once";
  EXPECT_FALSE(file_exists(work.file("backup.bin")));
  EXPECT_FALSE(file_exists(work.file("backup.bin.part")));

  const board_run erase = run_chip(chip, {"-cp", SIM_PORT, "-ce"}, work);
  ASSERT_EQ(erase.result.status, 0) << erase.result.out;
  EXPECT_NE(erase.result.out.find("Erasing the whole flash: the ROM cannot read the flash's size"), std::string::npos);
  EXPECT_NE(erase.result.out.find("Erased 0x00000000-0x00FFFFFF"), std::string::npos) << erase.result.out;
  EXPECT_EQ(erase.flash, std::vector<uint8_t>(FLASH_SIZE, 0xFF));
  const auto begin = erase.log.requests_named("FLASH_DOWNLOAD_BEGIN");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]->words, (std::vector<uint32_t>{16u << 20, 0, 1024, 0, 0}));
}

}  // namespace
