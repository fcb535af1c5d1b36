// The slips that used to cost flash, against the simulated chip: what quarvel says before the
// erase, and the flash read back afterwards (nothing erased or written that the warnings and the
// region do not account for); a chip erase followed by a write in one run; no start of the
// application after a failed command; progress readable while the upload runs.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t SECTOR = 4096;
constexpr uint32_t FLASH_SIZE = 4u << 20;

// quarvel run in work against a simulated chip whose flash holds initial.
board_run run_against_sim(const std::vector<std::string>& args, const std::string& initial, const temp_dir& work,
                          const std::vector<std::string>& sim_options = {}) {
  board_setup setup;
  setup.sim_options = sim_options;
  setup.flash = initial;
  setup.cwd = work.path();
  setup.timeout_s = 120;
  board_run r = run_board(setup, args);
  EXPECT_EQ(r.sim_error, "");
  EXPECT_EQ(r.sim_status, 0);
  return r;
}

std::string names(const board_run& r) {
  std::string s;
  for (const auto& q : r.log.requests) s += (s.empty() ? "" : " ") + q.name;
  return s;
}

std::string extra_erase(uint32_t from, uint32_t to) {
  char line[128];
  std::snprintf(line, sizeof line, "warning: 0x%08X-0x%08X is erased too: the bootloader rounds its erase up\n", from, to);
  return line;
}

std::string head_erase(uint32_t from, uint32_t to) {
  char line[128];
  std::snprintf(line, sizeof line, "warning: 0x%08X-0x%08X is erased too: the erase starts at the 4 KiB sector boundary\n",
                from, to);
  return line;
}

// Every byte of flash is as it was, except: the written bytes hold the file; the rest of the
// sectors the region touches and the ranges the warnings named read erased.
void expect_flash(const board_run& r, const std::string& initial, uint32_t address, const std::string& written,
                  uint32_t region_size, const std::vector<std::pair<uint32_t, uint32_t>>& warned) {
  ASSERT_EQ(r.flash.size(), initial.size());
  const uint32_t first = address / SECTOR * SECTOR;
  const uint32_t end = (address + region_size + SECTOR - 1) / SECTOR * SECTOR;
  size_t wrong = 0;
  for (uint32_t a = 0; a < r.flash.size(); ++a) {
    char expected = initial[a];
    bool erased = region_size != 0 && a >= first && a < end;
    for (const auto& [from, to] : warned) erased = erased || (a >= from && a <= to);
    if (erased) expected = '\xFF';
    if (a >= address && a - address < written.size()) expected = written[a - address];
    if (static_cast<char>(r.flash[a]) != expected && wrong++ < 5) ADD_FAILURE() << "flash byte at 0x" << std::hex << a;
  }
  EXPECT_EQ(wrong, 0u);
}

const std::string PROGRESS1 = "." + std::string(78, ' ') + "  [ 100% ]\n";

// A write that starts inside a sector: the sector erase takes the bytes before it too, and
// the warning says so before the erase.
TEST(SafetyEndToEnd, WriteOffASectorBoundaryWarnsOfTheBytesBeforeIt) {
  temp_dir work;
  const std::string file = test_bytes(1000, 3);
  write_file(work.file("app.bin"), file);
  const std::string initial = test_bytes(FLASH_SIZE, 9);
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-ca", "0x10100", "-cf", "app.bin"}, initial, work);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.out, "Uploading 1000 bytes from app.bin to flash at 0x00010100\n" + head_erase(0x10000, 0x100FF) +
                              extra_erase(0x11000, 0x11FFF) + PROGRESS1);
  expect_flash(r, initial, 0x10100, file + std::string(24, '\xFF'), 1000, {{0x11000, 0x11FFF}});
}

// A one-sector boot image at 0 with the application in the next sector: the ROM erases that
// sector too. No command avoids it; the warning names it.
TEST(SafetyEndToEnd, BootImageOfOneSectorWarnsThatTheNextSectorGoes) {
  temp_dir work;
  const std::string boot = test_bytes(3000, 4);
  write_file(work.file("boot.bin"), boot);
  const std::string initial = test_bytes(FLASH_SIZE, 10);
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-ca", "0", "-cf", "boot.bin"}, initial, work);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.out, "Uploading 3000 bytes from boot.bin to flash at 0x00000000\n" + extra_erase(0x1000, 0x1FFF) +
                              "..." + std::string(76, ' ') + "  [ 100% ]\n");
  expect_flash(r, initial, 0, boot + std::string(72, '\xFF'), 3000, {{0x1000, 0x1FFF}});
}

TEST(SafetyEndToEnd, RegionEraseRoundedUpIsAnnounced) {
  temp_dir work;
  const std::string initial = test_bytes(FLASH_SIZE, 11);
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-cz", "0x3000"}, initial, work);
  EXPECT_EQ(r.result.status, 0);
  EXPECT_EQ(r.result.out, "Erasing 0x3000 bytes starting at 0x00000000\n" + extra_erase(0x3000, 0x3FFF) +
                              "Erased 0x00000000-0x00003FFF as far as the flash reaches: the ROM does not report an "
                              "erase past its end (-cs knows the chip's size)\n");
  expect_flash(r, initial, 0, "", 0x3000, {{0x3000, 0x3FFF}});
  EXPECT_EQ(names(r), "SYNC FLASH_DOWNLOAD_BEGIN");
}

constexpr char CHIP_ERASE_NOTE[] =
    "Erasing the whole flash: the chip erases for up to 40 s and answers nothing meanwhile\n";

// The chip erase leaves the chip running the ROM's erase routine, which reads nothing: the write
// after it in the same run waits for the erase to end (the simulator answers the SYNCs that
// waited once it is done, each eight times), synchronises again and passes over the late
// answers. The erase here takes 12.3 s, longer than a connection's nine attempts to synchronise.
TEST(SafetyEndToEnd, ChipEraseThenWriteInOneRunWaitsForTheErase) {
  temp_dir work;
  const std::string file = test_bytes(5000, 6);
  write_file(work.file("flash.bin"), file);
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-ce", "-ca", "0", "-cf", "flash.bin"}, test_bytes(FLASH_SIZE, 12),
                                      work, {"--erase-ms-per-sector", "12"});
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.out, CHIP_ERASE_NOTE + std::string("Uploading 5000 bytes from flash.bin to flash at 0x00000000\n.....") +
                              std::string(74, ' ') + "  [ 100% ]\n");
  EXPECT_GE(r.result.seconds, 12.2);
  const std::string n = names(r);
  EXPECT_EQ(n.rfind("SYNC FLASH_DOWNLOAD_BEGIN RAM_DOWNLOAD_BEGIN RAM_DOWNLOAD_FINISH SYNC", 0), 0u) << n;
  EXPECT_EQ(n.substr(n.rfind("SYNC")), "SYNC FLASH_DOWNLOAD_BEGIN FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA "
                                       "FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_FINISH");
  std::string expected(FLASH_SIZE, '\xFF');
  expected.replace(0, file.size(), file);
  EXPECT_TRUE(std::string(r.flash.begin(), r.flash.end()) == expected) << "the file at 0, everything else erased";
}

// The run after a chip erase, started at once: its SYNCs wait while the chip erases (9.6 s for
// these 4 MiB at the flash's own times), and the answers to all of them come late; the write
// passes over those that are not its own.
TEST(SafetyEndToEnd, WriteInTheRunAfterAChipEraseSucceeds) {
  temp_dir work;
  const std::string file = test_bytes(5000, 7);
  write_file(work.file("flash.bin"), file);
  board_setup setup;
  setup.sim_options = {"--flash-timings"};
  setup.flash = test_bytes(FLASH_SIZE, 13);
  setup.cwd = work.path();
  setup.timeout_s = 120;
  setup.first_args = {"-cp", SIM_PORT, "-ce"};
  const board_run r = run_board(setup, {"-cp", SIM_PORT, "-ca", "0", "-cf", "flash.bin"});
  ASSERT_EQ(r.sim_error, "");
  EXPECT_EQ(r.first_result.status, 0) << r.first_result.out;
  EXPECT_EQ(r.first_result.out, CHIP_ERASE_NOTE);
  EXPECT_EQ(r.result.status, 0) << r.result.out;
  EXPECT_EQ(r.result.out,
            "Uploading 5000 bytes from flash.bin to flash at 0x00000000\n....." + std::string(74, ' ') + "  [ 100% ]\n");
  std::string expected(FLASH_SIZE, '\xFF');
  expected.replace(0, file.size(), file);
  EXPECT_TRUE(std::string(r.flash.begin(), r.flash.end()) == expected) << "the file at 0, everything else erased";
}

// Past the end of a 1 MiB chip, through the ROM, which does not know the chip's size: the
// requests are what they always are, and the messages name the likely cause.
struct past_the_end_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string sent;
};

const std::string REFUSED_AS_OUTSIDE =
    " was refused (status 0x01, error 0x08): the flash may end before this address; -cs knows the chip's size and "
    "refuses such writes before they start\n";

const past_the_end_case past_the_end_cases[] = {
    // The begin's erase fits (the ROM clips what it adds); the fifth block would land past the end.
    {"write_refused_at_the_fifth_block", {"-ca", "0xFF000", "-cf", "app.bin"}, 2,
     "Uploading 8192 bytes from app.bin to flash at 0x000FF000\n....\n"
     "warning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x08\n"
     "warning: espcomm_send_command(FLASH_DOWNLOAD_DATA) failed\n"
     "error: block #4 of app.bin at 0x00100000" + REFUSED_AS_OUTSIDE + "error: espcomm_upload_mem failed\n",
     "SYNC FLASH_DOWNLOAD_BEGIN FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_DATA "
     "FLASH_DOWNLOAD_DATA FLASH_DOWNLOAD_FINISH"},
    // An erase whose end the flash does not reach is answered as any other.
    {"erase_past_the_end_is_not_reported", {"-ca", "0xFF000", "-cz", "0x2000"}, 0,
     "Erasing 0x2000 bytes starting at 0x000FF000\n"
     "Erased 0x000FF000-0x00100FFF as far as the flash reaches: the ROM does not report an erase past its end (-cs "
     "knows the chip's size)\n",
     "SYNC FLASH_DOWNLOAD_BEGIN"},
    // An erase that starts past the end is refused.
    {"erase_beyond_the_end_refused", {"-ca", "0x100000", "-cz", "0x1000"}, 2,
     "Erasing 0x1000 bytes starting at 0x00100000\n"
     "warning: 0x00101000-0x00101FFF is erased too: the bootloader rounds its erase up\n"
     "warning: espcomm_send_command: bootloader reported failure: status 0x01, error 0x08\n"
     "warning: espcomm_send_command(FLASH_DOWNLOAD_BEGIN) failed\n"
     "error: the erase at 0x00100000" + REFUSED_AS_OUTSIDE,
     "SYNC FLASH_DOWNLOAD_BEGIN"},
};

void PrintTo(const past_the_end_case& c, std::ostream* os) { *os << c.name; }

class PastTheEnd : public testing::TestWithParam<past_the_end_case> {};

TEST_P(PastTheEnd, RomPathNamesTheLikelyCause) {
  const past_the_end_case& c = GetParam();
  temp_dir work;
  write_file(work.file("app.bin"), test_bytes(8192, 21));
  std::vector<std::string> args = {"-cp", SIM_PORT};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const board_run r = run_against_sim(args, test_bytes(1u << 20, 22), work, {"--flash-size", "1M"});
  EXPECT_EQ(r.result.status, c.status);
  EXPECT_EQ(r.result.out, c.out);
  EXPECT_EQ(names(r), c.sent);
}

std::string past_the_end_name(const testing::TestParamInfo<past_the_end_case>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(SafetyEndToEnd, PastTheEnd, testing::ValuesIn(past_the_end_cases), past_the_end_name);

// A write that succeeded, then a command that fails: the run ends with status 2 and the
// application is not started (no finish that leaves the bootloader).
TEST(SafetyEndToEnd, FailingCommandAfterAWriteStartsNoApplication) {
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(100, 7));
  const board_run r = run_against_sim({"-cp", SIM_PORT, "-cf", "f.bin", "-bc"}, "", work);
  EXPECT_EQ(r.result.status, 2);
  EXPECT_EQ(r.result.out, "Uploading 100 bytes from f.bin to flash at 0x00000000\n" + extra_erase(0x1000, 0x1FFF) +
                              PROGRESS1);
  EXPECT_EQ(names(r), "SYNC FLASH_DOWNLOAD_BEGIN FLASH_DOWNLOAD_DATA");
}

// The end of a run that wrote, at -vv: the application is started first, then the ELF object
// is closed, then the image still open is finished.
TEST(SafetyEndToEnd, EndOfRunOrder) {
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(100, 8));
  const board_run r = run_against_sim(
      {"-vv", "-eo", QUARVEL_FIXTURES "/firmware/blink.elf", "-bo", "b.bin", "-cp", SIM_PORT, "-cf", "f.bin"}, "", work);
  EXPECT_EQ(r.result.status, 0);
  const std::string& out = r.result.out;
  const size_t start = out.find("starting app without reboot\n");
  const size_t elf = out.find("\tclosing ELF file\n");
  const size_t image = out.find("saved binimage file");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(elf, std::string::npos) << out;
  ASSERT_NE(image, std::string::npos) << out;
  EXPECT_LT(start, elf);
  EXPECT_LT(elf, image);
}

// Standard output is a pipe here, fully buffered unless flushed: the first dot must be readable
// while quarvel is still sending the later blocks to a slow line. The simulator's log, written
// line by line, shows how far the upload had come when the dot arrived.
TEST(SafetyEndToEnd, ProgressDotIsReadableWhileTheUploadRuns) {
  temp_dir work;
  write_file(work.file("f.bin"), test_bytes(6 * 1024, 9));
  romsim_process sim;
  ASSERT_TRUE(sim.start({"--line-rate"})) << sim.error();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(work.path().c_str()) != 0) _exit(127);
    execl(QUARVEL_BINARY, QUARVEL_BINARY, "-cp", sim.pty().c_str(), "-cb", "19200", "-cf", "f.bin",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  size_t blocks_at_first_dot = 0;
  bool finished_at_first_dot = true;
  char buffer[256];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const bool had_dot = seen.find('.') != std::string::npos;
    seen.append(buffer, static_cast<size_t>(n));
    if (!had_dot && seen.find('.') != std::string::npos) {
      finished_at_first_dot = false;
      for (const auto& q : sim.requests()) {
        if (q.name == "FLASH_DOWNLOAD_DATA") ++blocks_at_first_dot;
        finished_at_first_dot = finished_at_first_dot || q.name == "FLASH_DOWNLOAD_FINISH";
      }
    }
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_LT(blocks_at_first_dot, 6u) << "the first dot came only after the last block";
  EXPECT_FALSE(finished_at_first_dot) << "the first dot came only when quarvel ended";
  EXPECT_EQ(seen, "Uploading 6144 bytes from f.bin to flash at 0x00000000\n" + std::string(6, '.') + std::string(73, ' ') + "  [ 100% ]\n");
  sim.stop();
}

}  // namespace
