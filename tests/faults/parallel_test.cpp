// Many boards at once: a factory line flashes boards from one host, one quarvel process per
// port. Eight simulated boards, each with its own terminal and flash seeded with its own pattern,
// are flashed side by side with eight different images at eight addresses; afterwards every
// flash holds its image byte for byte, was erased only where the sector rule says, and every
// board saw exactly one synchronisation and one start of the application.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/board_run.h"
#include "tests/support/files.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t FLASH_SIZE = 1u << 20;

struct board {
  size_t size;
  uint32_t address;
};

// Sizes around the block and sector boundaries, and addresses inside a 64 KiB block, at its
// start and across the end of one.
const board BOARDS[8] = {
    {1, 0x00000},     {1023, 0x01000},   {1025, 0x03000},    {4096, 0x10000},
    {5000, 0x7F000},  {12345, 0x21000},  {65536, 0x40000},   {100000, 0xA0000},
};

// The progress output of a write of this many blocks.
std::string progress(size_t blocks) {
  std::string s;
  for (size_t sequence = 1; sequence <= blocks; ++sequence) {
    s += '.';
    if (sequence % 80 == 0) {
      char line[32];
      std::snprintf(line, sizeof line, " [ %2zu%% ]\n", sequence * 100 / blocks);
      s += line;
    }
  }
  if (blocks % 80 != 0) s += std::string(79 - blocks % 80, ' ') + "  [ 100% ]\n";
  return s;
}

struct board_outcome {
  std::string initial;
  std::string image;
  board_run run;
};

TEST(ManyBoards, EightBoardsFlashedAtOnce) {
  board_outcome outcomes[8];
  temp_dir work[8];
  for (size_t i = 0; i < 8; ++i) {
    outcomes[i].initial = test_bytes(FLASH_SIZE, 100 + static_cast<uint32_t>(i));
    outcomes[i].image = test_bytes(BOARDS[i].size, 200 + static_cast<uint32_t>(i));
    write_file(work[i].file("image.bin"), outcomes[i].image);
  }
  // All eight simulators run before the first upload starts, and all eight uploads go on at once.
  std::barrier all_started(8);
  run_side_by_side(8, [&](size_t i) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%X", BOARDS[i].address);
    board_setup setup;
    setup.sim_options = {"--flash-size", "1M"};
    setup.flash = outcomes[i].initial;
    setup.cwd = work[i].path();
    setup.started = [&] { all_started.arrive_and_wait(); };
    outcomes[i].run = run_board(setup, {"-cp", SIM_PORT, "-ca", address, "-cf", "image.bin"});
  });

  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE("board " + std::to_string(i));
    const board& b = BOARDS[i];
    const board_outcome& o = outcomes[i];
    const board_run& run = o.run;
    ASSERT_EQ(run.sim_error, "");
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(run.result.status, 0);
    char banner[96];
    std::snprintf(banner, sizeof banner, "Uploading %zu bytes from image.bin to flash at 0x%08X\n", b.size, b.address);
    const size_t blocks = (b.size + 1023) / 1024;
    // What the chip erased past the sectors the image covers is announced before the erase,
    // and nothing else is.
    std::string extra;
    const uint64_t region_end = (b.address + b.size + 4095) / 4096 * 4096;
    for (const romsim_event& e : run.log.events) {
      if (e.event != "erase" || e.number("offset") + e.number("size") <= region_end) continue;
      char line[96];
      std::snprintf(line, sizeof line, "warning: 0x%08X-0x%08X is erased too: the bootloader rounds its erase up\n",
                    static_cast<unsigned>(region_end), static_cast<unsigned>(e.number("offset") + e.number("size") - 1));
      extra += line;
    }
    EXPECT_EQ(run.result.out, banner + extra + progress(blocks));
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.sim_status, 0);

    EXPECT_EQ(request_names(run.log), "SYNC BEGIN" + (blocks > 1 ? " DATA*" + std::to_string(blocks) : " DATA") + " FINISH");
    ASSERT_FALSE(run.log.requests.empty());
    EXPECT_EQ(run.log.requests.back().words, std::vector<uint32_t>{1});

    // The image byte for byte; erased bytes outside it are 0xFF; everything else untouched.
    ASSERT_EQ(run.flash.size(), FLASH_SIZE);
    std::vector<bool> erased(FLASH_SIZE, false);
    for (const romsim_event& e : run.log.events) {
      if (e.event != "erase") continue;
      for (uint64_t a = e.number("offset"); a < e.number("offset") + e.number("size") && a < FLASH_SIZE; ++a) {
        erased[static_cast<size_t>(a)] = true;
      }
    }
    size_t wrong = 0;
    for (uint32_t a = 0; a < FLASH_SIZE; ++a) {
      const bool in_image = a >= b.address && a - b.address < b.size;
      uint8_t expected = static_cast<uint8_t>(o.initial[a]);
      if (in_image) {
        EXPECT_TRUE(erased[a]) << "written without erase at " << a;
        expected = static_cast<uint8_t>(o.image[a - b.address]);
      } else if (erased[a]) {
        expected = 0xFF;
      }
      if (run.flash[a] != expected && wrong++ < 5) ADD_FAILURE() << "flash byte at " << a;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
