// The pure parts of the flasher's host side: the names and texts in its messages, the time
// limits of the work the chip does, and the packets of a compressed file with their ends.
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "bootloader/flasher/flasher_messages.h"
#include "bootloader/flasher/flasher_pack.h"
#include "bootloader/flasher/flasher_timing.h"
#include "common/md5_digest.h"
#include "flasher/protocol.h"
#include "tests/support/test_data.h"

namespace {

TEST(FlasherMessages, EveryCommandAndErrorHasItsOwnText) {
  std::set<std::string> names;
  for (uint8_t c = FLASHER_ANNOUNCE; c <= FLASHER_REBOOT; ++c) {
    if (c == FLASHER_READ_ACK) continue;  // never answered, never named
    names.insert(flasher_command_name(c));
  }
  EXPECT_EQ(names.size(), 11u);
  EXPECT_STREQ(flasher_command_name(FLASHER_WRITE_DATA), "FLASHER_WRITE_DATA");
  EXPECT_STREQ(flasher_command_name(0x08), "an unknown command");
  std::set<std::string> texts;
  for (uint8_t e = FLASHER_ERROR_NONE; e <= FLASHER_ERROR_NOT_ERASED; ++e) texts.insert(flasher_error_text(e));
  EXPECT_EQ(texts.size(), static_cast<size_t>(FLASHER_ERROR_NOT_ERASED + 1));
  EXPECT_EQ(texts.count("an error code this quarvel does not know"), 0u);
  EXPECT_STREQ(flasher_error_text(0xEE), "an error code this quarvel does not know");
}

// Every sector is read first (at FLASHER_READ_BYTES_PER_MS, 100 bytes a millisecond), then erased
// at worst.
TEST(FlasherTiming, EraseLimitsFollowTheFlashersPlan) {
  struct row {
    uint32_t address, size;
    uint64_t ms;
  } rows[] = {
      {0, 0, 0},
      {0, 0x1000, 40 + 400},               // one sector
      {0, 0x10000, 655 + 2000},            // one aligned block
      {0x1000, 0x10000, 655 + 16 * 400},   // 16 sectors, no block is whole
      {0, 0x21000, 1351 + 2 * 2000 + 400},
      {0xF000, 0x12000, 737 + 400 + 2000 + 400},  // a sector, a block, a sector
      {0, 0x400000, 41943 + 64 * 2000},    // 4 MiB: 170 s, far past one sector's erase
  };
  for (const row& w : rows) {
    SCOPED_TRACE(std::to_string(w.size) + " at " + std::to_string(w.address));
    EXPECT_EQ(flasher_erase_limit_ms(w.address, w.size), w.ms);
  }
}

TEST(FlasherTiming, LineAndProgramTimes) {
  EXPECT_EQ(flasher_line_ms(11520, 115200), 1000u);
  EXPECT_EQ(flasher_line_ms(11520, 0), 1000u);  // 0 reads as 115200
  EXPECT_EQ(flasher_line_ms(1, 921600), 1u);    // rounded up
  EXPECT_EQ(flasher_program_limit_ms(0), 0u);
  EXPECT_EQ(flasher_program_limit_ms(257), 2u * 4);
  EXPECT_EQ(flasher_program_limit_ms(1u << 20), 4096u * 4 + 104);
  EXPECT_EQ(flasher_clamp_ms(uint64_t{1} << 40), 0x7FFFFFFFu);
}

// How long an answer to a data packet is awaited: the erases (at their datasheet maxima) from the
// block of the window's oldest byte through the FLASHER_ERASE_AHEAD that the flasher erases beyond
// the packet's last byte and the block after it (an erase that may be running then), and the
// programming of the packet's bytes and the window's, and their reading back. Without the erases
// ahead, an answer that waits behind them would count as lost.
TEST(FlasherTiming, DataPacketLimitsCoverTheErasesTheFlasherRunsAhead) {
  struct row {
    const char* what;
    uint32_t from, to;
    uint32_t erase_from, erase_to;  // the erases the limit counts
  } rows[] = {
      {"the first packet: its block, the one erased ahead, the next", 0, 0x1000, 0, 0x30000},
      {"in the middle: from the window's block on", 0x40000, 0x41000, 0x30000, 0x70000},
      {"at the end: no erase past the region", 0xF8000, 0xF9000, 0xF0000, 0x100000},
  };
  static_assert(FLASHER_ERASE_AHEAD == 0x10000, "the rows count one block erased ahead");
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(flasher_data_limit_ms(0, 0x100000, w.from, w.to),
              flasher_erase_limit_ms(w.erase_from, w.erase_to - w.erase_from) +
                  flasher_program_limit_ms(w.to - w.from + FLASHER_WINDOW_SIZE) +
                  (w.to - w.from + FLASHER_WINDOW_SIZE) / FLASHER_READ_BYTES_PER_MS);
  }
}

// A summary's time never reads "in 0.0 s", and no speed is made up from no time.
TEST(FlasherTiming, SummaryTimes) {
  struct row {
    uint64_t ms, bytes;
    const char* text;
  } rows[] = {
      {0, 4096, "in under 1 ms"},
      {35, 0, "in 35 ms"},
      {35, 4375, "in 35 ms (1000.0 kbit/s effective)"},
      {999, 0, "in 999 ms"},
      {2460, 1 << 20, "in 2.5 s (3410.0 kbit/s effective)"},
  };
  for (const row& w : rows) {
    char out[96];
    flasher_describe_time(out, sizeof out, w.ms, w.bytes);
    EXPECT_STREQ(out, w.text);
  }
}

// Each packet's end is what inflating every packet up to it gives; the last is the file's size.
TEST(FlasherPack, PacketEndsAreWhatInflatingUpToThemGives) {
  for (uint32_t size : {1u, 4096u, 50000u, 300000u}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> data = test_byte_vector(size, 3);
    packed_file packed;
    packed.chunk = 1000;
    ASSERT_TRUE(pack_deflate(data.data(), size, packed));
    ASSERT_TRUE(pack_find_ends(packed, size));
    EXPECT_EQ(packed.packets, (packed.size + 999) / 1000);
    EXPECT_EQ(packed.end(packed.packets - 1), size);
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<uint8_t> out(size + 16);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (uint32_t i = 0; i < packed.packets; ++i) {
      z.next_in = packed.bytes.get() + 1000 * i;
      z.avail_in = packed.packet_size(i);
      inflate(&z, Z_NO_FLUSH);
      EXPECT_EQ(z.total_out, packed.end(i)) << "packet " << i;
    }
    inflateEnd(&z);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), data);
  }
}

// Every build (x86-64, 32-bit x86, Windows, sanitizers) compresses with the same libdeflate and
// sends the same bytes: the stream of a fixed, compressible input has one size and one digest.
TEST(FlasherPack, EveryBuildSendsTheSameBytes) {
  std::vector<uint8_t> data;
  uint32_t x = 12345;
  while (data.size() < 200000) {
    x = x * 1103515245u + 12345u;
    const uint32_t run = 4 + (x >> 16) % 40;
    if (data.size() > 1000 && (x >> 8) % 3 != 0) {
      const size_t from = data.size() - 1 - (x >> 10) % 900;
      for (uint32_t i = 0; i < run; ++i) data.push_back(data[from + i]);
    } else {
      for (uint32_t i = 0; i < run; ++i) data.push_back(static_cast<uint8_t>((x >> (i % 24)) ^ i));
    }
  }
  packed_file packed;
  ASSERT_TRUE(pack_deflate(data.data(), static_cast<uint32_t>(data.size()), packed));
  uint8_t digest[MD5_DIGEST_SIZE];
  char hex[2 * MD5_DIGEST_SIZE + 1];
  md5_digest(packed.bytes.get(), packed.size, digest);
  md5_hex(digest, hex);
  EXPECT_EQ(packed.size, 73848u);
  EXPECT_STREQ(hex, "0d79f78df8c10d7cf8e0dd5825206ea9");
}

// A stream cut short does not inflate to the size: refused before anything is sent.
TEST(FlasherPack, AStreamThatDoesNotReachTheSizeIsRefused) {
  const std::vector<uint8_t> data = test_byte_vector(5000, 1);
  packed_file packed;
  packed.chunk = 512;
  ASSERT_TRUE(pack_deflate(data.data(), 5000, packed));
  EXPECT_FALSE(pack_find_ends(packed, 5001));
  packed.size -= 4;
  EXPECT_FALSE(pack_find_ends(packed, 5000));
}

}  // namespace
