// The ROM's requests as the pure builders give them: command, payload length, checksum field and
// the payload bytes, each against bytes worked out by hand. Example, FLASH_DOWNLOAD_BEGIN for an
// erase of 0x4000 bytes, 20 blocks, at 0xF000:
//
//   00 40 00 00   erase size == 0x4000
//   14 00 00 00   blocks == 20
//   00 04 00 00   block size == 1024
//   00 F0 00 00   offset == 0xF000
//   checksum field == 0xEF ^ 0x40 ^ 0x14 ^ 0x04 ^ 0xF0 == 0x4F
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootloader/rom/rom_requests.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes payload_of(const rom_request& r) { return bytes(r.payload, r.payload + r.length); }

TEST(RomRequests, HeadersAndPayloadsAreTheBytesTheRomReads) {
  const uint8_t data3[3] = {0xC0, 0xDB, 0x01};
  struct row {
    const char* name;
    rom_request request;
    uint8_t command;
    uint16_t length;
    uint32_t checksum;
    bytes head;  // the first bytes of the payload
  } rows[] = {
      {"sync", rom_sync_request(), 0x08, 36, 0xDD, {0x07, 0x07, 0x12, 0x20, 0x55, 0x55}},
      {"flash params, 8 MiB", rom_flash_params_request(0, 0x800000, 0x10000, 0x4000, 0x100, 0xFFFF), 0x0B, 24,
       // 0xEF ^ 0x80 ^ 0x01 ^ 0x40 ^ 0x01 ^ 0xFF ^ 0xFF, the two 0xFF cancelling
       0xEF ^ 0x80 ^ 0x01 ^ 0x40 ^ 0x01,
       {0, 0, 0, 0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0xFF, 0xFF, 0x00, 0x00}},
      {"flash begin", rom_flash_begin_request(0x4000, 20, 0xF000), 0x02, 16, 0x4F,
       {0x00, 0x40, 0, 0, 0x14, 0, 0, 0, 0x00, 0x04, 0, 0, 0x00, 0xF0, 0, 0}},
      {"flash data, 3 bytes then 0xFF", rom_flash_data_request(data3, 3, 7), 0x03, 1040,
       // 0xEF ^ C0 ^ DB ^ 01, then 1021 bytes of 0xFF (odd count: one 0xFF left)
       0xEF ^ 0xC0 ^ 0xDB ^ 0x01 ^ 0xFF, {0x00, 0x04, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xDB, 0x01, 0xFF}},
      {"finish, no reboot, the checksum given", rom_flash_finish_request(1, 0x5A), 0x04, 4, 0x5A, {1, 0, 0, 0}},
      {"ram begin", rom_ram_begin_request(0, 512, 0x40100000), 0x05, 16, 0xEF ^ 0x02 ^ 0x18 ^ 0x10 ^ 0x40,
       {0, 0, 0, 0, 0x00, 0x02, 0, 0, 0x00, 0x18, 0, 0, 0x00, 0x00, 0x10, 0x40}},
      {"ram data, 3 bytes rounded to 4", rom_ram_data_request(data3, 3, 2), 0x07, 20, 0xEF ^ 0xC0 ^ 0xDB ^ 0x01 ^ 0xFF,
       {4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xDB, 0x01, 0xFF}},
      {"ram finish, jump", rom_ram_finish_request(0, 0x40004984), 0x06, 8, 0, {0, 0, 0, 0, 0x84, 0x49, 0x00, 0x40}},
      {"read reg", rom_read_reg_request(0x3FF00050), 0x0A, 4, 0, {0x50, 0x00, 0xF0, 0x3F}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.request.command, w.command);
    EXPECT_EQ(w.request.length, w.length);
    EXPECT_EQ(w.request.checksum, w.checksum);
    const bytes payload = payload_of(w.request);
    ASSERT_GE(payload.size(), w.head.size());
    EXPECT_EQ(bytes(payload.begin(), payload.begin() + static_cast<long>(w.head.size())), w.head);
  }
}

// The data area of a short last block is filled with 0xFF to the end, and a full block is
// copied whole: the checksum covers exactly the 1024 bytes sent.
TEST(RomRequests, FlashDataFillsTheBlockWithFF) {
  bytes full(1024);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
  const rom_request whole = rom_flash_data_request(full.data(), 1024, 0);
  EXPECT_EQ(bytes(whole.payload + 16, whole.payload + 1040), full);
  EXPECT_EQ(whole.checksum, 0xEFu);  // 0..255 four times cancel out
  const rom_request one = rom_flash_data_request(full.data() + 5, 1, 1);
  EXPECT_EQ(one.payload[16], 5);
  EXPECT_EQ(bytes(one.payload + 17, one.payload + 1040), bytes(1023, 0xFF));
  EXPECT_EQ(one.checksum, (0xEFu ^ 5u ^ 0xFFu));  // 1023 bytes of 0xFF leave one
}

}  // namespace
