// The ESP8266 machine of emulator/ on its own: a small program of ours for the chip
// (tests/fixtures/machine) checks the registers from inside, in the chip's own time, and these
// tests feed its line and look at what left the chip, the flash file and the machine's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace {

constexpr uint32_t FLASH_SIZE = 1u << 20;
constexpr uint32_t JEDEC = 0x14405E;  // capacity 2^20, as the machine makes it from the size

enum check { REGISTERS = 1, OVERFLOW = 2, FLASH = 3, IRAM = 4, INTERRUPT = 5, TRANSMIT = 6, BUS = 7, STATUS_WRITE = 8, FRC1 = 9 };

struct machine_run {
  program_result result;
  std::string line;    // what the chip sent
  std::string events;  // the machine's event records
};

// The emulator built for this tree; QUARVEL_EMULATOR in the environment names another.
std::string emulator() {
  const char* chosen = getenv("QUARVEL_EMULATOR");
  return chosen != nullptr && *chosen != 0 ? chosen : QUARVEL_EMULATOR;
}

class Machine : public ::testing::TestWithParam<bool> {  // the parameter: -icount
 protected:
  void SetUp() override {
    if (emulator().empty() || !file_exists(emulator()))
      GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)";
    write_file(dir.file("flash.bin"), std::string(FLASH_SIZE, '\xA5'));
  }

  machine_run run(int which, const std::string& to_chip, const std::string& options = "") {
    // The line through a "pipe" character device on two plain files: line.in is read from its
    // start, line.out written from its start.
    write_file(dir.file("line.in"), to_chip);
    write_file(dir.file("line.out"), "");
    std::vector<std::string> args = {
        "-M", "esp8266,flash=" + dir.file("flash.bin") + options,
        "-semihosting", "-display", "none", "-monitor", "none", "-nodefaults",
        "-chardev", "pipe,id=line,path=" + dir.file("line"),
        "-serial", "chardev:line",
        "-chardev", "file,id=events,path=" + dir.file("events.bin"),
        "-serial", "chardev:events",
        "-device", "loader,file=" + fixture_path("machine/machine_test.elf") + ",cpu-num=0",
        "-device", "loader,addr=0x3FFE8000,data=" + std::to_string(which) + ",data-len=4",
        "-device", "loader,addr=0x3FFE8004,data=" + std::to_string(JEDEC) + ",data-len=4",
        "-device", std::string("loader,addr=0x3FFE8008,data=") + (GetParam() ? "1" : "0") + ",data-len=4"};
    if (GetParam()) {
      args.push_back("-icount");
      args.push_back("shift=5");
    }
    machine_run r;
    r.result = run_program(emulator(), args, "", 60);
    r.line = read_file(dir.file("line.out"));
    r.events = read_file(dir.file("events.bin"));
    return r;
  }

  // The first words of the event records (a tag and two words) with this tag, in order.
  static std::vector<uint32_t> events(const std::string& records, char tag) {
    std::vector<uint32_t> values;
    for (size_t at = 0; at + 9 <= records.size(); at += 9) {
      if (records[at] != tag) continue;
      uint32_t v = 0;
      for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(records[at + 1 + i]);
      values.push_back(v);
    }
    return values;
  }

  temp_dir dir;
};

// Every check of the program passed: its exit status and its last line, from one run.
::testing::AssertionResult passed(const machine_run& r) {
  if (r.result.status == 0 && r.result.err.find("machine-test: passed") != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit status " << r.result.status << "\n" << r.result.err;
}

TEST_P(Machine, RegistersAndUnmodelledOnes) {
  const machine_run r = run(REGISTERS, "");
  EXPECT_TRUE(passed(r));
  EXPECT_EQ(r.line, "ok\n");
  EXPECT_NE(r.result.err.find("unmodelled register 0x60000700 read"), std::string::npos) << r.result.err;
  EXPECT_EQ(events(r.events, 'R'), (std::vector<uint32_t>{0x12345, 451}));
}

TEST_P(Machine, BytesPastAFullReceiveFifoAreLostAndFlagged) {
  std::string bytes;
  for (int i = 0; i < 200; i++) bytes.push_back(static_cast<char>(i));
  const machine_run r = run(OVERFLOW, bytes);
  EXPECT_TRUE(passed(r));
  const std::vector<uint32_t> lost = events(r.events, 'L');
  ASSERT_EQ(lost.size(), 72u);
  EXPECT_EQ(lost.back(), 72u);
}

TEST_P(Machine, FlashFollowsNorRulesAndTakesItsTime) {
  const machine_run r = run(FLASH, "");
  EXPECT_TRUE(passed(r));
  EXPECT_NE(r.result.err.find("page program without write enable"), std::string::npos) << r.result.err;
  EXPECT_NE(r.result.err.find("read while the flash is busy"), std::string::npos) << r.result.err;
  // Each command its own time: 32 bytes 30 us + 31 x 2.5 us, 4 bytes 30 us + 3 x 2.5 us.
  EXPECT_EQ(events(r.events, 'W'), (std::vector<uint32_t>{45000, 107, 37, 150000}));
  // The file holds what the chip did: sector 1 erased and programmed (wrapping in its page),
  // block 1 erased, everything else as it was.
  const std::string flash = read_file(dir.file("flash.bin"));
  ASSERT_EQ(flash.size(), FLASH_SIZE);
  std::string want(FLASH_SIZE, '\xA5');
  std::fill(want.begin() + 0x1000, want.begin() + 0x2000, '\xFF');
  std::fill(want.begin() + 0x10000, want.begin() + 0x20000, '\xFF');
  for (uint32_t i = 0; i < 32; i++) want[0x1000 + ((0xF0 + i) & 0xFF)] = static_cast<char>(i);
  for (uint32_t i = 0; i < 4; i++) want[0x10F0 + i] = static_cast<char>(i & (0xFF00F0F0u >> (8 * i)));
  for (size_t i = 0; i < FLASH_SIZE; i++)
    ASSERT_EQ(flash[i], want[i]) << "at 0x" << std::hex << i;
}

TEST_P(Machine, InstructionRamTakesWholeWordsOnly) { EXPECT_TRUE(passed(run(IRAM, ""))); }

TEST_P(Machine, TheUartInterruptsOnFullAndTimeout) {
  const machine_run r = run(INTERRUPT, "helloworld");
  EXPECT_TRUE(passed(r));
  EXPECT_EQ(r.line, "helloworld");
}

TEST_P(Machine, TransmitIsPacedByTheDivider) {
  const machine_run r = run(TRANSMIT, "");
  EXPECT_TRUE(passed(r));
  std::string want;
  for (int i = 0; i < 100; i++) want.push_back(static_cast<char>('A' + i % 26));
  EXPECT_EQ(r.line, want);
}

TEST_P(Machine, SpiTransactionsTakeTheirBitsTime) { EXPECT_TRUE(passed(run(BUS, ""))); }

TEST_P(Machine, AnEraseDuringAStatusWriteIsIgnoredAndUserTransactionsWork) {
  const machine_run r = run(STATUS_WRITE, "");
  EXPECT_TRUE(passed(r));
  EXPECT_NE(r.result.err.find("write enable while the flash is busy: ignored"), std::string::npos) << r.result.err;
  EXPECT_EQ(events(r.events, 'W'), (std::vector<uint32_t>{10000}));  // the status write, nothing else
}

TEST_P(Machine, Frc1CountsSoATimeoutBuiltOnItEnds) { EXPECT_TRUE(passed(run(FRC1, ""))); }

INSTANTIATE_TEST_SUITE_P(Clock, Machine, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "icount" : "realtime"; });

TEST(MachineStart, RefusesAMissingOrShortFlashFile) {
  if (emulator().empty() || !file_exists(emulator())) GTEST_SKIP() << "the emulator is not built";
  temp_dir dir;
  write_file(dir.file("short.bin"), std::string(0x8000, '\xFF'));
  const struct {
    std::string machine;
    const char* message;
  } cases[] = {
      {"esp8266", "no flash file"},
      {"esp8266,flash=" + dir.file("none.bin"), "cannot open the flash file"},
      {"esp8266,flash=" + dir.file("short.bin"), "holds fewer than"},
  };
  for (const auto& c : cases) {
    const program_result r = run_program(emulator(), {"-M", c.machine, "-display", "none", "-nodefaults"}, "", 30);
    EXPECT_NE(r.status, 0) << c.machine;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.machine << ": " << r.err;
  }
}

}  // namespace
