// End to end through the flasher: the built quarvel with -cs loads the flasher into the simulated
// chip's RAM, the simulator hands the line to the very same bytes running on an emulated lx106
// (qemu-system-xtensa), and the flash file shows what the flasher wrote. Skipped when the
// emulator is not installed.
#include <gtest/gtest.h>

#include "flashemu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/romsim_process.h"
#include "tests/support/files.h"
#include "tests/support/program_system.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t SECTOR = 4096;
constexpr uint32_t FLASH_SIZE = 1u << 20;

// The emulator the simulator starts (flashemu's default: the build for this tree).
bool emulator_installed() { return flashemu_available("") != 0; }

#define SKIP_WITHOUT_EMULATOR()                                      \
  do {                                                               \
    if (!emulator_installed()) {                                     \
      GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)"; \
    }                                                                \
  } while (false)

struct run {
  program_result result;
  romsim_log log;
  std::string flash;
};

// Starts a simulator (a 1 MiB chip holding `initial`, the line paced), runs quarvel with args in
// which "PTY" is replaced by the terminal, and collects what happened.
run run_against_sim(const std::vector<std::string>& args, const std::string& initial,
                    const std::vector<std::string>& sim_options = {}, const temp_dir* work = nullptr,
                    bool await_restart = false) {
  run r;
  romsim_process sim;
  write_file(sim.file("flash.bin"), initial);
  std::vector<std::string> options = {"--flash-file", sim.file("flash.bin"), "--flash-size", "1M", "--line-rate"};
  options.insert(options.end(), sim_options.begin(), sim_options.end());
  EXPECT_TRUE(sim.start(options)) << sim.error();
  std::vector<std::string> full;
  for (const auto& a : args) full.push_back(a == "PTY" ? sim.pty() : a);
  r.result = run_program(QUARVEL_BINARY, full, work ? work->path() : "", 120);
  // The flasher starts the application after its last answer; the emulator takes a moment to end.
  for (int i = 0; await_restart && i < 300 && sim.events("flasher_stop").empty(); ++i) usleep(10000);
  EXPECT_EQ(sim.stop(), 0);
  r.log = sim.log();
  EXPECT_TRUE(r.log.bad_lines.empty());
  const std::vector<uint8_t> flash = sim.flash();
  r.flash.assign(flash.begin(), flash.end());
  return r;
}

std::vector<romsim_event> events_named(const run& r, const std::string& name) {
  std::vector<romsim_event> found;
  for (const auto& e : r.log.events) {
    if (e.event == name) found.push_back(e);
  }
  return found;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the flash must hold after files were written at addresses through the flasher: the
// sectors each file touches erased, the file over them, every other byte as it was.
std::string expected_flash(std::string flash, const std::vector<std::pair<uint32_t, std::string>>& files) {
  for (const auto& [address, data] : files) {
    const uint32_t first = address / SECTOR * SECTOR;
    const uint32_t end = static_cast<uint32_t>((address + data.size() + SECTOR - 1) / SECTOR * SECTOR);
    flash.replace(first, end - first, std::string(end - first, '\xFF'));
    flash.replace(address, data.size(), data);
  }
  return flash;
}

// Compressible machine code, as firmware is: the start of the quarvel program itself (it differs
// between builds).
std::string machine_code(size_t size) { return read_file(QUARVEL_BINARY).substr(0, size); }

// Compressible bytes that are the same in every build: runs of fresh bytes and copies of earlier
// runs, about half each, so that deflate halves them as it does firmware.
std::string compressible_bytes(size_t size, uint32_t seed) {
  const std::string fresh = test_bytes(size, seed);
  std::string out;
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t run = 8 + x % 56;
    if (out.size() > 1024 && (x >> 8) % 2 == 0) {
      out += out.substr(out.size() - 1 - (x >> 12) % 1000, run);
    } else {
      out += fresh.substr(out.size(), run);
    }
  }
  out.resize(size);
  return out;
}

TEST(FlasherEndToEnd, BootImageAndApplicationLandByteForByteAndNothingElseChanges) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string fw = std::string(QUARVEL_FIXTURES) + "/firmware/";
  ASSERT_EQ(run_program(QUARVEL_BINARY, {"-eo", fw + "boot.elf", "-bo", "boot.bin", "-bs", ".text", "-bs", ".data", "-bc"},
                        work.path())
                .status,
            0);
  ASSERT_EQ(run_program(QUARVEL_BINARY,
                        {"-eo", fw + "blink.elf", "-bo", "app.bin", "-bs", ".irom0.text", "-bs", ".text", "-bs", ".data",
                         "-bs", ".rodata", "-bc"},
                        work.path())
                .status,
            0);
  const std::string boot = read_file(work.file("boot.bin"));
  const std::string app = read_file(work.file("app.bin"));
  const std::string initial = test_bytes(FLASH_SIZE, 7);

  const run r = run_against_sim(
      {"-cp", "PTY", "-cs", "921600", "-ca", "0x00000", "-cf", "boot.bin", "-ca", "0x10000", "-cf", "app.bin"}, initial, {},
      &work, true);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.err, "");
  EXPECT_TRUE(has(r.result.out, "Uploading 240 bytes from boot.bin to flash at 0x00000000\n"
                                ".                                                                                [ 100% ]\n"
                                "Wrote 240 bytes at 0x00000000: 1 of 1 sector changed, "))
      << r.result.out;
  EXPECT_TRUE(has(r.result.out, "Uploading 320 bytes from app.bin to flash at 0x00010000\n")) << r.result.out;
  EXPECT_EQ(r.flash, expected_flash(initial, {{0, boot}, {0x10000, app}}));

  // The flasher ran once, at the new rate, and left through the ROM's boot path at the end: the
  // application started in the same run (exit code 3), not a reset back into the loader (0).
  const auto starts = events_named(r, "flasher_start");
  ASSERT_EQ(starts.size(), 1u);
  const auto stops = events_named(r, "flasher_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].text("reason"), "exit");
  EXPECT_EQ(stops[0].number("exit_code"), 3u);
  EXPECT_EQ(events_named(r, "application_started").size(), 1u);
  EXPECT_TRUE(events_named(r, "loader_reentered").empty());
  EXPECT_EQ(stops[0].number("lost"), 0u) << "the UART's receive FIFO overflowed";
  for (const auto& q : r.log.requests) EXPECT_NE(q.name, "FLASH_DOWNLOAD_BEGIN") << "a ROM flash command was sent";
}

// Exact erases and byte-for-byte writes for the shapes of file that matter, at each rate, with
// the flash chip's timings: the flasher erases in step with the data and reads the line while
// the flash erases and programs, and no byte may be lost to the FIFO.
TEST(FlasherEndToEnd, WritesEraseExactlyTheSectorsTheyTouch) {
  SKIP_WITHOUT_EMULATOR();
  struct row {
    const char* name;
    const char* rate;
    uint32_t address;
    std::string data;
  };
  const row rows[] = {
      {"compressible code", "921600", 0x20000, machine_code(300000)},
      {"incompressible", "460800", 0x3000, test_bytes(70000, 11)},
      {"one byte", "0", 0x7000, std::string(1, '\x5A')},
      {"ending inside a sector, odd address", "921600", 0x41001, test_bytes(5000, 12)},
      {"across two 64 KiB blocks", "921600", 0x8F000, machine_code(0x22000)},
      {"at 2000000 bit/s", "2000000", 0x60000, machine_code(200000)},
      {"at 1500000 bit/s", "1500000", 0x9000, test_bytes(30000, 13)},
      {"at 3000000 bit/s", "3000000", 0xA0000, machine_code(150000)},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir work;
    write_file(work.file("file.bin"), w.data);
    const std::string initial = test_bytes(FLASH_SIZE, 5);
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", w.address);
    const run r = run_against_sim({"-cp", "PTY", "-cs", w.rate, "-ca", address, "-cf", "file.bin"}, initial,
                                  {"--flash-timings"}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "verified\n")) << r.result.out;
    EXPECT_EQ(r.flash, expected_flash(initial, {{w.address, w.data}}));
    for (const auto& e : events_named(r, "flasher_stop")) EXPECT_EQ(e.number("lost"), 0u) << "the FIFO overflowed";
  }
}

TEST(FlasherEndToEnd, RegionEraseAndChipEraseAreExact) {
  SKIP_WITHOUT_EMULATOR();
  const std::string initial = test_bytes(FLASH_SIZE, 9);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x1F800", "-cz", "0x11000"}, initial);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  std::string expected = initial;
  expected.replace(0x1F000, 0x12000, std::string(0x12000, '\xFF'));  // 0x1F800 + 0x11000 ends in sector 0x30
  EXPECT_EQ(r.flash, expected);
  // The one warning names the start of the first sector, which the erase takes too.
  EXPECT_EQ(r.result.out.find("warning"), r.result.out.rfind("warning")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "warning: 0x0001F000-0x0001F7FF is erased too: the erase starts at the 4 KiB sector "
                                "boundary\n"))
      << r.result.out;

  const run all = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ce"}, initial);
  ASSERT_EQ(all.result.status, 0) << all.result.out;
  EXPECT_EQ(all.flash, std::string(FLASH_SIZE, '\xFF'));
}

// The erases the flash took, as the machine logged them: sector, block and chip erases.
std::vector<uint64_t> erases_taken(const run& r) {
  const auto stops = events_named(r, "flasher_stop");
  if (stops.size() != 1) return {};
  return {stops[0].number("sector_erases"), stops[0].number("block_erases"), stops[0].number("chip_erases")};
}

// Sectors that already read all 0xFF are not erased, by a write or by -cz and -ce; a 64 KiB block
// where more than three sectors hold data is erased whole. The flash ends byte for byte as if
// every sector had been erased.
TEST(FlasherEndToEnd, BlankSectorsAreNotErased) {
  SKIP_WITHOUT_EMULATOR();
  const std::string full = test_bytes(FLASH_SIZE, 21);
  const auto blanked = [&](std::vector<std::pair<uint32_t, uint32_t>> regions) {
    std::string flash = full;
    for (const auto& [address, size] : regions) flash.replace(address, size, std::string(size, '\xFF'));
    return flash;
  };
  struct row {
    const char* name;
    std::string initial;
    std::vector<std::string> args;  // after -cs
    std::vector<uint64_t> erases;   // sector, block, chip
    const char* summary;
  };
  const std::string code = machine_code(0x20000);
  const row rows[] = {
      {"a write over blank flash", std::string(FLASH_SIZE, '\xFF'), {"-ca", "0x30000", "-cf", "file.bin"}, {0, 0, 0},
       "Wrote 131072 bytes at 0x00030000: 32 of 32 sectors changed"},
      // Three sectors of the first block hold data (three sector erases), five of the second (one
      // block erase).
      {"a write where some sectors are blank", blanked({{0x31000, 0x4000}, {0x36000, 0x9000}, {0x45000, 0xB000}}),
       {"-ca", "0x30000", "-cf", "file.bin"}, {3, 1, 0}, "verified\n"},
      // A sector before a blank block, then eight sectors with data and seven blank ones of a
      // block that the write covers only in part: sector erases only.
      {"a write across a 64 KiB block that is blank", blanked({{0x30000, 0x10000}, {0x48000, 0x7000}}),
       {"-ca", "0x2F000", "-cf", "file.bin"}, {9, 0, 0}, "verified\n"},
      {"an erase of a region partly blank", blanked({{0x41000, 0xE000}, {0x60000, 0x10000}}),
       {"-ca", "0x40000", "-cz", "0x30000"}, {2, 1, 0}, ", 30 of 48 sectors already blank\n"},
      {"a chip erase of blank flash", std::string(FLASH_SIZE, '\xFF'), {"-ce"}, {0, 0, 0},
       ", 256 of 256 sectors already blank\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir work;
    write_file(work.file("file.bin"), code);
    std::vector<std::string> args = {"-cp", "PTY", "-cs", "921600"};
    args.insert(args.end(), w.args.begin(), w.args.end());
    const run r = run_against_sim(args, w.initial, {}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(has(r.result.out, w.summary)) << r.result.out;
    EXPECT_EQ(erases_taken(r), w.erases);
    std::string expected = w.initial;
    if (w.args.back() == "file.bin") {
      const uint32_t address = static_cast<uint32_t>(std::stoul(w.args[1], nullptr, 16));
      expected = expected_flash(w.initial, {{address, code}});
    } else if (w.args[0] == "-ce") {
      expected = std::string(FLASH_SIZE, '\xFF');
    } else {
      expected.replace(0x40000, 0x30000, std::string(0x30000, '\xFF'));
    }
    EXPECT_TRUE(r.flash == expected) << "the flash differs";
  }
}

// Fifteen sectors of a 64 KiB block are fifteen sector erases, never the block's erase: the
// sixteenth sector keeps what it held, whether a write or a region erase ends just before it.
// A whole block is the block's erase and leaves its neighbours alone.
TEST(FlasherEndToEnd, FifteenSectorsOfABlockLeaveItsSixteenthAsItWas) {
  SKIP_WITHOUT_EMULATOR();
  const std::string initial = test_bytes(FLASH_SIZE, 17);
  const std::string file = compressible_bytes(15 * SECTOR, 4);
  temp_dir work;
  write_file(work.file("file.bin"), file);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x10000", "-cf", "file.bin", "-ca", "0x30000",
                                 "-cz", "0xF000", "-ca", "0x50000", "-cz", "0x10000"},
                                initial, {}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  std::string expected = expected_flash(initial, {{0x10000, file}});
  expected.replace(0x30000, 0xF000, std::string(0xF000, '\xFF'));
  expected.replace(0x50000, 0x10000, std::string(0x10000, '\xFF'));
  EXPECT_EQ(r.flash.substr(0x1F000, SECTOR), initial.substr(0x1F000, SECTOR)) << "the write's block erased whole";
  EXPECT_EQ(r.flash.substr(0x3F000, SECTOR), initial.substr(0x3F000, SECTOR)) << "the region's block erased whole";
  EXPECT_TRUE(r.flash == expected);
}

// A flash whose erases leave the last byte of each sector or block as it was: the flasher reads
// every erase back and the command fails with the reason, for a region erase and for a write
// (whose digest would not match either).
TEST(FlasherEndToEnd, AnEraseThatLeavesTheLastByteOfItsSectorFailsTheCommand) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("file.bin"), compressible_bytes(2 * SECTOR, 6));
  for (const auto& args : {std::vector<std::string>{"-ca", "0x20000", "-cz", "0x1000"},
                           std::vector<std::string>{"-ca", "0x40000", "-cf", "file.bin"}}) {
    SCOPED_TRACE(args[2]);
    std::vector<std::string> all = {"-cp", "PTY", "-cs", "921600"};
    all.insert(all.end(), args.begin(), args.end());
    const run r = run_against_sim(all, test_bytes(FLASH_SIZE, 8), {"--flasher-short-erase"}, &work);
    EXPECT_EQ(r.result.status, 2) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "the erase succeeded, but the region does not read back as all 0xFF")) << r.result.out;
    EXPECT_FALSE(has(r.result.out, "verified")) << r.result.out;
  }
}

// The comparison before a write asks for the sectors' digests 256 at a time: a sector at either
// end of a batch is written when it differs and left alone when it does not, like any other.
TEST(FlasherEndToEnd, TheSectorsAtTheEndsOfEachHashBatchAreCompared) {
  SKIP_WITHOUT_EMULATOR();
  constexpr uint32_t BIG_FLASH = 2u << 20;
  constexpr uint32_t ADDRESS = 0x10000;
  const std::string file = compressible_bytes(300 * SECTOR, 12);
  struct row {
    const char* what;
    std::vector<uint32_t> differing;  // of the 300 sectors, in batches 0-255 and 256-299
  } rows[] = {
      {"the sectors at the ends differ", {0, 255, 256, 299}},
      {"the sectors beside the ends differ", {1, 254, 257, 298}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    std::string initial = test_bytes(BIG_FLASH, 13);
    initial.replace(ADDRESS, file.size(), file);
    for (const uint32_t s : w.differing) initial[ADDRESS + s * SECTOR + 100] ^= 0x5A;
    temp_dir work;
    write_file(work.file("file.bin"), file);
    const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x10000", "-cf", "file.bin"}, initial,
                                  {"--flash-size", "2M"}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "Wrote 1228800 bytes at 0x00010000: 4 of 300 sectors changed, ")) << r.result.out;
    std::string expected = initial;
    expected.replace(ADDRESS, file.size(), file);
    EXPECT_TRUE(r.flash == expected) << "the flash differs from the file";
  }
}

// A page that the flash spoils while the flasher programs it: the digest of the region, read
// back after the write, refutes it. The run fails there, never says "verified", and the command
// after it does not run.
TEST(FlasherEndToEnd, AWriteTheFlashSpoilsFailsOnItsDigestAndTheRunStops) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("a.bin"), compressible_bytes(3 * SECTOR, 14));
  write_file(work.file("b.bin"), compressible_bytes(SECTOR, 15));
  const std::string initial(FLASH_SIZE, '\xFF');
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x10000", "-cf", "a.bin", "-ca", "0x30000", "-cf",
                                 "b.bin"},
                                initial, {"--flasher-corrupt-page", "40"}, &work);
  EXPECT_EQ(r.result.status, 2) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "error: flasher: the flash at 0x00010000 does not hold what was written: MD5 "))
      << r.result.out;
  EXPECT_FALSE(has(r.result.out, "verified")) << r.result.out;
  EXPECT_FALSE(has(r.result.out, "b.bin")) << r.result.out;
  EXPECT_EQ(r.flash.substr(0x30000, SECTOR), initial.substr(0x30000, SECTOR));
}

// A flash that holds 512 KiB and says 1 MiB in its ID, its addresses wrapping at 512 KiB as a
// real chip's do: a 768 KiB file over it reads back right, sector by sector, as it is written,
// but its last 256 KiB land on its first; the first sector, hashed again at the end, shows it.
TEST(FlasherEndToEnd, AFlashSmallerThanItsIdFailsTheWriteThatWrapsOntoItsStart) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("file.bin"), compressible_bytes(768 * 1024, 19));
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-cf", "file.bin"}, std::string(512 * 1024, '\xFF'),
                                {"--flash-size", "512K", "--flash-id", "0x14405E"}, &work);
  EXPECT_EQ(r.result.status, 2) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "error: flasher: the sector at 0x00000000 changed after it was written and read back "
                                "(MD5 "))
      << r.result.out;
  EXPECT_TRUE(has(r.result.out, "the flash may hold less than its ID says")) << r.result.out;
  EXPECT_FALSE(has(r.result.out, "verified")) << r.result.out;
}

// A slow flash chip, every erase and program at its datasheet maximum (a 64 KiB block 2 s): a
// write of compressible data, which the line brings faster than the flash takes it, waits for
// the erases the flasher runs ahead of its programming, and every answer still comes within its
// time limit.
TEST(FlasherEndToEnd, AtTheFlashsDatasheetMaximaAWriteStaysWithinItsTimeLimits) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string file(0x50000, '\x11');
  write_file(work.file("file.bin"), file);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-cf", "file.bin"}, test_bytes(FLASH_SIZE, 16),
                                {"--flash-timings-max"}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "verified\n")) << r.result.out;
  EXPECT_EQ(r.flash.substr(0, file.size()), file);
}

// Through the flasher as on the ROM path: both readings of a value that looks decimal before the
// erase, which erases what the hexadecimal reading says, and a setting after the last command
// that uses it named at the end.
TEST(FlasherEndToEnd, DecimalLookingValuesAndSettingsWithoutEffectAreSaid) {
  SKIP_WITHOUT_EMULATOR();
  const std::string initial = test_bytes(FLASH_SIZE, 10);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "0", "-ca", "10000", "-cz", "1000", "-ca", "0x2000"}, initial);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const std::string& out = r.result.out;
  const size_t address = out.find("warning: -ca 10000 is read as hexadecimal: 0x10000 = 65536; for 10000 write 0x2710\n");
  const size_t size = out.find("warning: -cz 1000 is read as hexadecimal: 0x1000 = 4096 bytes; for 1000 bytes write 0x3E8\n");
  const size_t erased = out.find("Erased 0x00010000-0x00010FFF");
  const size_t unused = out.find("warning: -ca 0x2000 (argument #10) comes after the last command that uses it: it had no effect\n");
  EXPECT_LT(address, size) << out;
  EXPECT_LT(size, erased) << out;
  EXPECT_LT(erased, unused) << out;
  EXPECT_NE(unused, std::string::npos) << out;
  std::string expected = initial;
  expected.replace(0x10000, 0x1000, std::string(0x1000, '\xFF'));
  EXPECT_TRUE(r.flash == expected) << "the flash differs";
}

// Written again unchanged at an address off a sector boundary: nothing is erased, so nothing is
// said to be, and with no file data sent there is no rate.
TEST(FlasherEndToEnd, AnUnchangedRewriteErasesNothingAndSaysSo) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string file = test_bytes(0x800, 11);
  write_file(work.file("app.bin"), file);
  // As an earlier write of the file left it: the bytes of the sector before it erased.
  std::string initial = test_bytes(FLASH_SIZE, 12);
  initial.replace(0x90000, 0x800, std::string(0x800, '\xFF'));
  initial.replace(0x90800, file.size(), file);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "0", "-ca", "0x90800", "-cf", "app.bin"}, initial, {}, &work, true);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_FALSE(has(r.result.out, "is erased too")) << r.result.out;
  EXPECT_FALSE(has(r.result.out, "kbit/s")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "Wrote 2048 bytes at 0x00090800: 0 of 1 sector changed, ")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, " (no file data sent), verified\n")) << r.result.out;
  EXPECT_TRUE(r.flash == initial) << "the flash changed";
}

// A megabyte of one value compresses about a thousand to one: each packet's time limit follows
// the bytes it inflates and programs, with the flash timings of a real chip.
TEST(FlasherEndToEnd, HighlyCompressibleImageStaysWithinItsTimeLimits) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string data(FLASH_SIZE, '\0');
  write_file(work.file("zeros.bin"), data);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "115200", "-cf", "zeros.bin"}, std::string(FLASH_SIZE, '\x33'),
                                {"--flash-timings"}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.flash, data);
}

// A byte changed on the line, either way: the flasher refuses the packet or quarvel the answer,
// the write begins again and ends verified. A page that the flash chip spoils is caught by the
// digest: exit status 2, never "verified", and the chip is not restarted into an application
// (the flash is blank, so its sectors are found blank and not erased before they are spoiled).
TEST(FlasherEndToEnd, LineDamageIsWrittenAgainAndAFlashFaultFailsTheCommand) {
  SKIP_WITHOUT_EMULATOR();
  struct row {
    const char* name;
    std::vector<std::string> sim_options;
    int status;
    const char* message;
  };
  const std::string retried = "warning: flasher: the line lost or damaged a packet; writing again from the start "
                              "(attempt 2 of 3)\n";
  const row rows[] = {
      // Byte 3000 from the start of the session is inside the first data packet; byte 200
      // from the flasher is in the answers to the data packets.
      {"a byte damaged toward the chip", {"--flasher-damage", "3000"}, 0,
       "warning: flasher: FLASHER_WRITE_DATA at 0x00010000 failed: status 1, error 0x01: the request's CRC-32 does "
       "not match its payload\n"},
      {"a byte damaged toward the host", {"--flasher-damage-reply", "200"}, 0, "arrived damaged"},
      {"a page corrupted in the flash", {"--flasher-corrupt-page", "5"}, 2,
       "error: flasher: the flash at 0x00010000 does not hold what was written: MD5 "},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir work;
    const std::string app = compressible_bytes(40000, 3);
    write_file(work.file("app.bin"), app);
    const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x10000", "-cf", "app.bin"},
                                  std::string(FLASH_SIZE, '\xFF'), w.sim_options, &work);
    EXPECT_EQ(r.result.status, w.status) << r.result.out;
    EXPECT_TRUE(has(r.result.out, w.message)) << r.result.out;
    if (w.status == 0) {
      EXPECT_TRUE(has(r.result.out, retried)) << r.result.out;
      EXPECT_TRUE(has(r.result.out, "verified\n")) << r.result.out;
      EXPECT_FALSE(has(r.result.out, "error:")) << "an error line in a run that succeeded: " << r.result.out;
      EXPECT_EQ(r.flash.substr(0x10000, app.size()), app);
    } else {
      EXPECT_FALSE(has(r.result.out, "verified")) << r.result.out;
      EXPECT_FALSE(has(r.result.out, retried)) << r.result.out;
      for (const auto& e : events_named(r, "flasher_stop")) EXPECT_NE(e.text("reason"), "exit") << "the chip was restarted";
    }
  }
}

// A byte damaged in the first packet at 115200 bit/s, where each packet of the window takes
// about a third of a second on the line: the flasher goes on answering the packets that were on
// their way long after the refusal, more slowly than a quiet line's 0.1 s. The write begins
// again only once the line has settled, so that none of those late answers is taken for the new
// attempt's, and it ends verified.
TEST(FlasherEndToEnd, LineDamageAtASlowRateIsWrittenAgainOnceTheLateAnswersAreIn) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string app = compressible_bytes(60000, 5);
  write_file(work.file("app.bin"), app);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "0", "-ca", "0x10000", "-cf", "app.bin"},
                                std::string(FLASH_SIZE, '\xFF'), {"--flasher-damage", "3000"}, &work);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "(attempt 2 of 3)\n")) << r.result.out;
  EXPECT_FALSE(has(r.result.out, "error:")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "verified\n")) << r.result.out;
  EXPECT_EQ(r.flash.substr(0x10000, app.size()), app);
}

TEST(FlasherEndToEnd, AFlasherThatNeverAnnouncesFailsWithinSecondsAndNoRomFlashCommandFollows) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(4096, 1));
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-cf", "app.bin", "-cr"}, std::string(FLASH_SIZE, '\xFF'),
                                {"--flasher-never-starts"}, &work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_TRUE(has(r.result.out, "error: flasher: no announce within 3 s of the jump to 0x")) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "no flash chip, wrong flash pins, no power on the flash")) << r.result.out;
  EXPECT_LT(r.result.seconds, 10);
  bool jumped = false;
  for (const auto& q : r.log.requests) {
    if (q.name == "RAM_DOWNLOAD_FINISH") jumped = true;
    if (jumped) {
      EXPECT_EQ(q.name.rfind("FLASH_", 0), std::string::npos) << q.name << " sent after the jump";
    }
  }
  EXPECT_TRUE(jumped);
  EXPECT_EQ(r.flash, std::string(FLASH_SIZE, '\xFF'));
}

// -cr with the flasher running starts the application as the end of a write does.
TEST(FlasherEndToEnd, ResetIntoTheApplicationWithTheFlasherRunningStartsIt) {
  SKIP_WITHOUT_EMULATOR();
  const std::string initial = test_bytes(FLASH_SIZE, 13);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x40000", "-cz", "1000", "-cr"}, initial, {},
                                nullptr, true);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(events_named(r, "application_started").size(), 1u);
  const auto stops = events_named(r, "flasher_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].number("exit_code"), 3u);
}

// The monitor after a write through the flasher sees what the application prints once the flasher
// has left through the ROM's boot path.
TEST(FlasherEndToEnd, TheMonitorAfterAWriteShowsTheApplication) {
  SKIP_WITHOUT_EMULATOR();
  if (WINDOWS_PROGRAM) GTEST_SKIP() << "the monitor ends when the port closes, which wine does not report";
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(5000, 4));
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x10000", "-cf", "f.bin", "-cm", "115200"},
                                test_bytes(FLASH_SIZE, 5), {"--app-lines", "2", "--app-interval", "50", "--app-close"},
                                &work, true);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "app: line 1\r\napp: line 2\r\n")) << r.result.out;
  EXPECT_EQ(events_named(r, "application_started").size(), 1u);
}

// A run that leaves the flasher running (an erase writes nothing, so nothing starts the application):
// the next run's SYNC stands for a reset, and the ROM answers it.
TEST(FlasherEndToEnd, SyncWhileTheFlasherRunsBringsBackTheRom) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(3000, 4));
  romsim_process sim;
  ASSERT_TRUE(sim.start({"--flash-size", "1M", "--line-rate"})) << sim.error();
  const auto first = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cs", "460800", "-cz", "1000"}, work.path(), 60);
  EXPECT_EQ(first.status, 0) << first.out;
  const auto second = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-cf", "app.bin"}, work.path(), 60);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(sim.stop(), 0);
  const std::vector<uint8_t> flash = sim.flash();
  EXPECT_EQ(std::string(flash.begin(), flash.begin() + 3000), read_file(work.file("app.bin")));
  const auto stops = sim.events("flasher_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].text("reason"), "sync");
}

}  // namespace

namespace {

// -ci against eFuse words for each branch, with the MACs worked out by hand from the rule
// (bytes 3-5: word1 >> 8, word1, word0 >> 24; the prefix from word3, else by word1 >> 16).
TEST(ChipInfoEndToEnd, EveryBranchOfTheEfuseWords) {
  struct row {
    const char* efuse;
    const char* chip_word;
    int status;
    const char* out;
  };
  const row rows[] = {
      {"0xEF000000,0x0000ABCD,0,0", "0xFFF0C101", 0, "Chip: ESP8266EX\nMAC: 18:FE:34:AB:CD:EF\nChip ID: 0x00ABCDEF\n"},
      {"0x12000000,0x00013456,0,0", "0xFFF0C101", 0, "Chip: ESP8266EX\nMAC: AC:D0:74:34:56:12\nChip ID: 0x01345612\n"},
      {"0x00000000,0x00070102,0,0x00123456", "0xFFF0C101", 0,
       "Chip: ESP8266EX\nMAC: 12:34:56:01:02:00\nChip ID: 0x07010200\n"},
      {"0x9A000000,0x00420304,0,0", "0xFFF0C101", 0,
       "Chip: ESP8266EX\nMAC: unknown prefix (selector 0x42), then 03:04:9A\nChip ID: 0x4203049A\n"},
      {"0x01000010,0x00000506,0,0", "0xFFF0C101", 0,
       "Chip: ESP8285 (flash in the package)\nMAC: 18:FE:34:05:06:01\nChip ID: 0x00050601\n"},
      {"0x01000000,0x00000506,0x00010000,0", "0xFFF0C101", 0,
       "Chip: ESP8285 (flash in the package)\nMAC: 18:FE:34:05:06:01\nChip ID: 0x00050601\n"},
      {"0xEF000000,0x0000ABCD,0,0", "0x00000000", 2,
       "error: the word at 0x40001000 reads 0x00000000, not 0xFFF0C101: this chip is not an ESP8266\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.efuse);
    romsim_process sim;
    ASSERT_TRUE(sim.start({"--efuse", w.efuse, "--chip-word", w.chip_word})) << sim.error();
    const auto r = run_program(QUARVEL_BINARY, {"-cp", sim.pty(), "-ci"}, "", 30);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(r.status, w.status);
    EXPECT_EQ(r.out, w.out);
  }
}

// -cs on a chip whose ROM word says it is no ESP8266: refused with -ci's message before the
// flasher is loaded into whatever answered.
TEST(ChipInfoEndToEnd, TheFlasherIsLoadedIntoNothingButAnEsp8266) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(4096, 6));
  const std::string initial(FLASH_SIZE, '\xFF');
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-cf", "app.bin"}, initial, {"--chip-word", "0x12345678"},
                                &work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_TRUE(has(r.result.out, "error: the word at 0x40001000 reads 0x12345678, not 0xFFF0C101: this chip is not an "
                                "ESP8266\n"))
      << r.result.out;
  for (const auto& q : r.log.requests) EXPECT_EQ(q.name.rfind("RAM_DOWNLOAD", 0), std::string::npos) << q.name;
  EXPECT_TRUE(events_named(r, "flasher_start").empty());
  EXPECT_EQ(r.flash, initial);
}

TEST(ChipInfoEndToEnd, WithTheFlasherTheFlashChipIsNamedToo) {
  SKIP_WITHOUT_EMULATOR();
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ci"}, std::string(FLASH_SIZE, '\xFF'));
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "Chip: ESP8266EX\nMAC: 18:FE:34:AB:CD:EF\nChip ID: 0x00ABCDEF\nFlash: manufacturer 0x"))
      << r.result.out;
  EXPECT_TRUE(has(r.result.out, ", 1 MiB\n")) << r.result.out;
}

// -cg reads exactly what the flash file holds, for regions inside one sector, across 64 KiB
// blocks and the whole chip, at each rate; a packet damaged on the way is read again and never
// ends up in the file as good data.
TEST(ReadBackEndToEnd, RegionsAtEachRateEqualTheFlashByteForByte) {
  SKIP_WITHOUT_EMULATOR();
  struct row {
    const char* name;
    const char* rate;
    uint32_t address;
    uint32_t size;
    std::vector<std::string> sim_options;
  };
  const row rows[] = {
      {"inside one sector", "115200", 0x3010, 0x100, {}},
      {"across 64 KiB blocks", "460800", 0xF800, 0x21000, {}},
      {"the whole chip", "921600", 0, FLASH_SIZE, {}},
      {"a reply damaged on the line", "921600", 0x20000, 0x9000, {"--flasher-damage-reply", "5000"}},
  };
  const std::string initial = test_bytes(FLASH_SIZE, 21);
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir work;
    char address[16], size[16];
    std::snprintf(address, sizeof address, "0x%X", w.address);
    std::snprintf(size, sizeof size, "%X", w.size);
    const run r = run_against_sim({"-cp", "PTY", "-cs", w.rate, "-ca", address, "-cg", size, "read.bin"}, initial,
                                  w.sim_options, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    EXPECT_TRUE(has(r.result.out, "verified\n")) << r.result.out;
    EXPECT_EQ(read_file(work.file("read.bin")), initial.substr(w.address, w.size));
    EXPECT_FALSE(file_exists(work.file("read.bin.part")));
    EXPECT_EQ(r.flash, initial) << "a read changed the flash";
    EXPECT_EQ(has(r.result.out, "reading again from the start (attempt 2 of 3)"), !w.sim_options.empty()) << r.result.out;
  }
}

// A flash that returns one byte wrong every other time it is read: the data arrives intact on
// the line, only the flasher's digest (a second read) differs from it. Every attempt fails, and
// no file of that name, nor a partial one, is left.
TEST(ReadBackEndToEnd, AReadSpoiledInsideTheChipLeavesNoFile) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string initial = test_bytes(FLASH_SIZE, 27);
  const run r = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0x20000", "-cg", "9000", "read.bin"}, initial,
                                {"--flasher-spoil-read", "0x24321"}, &work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_TRUE(has(r.result.out, "error: flasher: the 36864 bytes read at 0x00020000 do not match the flasher's "
                                "digest of them\n"))
      << r.result.out;
  EXPECT_FALSE(has(r.result.out, "verified")) << r.result.out;
  EXPECT_FALSE(file_exists(work.file("read.bin")));
  EXPECT_FALSE(file_exists(work.file("read.bin.part")));
  EXPECT_EQ(r.flash, initial);
}

TEST(ReadBackEndToEnd, VerifyMatchesMismatchesByOneByteAndRefusesPastTheEnd) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string initial = test_bytes(FLASH_SIZE, 23);
  write_file(work.file("same.bin"), initial.substr(0x10000, 5000));
  std::string other = initial.substr(0x10000, 5000);
  other[4321] = static_cast<char>(other[4321] ^ 0x40);
  write_file(work.file("other.bin"), other);
  write_file(work.file("big.bin"), std::string(0x2000, 'x'));

  const run same = run_against_sim({"-cp", "PTY", "-ca", "0x10000", "-cv", "same.bin"}, initial, {}, &work);
  EXPECT_EQ(same.result.status, 0) << same.result.out;
  EXPECT_TRUE(has(same.result.out, "The flash at 0x00010000 holds same.bin, verified\n")) << same.result.out;

  const run differs = run_against_sim({"-cp", "PTY", "-ca", "0x10000", "-cv", "other.bin"}, initial, {}, &work);
  EXPECT_EQ(differs.result.status, 2);
  EXPECT_TRUE(has(differs.result.out, "error: the flash at 0x00010000 differs from other.bin (MD5 "))
      << differs.result.out;
  EXPECT_TRUE(has(differs.result.out, "): write the file again (-cf)\n")) << differs.result.out;

  const run past = run_against_sim({"-cp", "PTY", "-ca", "0xFF000", "-cv", "big.bin"}, initial, {}, &work);
  EXPECT_EQ(past.result.status, 2);
  EXPECT_TRUE(has(past.result.out, "error: flasher: the verify of 0x2000 bytes at 0x000FF000 ends at 0x00101000, past "
                                   "the end of the 1024 KiB flash chip\n"))
      << past.result.out;
}

TEST(ReadBackEndToEnd, AWritePastTheEndOfTheChipIsRefusedWithNothingErased) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(0x3000, 2));
  const std::string initial = test_bytes(FLASH_SIZE, 25);
  const run write = run_against_sim({"-cp", "PTY", "-cs", "921600", "-ca", "0xFE000", "-cf", "app.bin"}, initial, {}, &work);
  EXPECT_EQ(write.result.status, 2);
  EXPECT_TRUE(has(write.result.out, "error: flasher: the write of 0x3000 bytes at 0x000FE000 ends at 0x00101000, past the "
                                    "end of the 1024 KiB flash chip\n"))
      << write.result.out;
  EXPECT_EQ(write.flash, initial);
  const run erase = run_against_sim({"-cp", "PTY", "-cs", "0", "-ca", "0xFF000", "-cz", "2000"}, initial, {}, &work);
  EXPECT_EQ(erase.result.status, 2);
  EXPECT_EQ(erase.flash, initial);
}

// A slow line on the flasher's path: the flasher is loaded through the ROM at 9600 bit/s (its
// 14 KB take 15 s on the line) and the write's limits count the line time at that rate.
TEST(FlasherEndToEnd, WritesAtASlowRate) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string file = test_bytes(4096, 33);
  write_file(work.file("app.bin"), file);
  const run r = run_against_sim({"-cp", "PTY", "-cb", "9600", "-cs", "0", "-ca", "0x10000", "-cf", "app.bin"},
                                test_bytes(1u << 20, 34), {}, &work, true);
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_TRUE(has(r.result.out, "Uploading 4096 bytes from app.bin to flash at 0x00010000")) << r.result.out;
  EXPECT_EQ(r.flash.substr(0x10000, 4096), file);
}

// The simulator's --log-frames sees the flasher's frames as they cross: each request answered in
// order after the flasher's unasked announce (0x40), and the bytes of the write's requests, from
// its first FLASHER_HASH (0x4C) to the one before the reboot (FLASHER_REBOOT, 0x4B), exactly what
// quarvel says it sent.
TEST(FlasherEndToEnd, LoggedFlasherFramesAreTheBytesQuarvelSent) {
  SKIP_WITHOUT_EMULATOR();
  temp_dir work;
  const std::string file = test_bytes(0x10000, 41);  // incompressible: 0xC0 and 0xDB escaped throughout
  write_file(work.file("app.bin"), file);
  const run r = run_against_sim({"-cp", "PTY", "-cb", "921600", "-cs", "0", "-ca", "0x10000", "-cf", "app.bin"},
                                std::string(FLASH_SIZE, '\xFF'), {"--log-frames"}, &work, true);
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  const size_t said = r.result.out.find(" bytes sent");
  ASSERT_NE(said, std::string::npos) << r.result.out;
  const uint64_t sent = std::stoull(r.result.out.substr(r.result.out.rfind(' ', said - 1) + 1));

  bool in_session = false;
  std::vector<uint64_t> requests, answers;
  uint64_t counted = 0;
  bool counting = false;
  for (const romsim_event& e : r.log.events) {
    if (e.event == "flasher_start") in_session = true;
    if (e.event != "frame" || !in_session) continue;
    const uint64_t command = e.number("command");
    if (e.text("to") == "host") {
      answers.push_back(command);
      continue;
    }
    requests.push_back(command);
    if (command == 0x4C && counted == 0) counting = true;
    if (command == 0x4B) counting = false;
    if (counting) counted += e.number("bytes");
  }
  EXPECT_EQ(counted, sent);
  requests.insert(requests.begin(), 0x40);
  EXPECT_EQ(answers, requests);
  EXPECT_GT(requests.size(), 16u) << "the data packets";
}

}  // namespace

// A write compares the flash with the file sector by sector and writes only the sectors that
// differ; the region's digest at the end still decides. Each row starts from a flash that holds
// the file except where it says, and names the sectors (counted from the file's first) that must
// be written; those end erased under the file, every other byte stays as it was.
TEST(FlasherEndToEnd, OnlyTheSectorsThatDifferAreWritten) {
  SKIP_WITHOUT_EMULATOR();
  struct row {
    const char* name;
    uint32_t address;
    uint32_t size;
    std::vector<uint32_t> differing;  // sectors of the flash that differ from the file
    uint32_t cut_at;                  // with differing, a write cut off: the file up to here, then 0xFF
    bool every_sector;
    std::vector<uint32_t> written;
  };
  const row rows[] = {
      {"the first, a middle, the last whole sector and one byte of the partial one", 0x20000, 10 * SECTOR + 1000,
       {0, 5, 9, 10}, 0, false, {0, 5, 9, 10}},
      {"a run across a whole 64 KiB block", 0x8F000, 0x22000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"after a write that was cut off inside sector 4", 0x40000, 8 * SECTOR, {4, 5, 6, 7}, 4 * SECTOR + 1000, false,
       {4, 5, 6, 7}},
      {"nothing differs", 0x40000, 8 * SECTOR + 17, {}, 0, false, {}},
      {"-cw writes every sector", 0x40000, 3 * SECTOR, {}, 0, true, {0, 1, 2}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    temp_dir work;
    const std::string file = compressible_bytes(w.size, w.address);
    write_file(work.file("file.bin"), file);
    const std::string background = test_bytes(FLASH_SIZE, 21);
    std::string initial = background;
    initial.replace(w.address, file.size(), file);
    for (uint32_t s : w.differing) {
      const uint32_t at = w.address + s * SECTOR;
      if (w.cut_at != 0) {
        // What a cut-off write leaves: the sector erased and programmed up to where it stopped,
        // the sectors after it still holding what they held before.
        if (s * SECTOR <= w.cut_at) initial.replace(at, SECTOR, std::string(SECTOR, '\xFF'));
        if (s * SECTOR < w.cut_at) initial.replace(at, w.cut_at - s * SECTOR, file.substr(s * SECTOR, w.cut_at - s * SECTOR));
        if (s * SECTOR > w.cut_at) initial.replace(at, SECTOR, background.substr(at, SECTOR));
      } else {
        const uint32_t in_file = std::min(SECTOR, w.size - s * SECTOR);
        initial[at + in_file / 2] = static_cast<char>(~file[s * SECTOR + in_file / 2]);
      }
    }
    std::string expected = initial;
    for (uint32_t s : w.written) {
      const uint32_t at = w.address + s * SECTOR;
      expected.replace(at, SECTOR, std::string(SECTOR, '\xFF'));
      const uint32_t in_file = std::min(SECTOR, w.size - s * SECTOR);
      expected.replace(at, in_file, file.substr(s * SECTOR, in_file));
    }
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", w.address);
    std::vector<std::string> args = {"-cp", "PTY", "-cs", "921600", "-ca", address};
    if (w.every_sector) args.push_back("-cw");
    args.insert(args.end(), {"-cf", "file.bin"});
    const run r = run_against_sim(args, initial, {}, &work);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    const uint32_t sectors = (w.size + SECTOR - 1) / SECTOR;
    char summary[128];
    std::snprintf(summary, sizeof summary, "Wrote %u bytes at 0x%08X: %zu of %u sectors changed, ", w.size, w.address,
                  w.written.size(), sectors);
    EXPECT_TRUE(has(r.result.out, summary)) << r.result.out;
    EXPECT_TRUE(has(r.result.out, ", verified\n")) << r.result.out;
    EXPECT_TRUE(r.flash == expected) << "the flash differs from what the write should leave";
    EXPECT_EQ(r.flash.substr(w.address, w.size), file);
  }
}
