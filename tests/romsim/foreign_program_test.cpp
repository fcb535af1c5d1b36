// A RAM program that is not quarvel's flasher, downloaded by a client of the published loader
// protocol, runs on the emulated chip after MEM_END: the interrupt-driven test program of
// tests/fixtures/machine/isr echoes what its UART interrupt received and writes the flash through
// the ROM's functions, and a SYNC afterwards brings back the loader with the flash written.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "flashemu.h"
#include "tests/romsim/loader_client.h"
#include "tests/romsim/romsim_fixture.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

std::string le(uint32_t v, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

class ForeignProgram : public RomsimTest {
 protected:
  loader::client rom{client};

  // Raw bytes from the program until want of them have come, or a quiet second.
  std::string receive(size_t want) {
    std::string got;
    while (got.size() < want) {
      const bytes more = client.read_raw(1.0);
      if (more.empty()) break;
      got.append(more.begin(), more.end());
    }
    return got;
  }

  // The loadable segments of the test program's ELF file (32-bit, little-endian) downloaded as a
  // client downloads them, and MEM_END with the jump to its entry, answered with success.
  void load_test_program() {
    ASSERT_TRUE(rom.sync());
    const std::string elf = read_file(fixture_path("machine/isr/isr.elf"));
    ASSERT_GT(elf.size(), 52u);
    const uint32_t phoff = le32(elf, 28), count = static_cast<uint8_t>(elf[44]);
    constexpr uint32_t BLOCK = 0x1800;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = phoff + 32 * i;
      const uint32_t size = le32(elf, at + 16);
      if (le32(elf, at) != 1 || size == 0) continue;  // PT_LOAD with bytes
      const std::string segment = elf.substr(le32(elf, at + 4), size);
      ASSERT_TRUE(rom.mem_begin(size, (size + BLOCK - 1) / BLOCK, BLOCK, le32(elf, at + 8)));
      for (uint32_t n = 0; n * BLOCK < size; ++n) ASSERT_TRUE(rom.mem_block(n, as_bytes(segment.substr(n * BLOCK, BLOCK))));
    }
    const std::optional<loader::reply> end = rom.mem_end(0, le32(elf, 24));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ok());
  }
};

TEST_F(ForeignProgram, RunsAfterMemEndAndAnswersItsClient) {
  if (!flashemu_available("")) GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)";
  start({"--flash-size", "1M", "--flash-init", "pattern:3"});
  ASSERT_NO_FATAL_FAILURE(load_test_program());
  ASSERT_EQ(receive(4), "RDY\n") << sim.stderr_text();
  ASSERT_EQ(sim.events("program_start").size(), 1u);
  EXPECT_TRUE(sim.events("program_not_run").empty());

  const std::string echo = test_bytes(150, 7);
  ASSERT_TRUE(client.write_raw(as_bytes("E" + le(150, 1) + echo)));
  EXPECT_EQ(receive(151), "e" + echo);
  const std::string data = test_bytes(1000, 8);
  ASSERT_TRUE(client.write_raw(as_bytes("W" + le(0x10000, 4) + le(1000, 2) + data)));
  EXPECT_EQ(receive(2), std::string("w\0", 2));

  // A SYNC stands for a reset: the loader answers, and the simulator's flash holds the write.
  ASSERT_TRUE(rom.sync());
  const std::vector<uint8_t> flash = sim.flash();
  ASSERT_GE(flash.size(), 0x10000u + 1000u);
  EXPECT_EQ(std::string(flash.begin() + 0x10000, flash.begin() + 0x10000 + 1000), data);
  EXPECT_EQ(static_cast<uint8_t>(flash[0x10000 + 1000]), 0xFF) << "the rest of the sector is erased";
}

// The state letter of /proc/PID/stat ('Z' a zombie), or 0 when the process is gone.
char process_state(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A simulator killed outright (SIGKILL: no handler of its own runs) takes its emulator with it,
// instead of leaving it to spin on the chip's program.
TEST_F(ForeignProgram, KilledSimulatorLeavesNoEmulatorRunning) {
  if (!flashemu_available("")) GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)";
  start({"--flash-size", "1M"});
  ASSERT_NO_FATAL_FAILURE(load_test_program());
  ASSERT_EQ(receive(4), "RDY\n") << sim.stderr_text();
  const std::vector<romsim_event> started = sim.events("program_start");
  ASSERT_EQ(started.size(), 1u);
  const int emulator = static_cast<int>(started[0].number("emulator_pid"));
  ASSERT_GT(emulator, 0);
  ASSERT_NE(process_state(emulator), 0) << "the emulator runs while the program does";

  ASSERT_EQ(kill(sim.pid(), SIGKILL), 0);
  EXPECT_EQ(sim.stop(), -1);
  char state = process_state(emulator);
  for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
    usleep(10000);
    state = process_state(emulator);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the emulator still runs 5 s after its simulator was killed";
  if (state != 0 && state != 'Z') kill(emulator, SIGKILL);
}

// Without the emulator the chip runs nothing after the jump, and the simulator says where it
// looked and what gives an emulator.
TEST_F(ForeignProgram, MissingEmulatorSaysWhatToInstallOrRun) {
  temp_dir nowhere;
  const std::string missing = nowhere.file("qemu-system-xtensa");
  start({"--flash-size", "1M", "--emulator", missing});
  ASSERT_NO_FATAL_FAILURE(load_test_program());
  EXPECT_EQ(receive(4), "");
  const std::vector<romsim_event> not_run = sim.events("program_not_run");
  ASSERT_EQ(not_run.size(), 1u);
  const std::string said = sim.stderr_text();
  EXPECT_NE(said.find("no emulated ESP8266 to run the program on: looked for " + missing +
                      " (the one asked for: No such file or directory); install quarvel's Debian package, which "
                      "ships it, or run scripts/build-qemu.sh in quarvel's source tree, which builds it and prints "
                      "its path, and name that path with --emulator or QUARVEL_EMULATOR"),
            std::string::npos)
      << said;
  const std::vector<romsim_event> opened = sim.events("start");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].text("emulator"), missing);
  EXPECT_EQ(opened[0].number("emulator_present"), 0u);
}

}  // namespace
