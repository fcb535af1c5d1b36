// Whole-chip erase and RAM download.
#include <algorithm>

#include "bootloader/rom/exchange.h"
#include "bootloader/rom/ram_download.h"
#include "tests/bootloader/fixture.h"

namespace {

using bytes = std::vector<uint8_t>;
using Ram = BootloaderTest;

void expect_words(const rom::request& r, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(r.word(i), words[i]) << "word " << i;
}

size_t closes() { return static_cast<size_t>(std::count(fake_port::events().begin(), fake_port::events().end(), "close")); }

// A chip whose answer to the jump into the erase routine never arrives: -ce succeeds all the same.
std::vector<bytes> erase_routine_silent(const rom::request& r) {
  if (r.command == RAM_DOWNLOAD_FINISH) return {};
  return rom::default_answers(r);
}

TEST_F(Ram, ChipEraseSendsThreeRequestsAndNeedsNoLastAnswer) {
  connect();
  rom.answer = erase_routine_silent;
  int result = 0;
  const std::string out = output_at(1, [&] { result = rom_erase_chip(); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out,
            "Erasing the whole flash: the chip erases for up to 40 s and answers nothing meanwhile\n"
            "warning: espcomm_send_command: didn't receive command response\n");

  const auto& requests = rom.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].command, FLASH_DOWNLOAD_BEGIN);
  EXPECT_EQ(requests[0].length, 16);
  expect_words(requests[0], {0, 512, 1024, 0});
  EXPECT_EQ(requests[0].checksum, rom_checksum(requests[0].payload.data(), 16));
  EXPECT_EQ(requests[1].command, RAM_DOWNLOAD_BEGIN);
  EXPECT_EQ(requests[1].length, 16);
  expect_words(requests[1], {0, 512, 6144, 0x40100000});
  EXPECT_EQ(requests[1].checksum, rom_checksum(requests[1].payload.data(), 16));
  EXPECT_EQ(requests[2].command, RAM_DOWNLOAD_FINISH);
  EXPECT_EQ(requests[2].length, 8);
  expect_words(requests[2], {0, 0x40004984});
  EXPECT_EQ(requests[2].checksum, 0u);
  // Only the flash begin's answer is awaited for 1000 ms, which the port already has.
  EXPECT_EQ(fake_port::timeout_calls(), (std::vector<uint32_t>{1000, 1000}));
  EXPECT_EQ(closes(), 0u);
  EXPECT_FALSE(rom_flash_written());
  // The chip runs the erase routine now, not its bootloader: the next operation starts a new
  // connection on the port that is still open, instead of talking to a deaf chip: it waits for
  // the erase to end (the first SYNC answered), then synchronises (reset, SYNC).
  rom.clear();
  rom.answer = rom::default_answers;
  fake_port::clear_events();
  EXPECT_EQ(rom_open(), 1);
  EXPECT_EQ(rom.requests_of(SYNC).size(), 2u);
  for (const auto& e : line_events()) EXPECT_EQ(e.rfind("open", 0), std::string::npos) << e;
}

TEST_F(Ram, ChipEraseFailures) {
  struct {
    uint8_t silent_command;
    const char* message;
    size_t requests;
  } cases[] = {
      {FLASH_DOWNLOAD_BEGIN, "error: espcomm_erase_flash: FLASH_DOWNLOAD_BEGIN failed\n", 1},
      {RAM_DOWNLOAD_BEGIN, "error: espcomm_erase_flash: RAM_DOWNLOAD_BEGIN failed\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    connect();
    rom.answer = [&](const rom::request& r) {
      if (r.command == c.silent_command) return std::vector<bytes>{};
      return rom::default_answers(r);
    };
    int result = 1;
    const std::string out = output_at(1, [&] { result = rom_erase_chip(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, std::string("warning: espcomm_send_command: didn't receive command response\n") + c.message);
    EXPECT_EQ(rom.requests().size(), c.requests);
    EXPECT_EQ(closes(), 0u);  // the connection is left open
  }
  bootloader_reset_state();
  fake_port::set_open_fails(true);
  EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(session_erase_chip(), 0); }), "error: espcomm_open failed\n");
}

// The two halves of a RAM download as the flasher's loader sends them: the begin, then blocks of
// at most 6144 bytes, each rounded up to whole words with 0xFF.
TEST_F(Ram, Download) {
  struct {
    uint32_t size;
    std::vector<uint32_t> rounded;  // data length of each block
  } rows[] = {
      {0, {}},
      {5, {8}},
      {6145, {6144, 4}},
      {6144 * 2, {6144, 6144}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    connect();
    const bytes data = test_byte_vector(row.size, row.size);
    bool result = false;
    const std::string out = output_at(0, [&] {
      result = rom_ram_begin(row.size, 0x40100000) != 0 && rom_ram_blocks(data.data(), row.size);
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(out, "");
    const auto& requests = rom.requests();
    ASSERT_EQ(requests.size(), 1 + row.rounded.size());
    EXPECT_EQ(requests[0].command, RAM_DOWNLOAD_BEGIN);
    expect_words(requests[0], {row.size, 512, 6144, 0x40100000});
    EXPECT_EQ(requests[0].checksum, rom_checksum(requests[0].payload.data(), 16));
    size_t offset = 0;
    for (uint32_t i = 0; i < row.rounded.size(); ++i) {
      const auto& r = requests[1 + i];
      const uint32_t rounded = row.rounded[i];
      EXPECT_EQ(r.command, RAM_DOWNLOAD_DATA);
      EXPECT_EQ(r.length, 16 + rounded);
      expect_words(r, {rounded, i, 0, 0});
      const size_t count = std::min<size_t>(rounded, row.size - offset);
      bytes expected(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + count));
      expected.resize(rounded, 0xFF);
      EXPECT_EQ(bytes(r.payload.begin() + 16, r.payload.end()), expected);
      EXPECT_EQ(r.checksum, rom_checksum(expected.data(), rounded));
      offset += count;
    }
    EXPECT_EQ(closes(), 0u);
  }
}

// A block without an answer ends the blocks there, and the per-block messages are back at their
// level afterwards.
TEST_F(Ram, AnUnansweredBlockEndsTheDownload) {
  connect();
  rom.answer = [](const rom::request& r) {
    if (r.command == RAM_DOWNLOAD_DATA && r.word(1) == 1) return std::vector<bytes>{};
    return rom::default_answers(r);
  };
  const bytes data = test_byte_vector(10000);
  bool result = true;
  output_at(1, [&] { result = rom_ram_blocks(data.data(), 10000); });
  EXPECT_FALSE(result);
  EXPECT_EQ(rom.requests().size(), 2u);
  fake_port::reset();
  rom.attach();
  EXPECT_TRUE(has_line(output_at(3, [&] { rom_send_command(FLASH_DOWNLOAD_FINISH, nullptr, 0, 0); }),
                       "\tespcomm_send_command: sending command header"));
  bootloader_reset_state();
}

}  // namespace
