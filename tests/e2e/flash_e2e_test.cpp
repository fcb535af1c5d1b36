// End to end: the built quarvel writes, erases and resets a simulated chip through a
// pseudo-terminal, and the simulator's flash and request log show what really happened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/program_system.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t SECTOR_SIZE = 4096;
constexpr uint32_t FLASH_SIZE = 4u << 20;

// Runs quarvel with args against a simulator whose flash holds `initial`, and checks that the
// simulator started, stopped cleanly and wrote a log that parses.
board_run run_against_sim(const std::vector<std::string>& args, const std::string& initial,
                          const std::vector<std::string>& sim_options = {}, const temp_dir* work = nullptr) {
  board_setup setup;
  setup.sim_options = sim_options;
  setup.flash = initial;
  setup.cwd = work ? work->path() : "";
  setup.timeout_s = 120;
  const board_run r = run_board(setup, args);
  EXPECT_EQ(r.sim_error, "");
  EXPECT_EQ(r.sim_status, 0);
  EXPECT_TRUE(r.log.bad_lines.empty());
  return r;
}

// The boot program and the application, built by quarvel from the example firmware.
void build_images(const temp_dir& work) {
  const std::string fw = fixture_path("firmware/");
  const auto boot = run_program(QUARVEL_BINARY, {"-eo", fw + "boot.elf", "-bo", "boot.bin", "-bs", ".text", "-bs", ".data", "-bc"},
                                work.path());
  ASSERT_EQ(boot.status, 0) << boot.out;
  const auto app = run_program(QUARVEL_BINARY,
                               {"-eo", fw + "blink.elf", "-bo", "app.bin", "-bs", ".irom0.text", "-bs", ".text", "-bs",
                                ".data", "-bs", ".rodata", "-bc"},
                               work.path());
  ASSERT_EQ(app.status, 0) << app.out;
}

TEST(FlashEndToEnd, BootImageAndApplicationLandByteForByteAndNothingElseChanges) {
  temp_dir work;
  build_images(work);
  const std::string boot = read_file(work.file("boot.bin"));
  const std::string app = read_file(work.file("app.bin"));
  const std::string initial = test_bytes(FLASH_SIZE, 7);

  const board_run r = run_against_sim({"-cp", SIM_PORT, "-ca", "0x00000", "-cf", "boot.bin", "-ca", "0x10000", "-cf", "app.bin"},
                                initial, {}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.err, "");
  EXPECT_EQ(r.result.out, "Uploading 240 bytes from boot.bin to flash at 0x00000000\n"
                          "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n"
                          ".                                                                                [ 100% ]\n"
                          "Uploading 320 bytes from app.bin to flash at 0x00010000\n"
                          "warning: 0x00011000-0x00011FFF is erased too: the bootloader rounds its erase up\n"
                          ".                                                                                [ 100% ]\n");
  ASSERT_EQ(r.flash.size(), FLASH_SIZE);
  const std::string flash(r.flash.begin(), r.flash.end());
  EXPECT_EQ(flash.substr(0, boot.size()), boot);
  EXPECT_EQ(flash.substr(0x10000, app.size()), app);

  // Every byte outside the sectors that the ROM erased is as it was; inside them, what the
  // files did not cover reads erased (0xFF: the last block is filled with 0xFF as well).
  std::vector<bool> erased(FLASH_SIZE / SECTOR_SIZE, false);
  for (const auto& e : r.log.events_named("erase")) {
    for (auto s = static_cast<size_t>(e.number("offset") / SECTOR_SIZE); s < (e.number("offset") + e.number("size")) / SECTOR_SIZE; ++s) {
      erased[s] = true;
    }
  }
  EXPECT_TRUE(erased[0]);
  EXPECT_TRUE(erased[0x10]);
  size_t changed_outside = 0;
  for (uint32_t i = 0; i < FLASH_SIZE; ++i) {
    const bool in_file = i < boot.size() || (i >= 0x10000 && i < 0x10000 + app.size());
    if (in_file) continue;
    const char expected = erased[i / SECTOR_SIZE] ? '\xFF' : initial[i];
    if (flash[i] != expected) ++changed_outside;
  }
  EXPECT_EQ(changed_outside, 0u);

  // Two uploads, one synchronisation, and the application started once at the end.
  EXPECT_EQ(r.log.requests_named("SYNC").size(), 1u);
  const auto finishes = r.log.requests_named("FLASH_DOWNLOAD_FINISH");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]->words, std::vector<uint32_t>{1});
  EXPECT_EQ(&r.log.requests.back(), finishes[0]);
}

// The sector rule, against what the ROM actually erases with its quirk (e sectors asked from
// sector f erase e + min(e, 16 - f mod 16)): the region asked for is always covered.
TEST(FlashEndToEnd, EraseSizesCoverTheRegionDespiteTheRomsQuirk) {
  struct row {
    uint32_t size, address, erase_size, blocks;
  };
  const row rows[] = {
      {0, 0, 0, 0},
      {0x1, 0, 0x1000, 1},
      {0x2000, 0, 0x1000, 8},
      {0x1000, 0x1000, 0x1000, 4},
      {0x5000, 0xF000, 0x4000, 20},
      {0x20000, 0, 0x10000, 128},
      {0x21000, 0, 0x11000, 132},
      {0x100000, 0, 0xF0000, 1024},
      {0x400000, 0, 0x3F0000, 4096},
      {0x3000, 0x7000, 0x2000, 12},
      {0x1800, 0x3FE000, 0x1000, 6},
  };
  std::vector<std::string> args = {"-cp", SIM_PORT};
  char text[32];
  for (const auto& w : rows) {
    std::snprintf(text, sizeof text, "%X", w.address);
    args.insert(args.end(), {"-ca", text});
    std::snprintf(text, sizeof text, "%X", w.size);
    args.insert(args.end(), {"-cz", text});
  }
  const board_run r = run_against_sim(args, std::string(FLASH_SIZE, '\0'));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const auto begins = r.log.requests_named("FLASH_DOWNLOAD_BEGIN");
  ASSERT_EQ(begins.size(), std::size(rows));
  const auto erases = r.log.events_named("erase");
  size_t next_erase = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& w = rows[i];
    SCOPED_TRACE("size " + std::to_string(w.size) + " at " + std::to_string(w.address));
    EXPECT_EQ(begins[i]->words, (std::vector<uint32_t>{w.erase_size, w.blocks, 1024, w.address}));
    ASSERT_LT(next_erase, erases.size());
    const romsim_event& e = erases[next_erase++];
    if (w.erase_size == 0) {
      EXPECT_EQ(e.number("size"), 0u);
      continue;
    }
    const uint64_t first = w.address / SECTOR_SIZE;
    const uint64_t asked = w.erase_size / SECTOR_SIZE;
    const uint64_t head = 16 - first % 16;
    EXPECT_EQ(e.number("offset"), first * SECTOR_SIZE);
    EXPECT_EQ(e.number("size"), std::min<uint64_t>((asked + std::min(asked, head)) * SECTOR_SIZE, FLASH_SIZE - first * SECTOR_SIZE));
    const uint64_t needed_end = (uint64_t{w.address} + w.size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
    EXPECT_GE(e.number("offset") + e.number("size"), needed_end) << "the region asked for is not all erased";
  }
  EXPECT_EQ(r.log.requests_named("SYNC").size(), 1u);
  EXPECT_TRUE(r.log.requests_named("FLASH_DOWNLOAD_FINISH").empty()) << "-cz alone starts no application";
  EXPECT_TRUE(r.log.requests_named("SET_FLASH_PARAMS").empty());
}

// Files at addresses off a sector boundary: the erase must reach the sector of the file's last
// byte, which a count of sectors from the size alone misses when the file crosses one more
// boundary than its size suggests. Programming only clears bits, so a sector left unerased
// holds a mix of old and new bytes; the flash is compared byte for byte.
TEST(FlashEndToEnd, UnalignedWritesEraseThroughTheirLastByte) {
  struct row {
    const char* what;
    uint32_t address, size;
  };
  const row rows[] = {
      {"ends just inside a sector", 0x10100, 0x1E00},        // last byte 0x11EFF
      {"ends exactly at a sector's end", 0x10100, 0x1F00},   // last byte 0x11FFF
      {"ends just past a sector boundary", 0x10100, 0x2000}, // last byte 0x120FF
      {"crosses a 64 KiB block", 0x1F100, 0x2000},           // last byte 0x210FF
  };
  const std::string initial = test_bytes(FLASH_SIZE, 5);
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    temp_dir work;
    const std::string file = test_bytes(w.size, 9);
    write_file(work.file("f.bin"), file);
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", w.address);
    const board_run r = run_against_sim({"-cp", SIM_PORT, "-ca", address, "-cf", "f.bin"}, initial, {}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    ASSERT_EQ(r.flash.size(), FLASH_SIZE);
    std::vector<bool> erased(FLASH_SIZE / SECTOR_SIZE, false);
    for (const auto& e : r.log.events_named("erase")) {
      for (auto s = static_cast<size_t>(e.number("offset") / SECTOR_SIZE);
           s < (e.number("offset") + e.number("size")) / SECTOR_SIZE; ++s) {
        erased[s] = true;
      }
    }
    size_t wrong = 0;
    for (uint32_t i = 0; i < FLASH_SIZE; ++i) {
      char expected = erased[i / SECTOR_SIZE] ? '\xFF' : initial[i];
      if (i >= w.address && i < w.address + w.size) expected = file[i - w.address];
      if (static_cast<char>(r.flash[i]) != expected) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << r.result.out;
    // The last sector of the file was erased before it was programmed.
    EXPECT_TRUE(erased[(w.address + w.size - 1) / SECTOR_SIZE]);
  }
}

TEST(FlashEndToEnd, RegionsAbove4MiBAnnounceTheChipSize) {
  const board_run r = run_against_sim({"-v", "-cp", SIM_PORT, "-ca", "0x7FF000", "-cz", "1000", "-ca", "0x800000", "-cz", "1", "-ca",
                                 "0xFFF000", "-cz", "1001"},
                                "", {"--flash-size", "16M"});
  EXPECT_EQ(r.result.status, 2) << r.result.out;
  EXPECT_NE(r.result.out.find("Assuming flash chip size=8MB\n"), std::string::npos);
  EXPECT_NE(r.result.out.find("Assuming flash chip size=16MB\n"), std::string::npos);
  EXPECT_NE(r.result.out.find("warning: Invalid size/address, too large: 1001 fff000\n"
                              "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n"
                              "closing bootloader\n"),
            std::string::npos)
      << r.result.out;
  const auto params = r.log.requests_named("SET_FLASH_PARAMS");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]->words, (std::vector<uint32_t>{0, 0x800000, 0x10000, 0x4000, 0x100, 0xFFFF}));
  EXPECT_EQ(params[1]->words, (std::vector<uint32_t>{0, 0x1000000, 0x10000, 0x4000, 0x100, 0xFFFF}));
  EXPECT_EQ(r.log.requests_named("FLASH_DOWNLOAD_BEGIN").size(), 2u);
}

// The ROM answers the jump into its erase routine; the erase must succeed without that answer too.
TEST(FlashEndToEnd, ChipEraseSucceedsWithoutAnAnswerToItsLastRequest) {
  const board_run r =
      run_against_sim({"-cp", SIM_PORT, "-ce"}, test_bytes(FLASH_SIZE, 3), {"--drop-response", "RAM_DOWNLOAD_FINISH"});
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.out,
            "Erasing the whole flash: the chip erases for up to 40 s and answers nothing meanwhile\n"
            "warning: espcomm_send_command: didn't receive command response\n"
            "warning: espcomm_send_command: no answer to command 0x06 within 1000 ms at 115200 bit/s\n");
  ASSERT_EQ(r.log.requests.size(), 4u);
  EXPECT_EQ(r.log.requests[0].name, "SYNC");
  EXPECT_EQ(r.log.requests[1].name, "FLASH_DOWNLOAD_BEGIN");
  EXPECT_EQ(r.log.requests[1].words, (std::vector<uint32_t>{0, 512, 1024, 0}));
  EXPECT_EQ(r.log.requests[2].name, "RAM_DOWNLOAD_BEGIN");
  EXPECT_EQ(r.log.requests[2].words, (std::vector<uint32_t>{0, 512, 6144, 0x40100000}));
  EXPECT_EQ(r.log.requests[3].name, "RAM_DOWNLOAD_FINISH");
  EXPECT_EQ(r.log.requests[3].words, (std::vector<uint32_t>{0, 0x40004984}));
  EXPECT_EQ(r.log.requests[3].checksum, 0u);
  EXPECT_EQ(r.flash, std::vector<uint8_t>(FLASH_SIZE, 0xFF));
}

// The progress lines users watch, byte for byte: a dot per block, a percentage every 80
// blocks, and the last line filled so that its bracket stands in the same column.
TEST(FlashEndToEnd, ProgressOutput) {
  const std::string second_sector = "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n";
  struct row {
    size_t size;
    std::string progress;
  } rows[] = {
      {0, ""},
      {1025, second_sector + ".." + std::string(77, ' ') + "  [ 100% ]\n"},
      {80 * 1024, std::string(80, '.') + " [ 100% ]\n"},
      {81 * 1024, "warning: 0x00015000-0x00015FFF is erased too: the bootloader rounds its erase up\n" +
                      std::string(80, '.') + " [ 98% ]\n." + std::string(78, ' ') + "  [ 100% ]\n"},
  };
  for (const auto& w : rows) {
    SCOPED_TRACE(w.size);
    temp_dir work;
    write_file(work.file("f.bin"), test_bytes(w.size, 11));
    const board_run r = run_against_sim({"-cp", SIM_PORT, "-cf", "f.bin"}, "", {}, &work);
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.result.out, "Uploading " + std::to_string(w.size) + " bytes from f.bin to flash at 0x00000000\n" + w.progress);
    EXPECT_EQ(r.log.requests_named("FLASH_DOWNLOAD_DATA").size(), (w.size + 1023) / 1024);
    EXPECT_EQ(r.log.requests_named("FLASH_DOWNLOAD_FINISH").size(), 1u) << "started at the end of the run";
    const std::string content = read_file(work.file("f.bin"));
    EXPECT_EQ(std::string(r.flash.begin(), r.flash.begin() + static_cast<long>(content.size())), content);
  }
}

TEST(FlashEndToEnd, ConnectionStepsAtV) {
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(100, 1));
  const board_run r = run_against_sim({"-v", "-cp", SIM_PORT, "-cd", "nodemcu", "-cb", "460800", "-cf", "f.bin", "-cr"}, "", {}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const std::string& out = r.result.out;
  const size_t port = out.find(" at 460800\nopening bootloader\nresetting board\ntrying to connect\n");
  EXPECT_NE(port, std::string::npos) << out;
  EXPECT_EQ(out.rfind("opening port ", port), 16u) << out;
  EXPECT_NE(out.find("starting app without reboot\nclosing bootloader\n"), std::string::npos) << out;
}

// Rates outside the ten standard speeds run at exactly that rate on the pty: the ROM's own
// boot-text rate and a USB bridge's 1.5 Mbit/s carry a write byte for byte.
TEST(FlashEndToEnd, OtherRatesCarryAWrite) {
  if (WINDOWS_PROGRAM) GTEST_SKIP() << "wine's COM ports on a pseudo-terminal take only the standard rates";
  for (const char* rate : {"74880", "1500000"}) {
    SCOPED_TRACE(rate);
    temp_dir work;
    const std::string file = test_bytes(3000, 2);
    write_file(work.file("f.bin"), file);
    const board_run r = run_against_sim({"-cp", SIM_PORT, "-cb", rate, "-cf", "f.bin"}, "", {}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(r.result.out.starts_with("warning: serialport_set_baudrate: baud rate " + std::string(rate) +
                                         " may not work\n"))
        << r.result.out;
    EXPECT_EQ(std::string(r.flash.begin(), r.flash.begin() + 3000), file);
  }
}

TEST(FlashEndToEnd, SilentPeerGetsExactlyNineSyncRequests) {
  temp_dir work;
  write_file(work.file("f.bin"), "x");
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-cf", "f.bin"}, "", {"--silent"}, &work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_EQ(r.result.out, "warning: espcomm_sync failed\n"
                          "error: no answer from the bootloader on " + r.log.events.at(0).text("pty") +
                          " at 115200 baud: check the port and the speed, and that the board is in its bootloader; "
                          "no -cd given, so nothing reset it (methods: none lumo zindo nodemcu dtrset usbjtag)\n"
                          "error: espcomm_open failed\nerror: espcomm_upload_mem failed\n");
  EXPECT_EQ(r.log.requests_named("SYNC").size(), 9u);
  EXPECT_EQ(r.log.requests.size(), 9u);
}

TEST(FlashEndToEnd, ResetIntoApplicationSendsNothing) {
  const board_run r = run_against_sim({"-vv", "-cp", SIM_PORT, "-cd", "dtrset", "-cr"}, "");
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_NE(r.result.out.find("\tespcomm_reset\n\tespcomm_reset: opening port\n"), std::string::npos) << r.result.out;
  EXPECT_TRUE(r.log.requests.empty());
}

TEST(FlashEndToEnd, FileProblemsTouchNoPort) {
  temp_dir work;
  const auto missing = run_program(QUARVEL_BINARY, {"-cp", "/nonexistent/tty", "-cf", "nope.bin"}, work.path());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "error: stat nope.bin failed: No such file or directory\n");
  const auto directory = run_program(QUARVEL_BINARY, {"-cp", "/nonexistent/tty", "-cf", "."}, work.path());
  EXPECT_EQ(directory.status, 2);
  EXPECT_EQ(directory.out.find("cannot access"), std::string::npos) << directory.out;
  const auto no_port = run_program(QUARVEL_BINARY, {"-cp", "/nonexistent/tty", "-cf", fixture_path("firmware/boot.elf")});
  EXPECT_EQ(no_port.status, 2);
  // The reason line is compared whole in tests/serial/port_open_test.cpp.
  EXPECT_EQ(no_port.out.rfind("error: cannot access /nonexistent/tty\n\nerror: " + NO_SUCH_PATH + ": ", 0), 0u)
      << no_port.out;
  EXPECT_TRUE(no_port.out.ends_with("\nerror: espcomm_open failed\nerror: espcomm_upload_mem failed\n")) << no_port.out;
}

// Slow rates through the ROM: every answer is awaited at least the line time of its request and
// answer at the rate (a 1040-byte data block takes 4.4 s at 2400 bit/s), so the write succeeds
// on a line paced at the rate.
TEST(FlashEndToEnd, WritesAtSlowRatesOnTheRomPath) {
  for (const char* rate : {"2400", "9600"}) {
    SCOPED_TRACE(rate);
    temp_dir work;
    const std::string file = test_bytes(2048, 31);
    write_file(work.file("app.bin"), file);
    const board_run r = run_against_sim({"-cp", SIM_PORT, "-cb", rate, "-cf", "app.bin"}, test_bytes(FLASH_SIZE, 32),
                                        {"--line-rate"}, &work);
    EXPECT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_EQ(r.result.out, "Uploading 2048 bytes from app.bin to flash at 0x00000000\n"
                            "warning: 0x00001000-0x00001FFF is erased too: the bootloader rounds its erase up\n.." +
                                std::string(77, ' ') + "  [ 100% ]\n");
    ASSERT_EQ(r.flash.size(), FLASH_SIZE);
    EXPECT_TRUE(std::string(r.flash.begin(), r.flash.begin() + 2048) == file);
  }
}

}  // namespace
