// The flasher image that quarvel uploads, run on the emulated lx106 (tools/flashemu) and driven
// by the tests' own small client: the protocol, the flash it leaves, and the faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <string>

#include "flasher/image/flasher_image.h"
#include "flasher/protocol.h"
#include "flasher/testrom/config.h"
#include "flasher_client.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

constexpr uint32_t FLASH_SIZE = 1u << 20;
// A counted run (-icount) goes at the pace the host gives the emulator, many times slower on a
// loaded host than alone: the limits for its answers only bound a hang.
constexpr double COUNTED_LIMIT_S = 30;

flasher_bytes pattern(size_t n) {
  flasher_bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9) ^ 0x5A);
  return out;
}

flasher_bytes random_bytes(size_t n, uint32_t seed) {
  const std::string bytes = test_bytes(n, seed);
  return flasher_bytes(bytes.begin(), bytes.end());
}

// Machine code for this CPU, and data like a firmware image's: compressible, not trivially.
flasher_bytes firmware_like(size_t n) {
  flasher_bytes code;
  for (size_t i = 0; i < flasher_image_segment_count; i++)
    code.insert(code.end(), flasher_image_segment_bytes[i], flasher_image_segment_bytes[i] + flasher_image_segment_size[i]);
  flasher_bytes out;
  while (out.size() < n) out.insert(out.end(), code.begin(), code.end());
  out.resize(n);
  for (size_t i = 0; i < n; i += 13) out[i] = static_cast<uint8_t>(out[i] + (i >> 12));
  return out;
}

class FlasherEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flashemu_available("")) GTEST_SKIP() << "the emulator is not built (scripts/build-qemu.sh)";
    char path[] = "/tmp/flasher-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    flash_path = path;
    initial = pattern(FLASH_SIZE);
    save_flash(initial);
  }

  void TearDown() override {
    flasher_client_stop();
    if (!flash_path.empty()) unlink(flash_path.c_str());
  }

  void save_flash(const flasher_bytes& bytes) { write_file(flash_path, std::string(bytes.begin(), bytes.end())); }

  flasher_bytes flash() const {
    const std::string bytes = read_file(flash_path);
    return flasher_bytes(bytes.begin(), bytes.end());
  }

  std::string emulator_log() const { return read_file(flashemu_log_path()); }

  // Starts the emulator and takes the announce.
  void start(flashemu_config config = {}) {
    config.flash_path = flash_path;
    config.flash_size = FLASH_SIZE;
    std::string error;
    ASSERT_EQ(flasher_client_start(config, error), 1) << error;
    ASSERT_EQ(flasher_client_receive(announce, config.icount ? COUNTED_LIMIT_S : 2.0), 1)
        << "no announce; emulator said: " << emulator_log();
  }

  // Every byte outside [address, address + size) as it was, and inside it erased or the data.
  void expect_flash(uint32_t erase_from, uint32_t erase_to, uint32_t address, const flasher_bytes& data) {
    const flasher_bytes now = flash();
    ASSERT_EQ(now.size(), FLASH_SIZE);
    for (uint32_t i = 0; i < FLASH_SIZE; i++) {
      uint8_t want = initial[i];
      if (i >= address && i < address + data.size()) {
        want = data[i - address];
      } else if (i >= erase_from && i < erase_to) {
        want = 0xFF;
      }
      if (now[i] != want) {
        ADD_FAILURE() << "flash byte 0x" << std::hex << i << " is 0x" << int{now[i]} << ", not 0x" << int{want};
        return;
      }
    }
  }

  std::string flash_path;
  flasher_bytes initial;
  flasher_response announce;
};

TEST_F(FlasherEmulator, AnnouncesAndAnswersItsId) {
  start();
  EXPECT_EQ(announce.command, FLASHER_ANNOUNCE);
  EXPECT_EQ(announce.value, FLASHER_MAGIC);
  EXPECT_EQ(announce.data, flasher_words({FLASHER_PROTOCOL_VERSION, 4, 4104}));
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, 2), 0);
  EXPECT_EQ(r.data, announce.data);
  ASSERT_EQ(flasher_client_request(FLASHER_FLASH_ID, {}, r, 2), 0) << emulator_log();
  EXPECT_EQ(r.value, 0x14405Eu);  // capacity 2^20
  // Unknown commands, wrong lengths and requests past 16 MiB are refused with their reason.
  EXPECT_EQ(flasher_client_request(0x3F, {}, r, 2), FLASHER_ERROR_COMMAND);
  EXPECT_EQ(flasher_client_request(FLASHER_MD5, flasher_words({0}), r, 2), FLASHER_ERROR_LENGTH);
  EXPECT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({0x1000, 0x800}), r, 2), FLASHER_ERROR_ALIGNMENT);
  EXPECT_EQ(flasher_client_request(FLASHER_MD5, flasher_words({0xFFF000, 0x2000}), r, 2), FLASHER_ERROR_ALIGNMENT);
  EXPECT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({0x1000000, 0x1000}), r, 2), FLASHER_ERROR_ALIGNMENT);
  EXPECT_EQ(flasher_client_request(FLASHER_WRITE_BEGIN, flasher_words({0x1001, 10, 10}), r, 2), FLASHER_ERROR_ALIGNMENT);
  EXPECT_EQ(flasher_client_request(FLASHER_READ, flasher_words({0, 16, 4097, 1}), r, 2), FLASHER_ERROR_LENGTH);
  EXPECT_EQ(flashemu_lost(), 0u);
}

// A flasher that waits for its next request only polls an empty line: the emulator's CPU thread
// sleeps meanwhile instead of spinning, and the flasher answers as before once a request comes.
TEST_F(FlasherEmulator, IdlesWhileItAwaitsARequest) {
  start();
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_FLASH_ID, {}, r, 2), 0) << emulator_log();
  const uint64_t before = flashemu_idle_ns();
  usleep(300000);
  EXPECT_GT(flashemu_idle_ns(), before) << "the emulator did not idle";
  ASSERT_EQ(flasher_client_request(FLASHER_FLASH_ID, {}, r, 2), 0) << emulator_log();
  EXPECT_EQ(r.value, 0x14405Eu);
  ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, 2), 0);
  EXPECT_EQ(r.data, announce.data);
  EXPECT_EQ(flashemu_lost(), 0u);
}

// Regions that end just before, at and just after a 64 KiB boundary, from a block's start and
// from inside one: a block erase only where all 16 of its sectors are asked for, and every byte
// outside the regions as it was.
TEST_F(FlasherEmulator, ErasesExactlyTheSectorsAsked) {
  struct region {
    const char* name;
    uint32_t address, size;
  };
  const region regions[] = {
      {"one sector", 0x3000, 0x1000},
      {"15 sectors from a block's start, ending a sector before the next", 0x10000, 0xF000},
      {"a whole block", 0x30000, 0x10000},
      {"a block and one sector after it", 0x50000, 0x11000},
      {"15 sectors ending at a boundary", 0x71000, 0xF000},
      {"sectors on both sides of a whole block", 0x8E000, 0x14000},
  };
  start();
  flasher_bytes want = initial;
  // The first erase follows the announce at once: the status write the ROM's SPIUnlock left
  // running is over by then, or the flash would have ignored the erase's write enable.
  for (const region& g : regions) {
    SCOPED_TRACE(g.name);
    flasher_response r;
    ASSERT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({g.address, g.size}), r, 5), 0);
    EXPECT_EQ(r.value, g.size);
    EXPECT_EQ(r.data, flasher_words({0})) << "no sector of the pattern is blank";
    std::fill(want.data() + g.address, want.data() + g.address + g.size, 0xFF);
  }
  EXPECT_EQ(emulator_log().find("while the flash is busy"), std::string::npos) << emulator_log();
  flasher_client_stop();
  const flasher_bytes now = flash();
  ASSERT_EQ(now.size(), want.size());
  for (size_t i = 0; i < now.size(); i++) {
    if (now[i] != want[i]) {
      ADD_FAILURE() << "flash byte 0x" << std::hex << i << " is 0x" << int{now[i]} << ", not 0x" << int{want[i]};
      break;
    }
  }
}

TEST_F(FlasherEmulator, WritesAndVerifiesEveryKindOfFile) {
  struct write_case {
    const char* name;
    uint32_t address;
    flasher_bytes data;
  };
  const write_case cases[] = {
      {"firmware-like, across two 64 KiB blocks", 0xF000, firmware_like(0x13000)},
      {"incompressible", 0x40000, random_bytes(20000, 1)},
      {"one byte", 0x60000, flasher_bytes{0x42}},
      {"ending inside a sector", 0x70000, firmware_like(5001)},
      {"highly compressible", 0x80000, flasher_bytes(0x40000, 0x00)},
  };
  start();
  for (const write_case& c : cases) {
    SCOPED_TRACE(c.name);
    flasher_response r;
    ASSERT_EQ(flasher_client_write(c.address, c.data, r), 0) << "error " << int{r.error} << " on command 0x" << std::hex << int{r.command};
    EXPECT_EQ(r.value, c.data.size());
    flasher_bytes digest;
    ASSERT_EQ(flasher_client_md5(c.address, static_cast<uint32_t>(c.data.size()), digest), 0);
    EXPECT_EQ(digest, flasher_md5_of(c.data));
  }
  EXPECT_EQ(flashemu_lost(), 0u);
  flasher_client_stop();
  flasher_bytes want = initial;
  for (const write_case& c : cases) {
    const uint32_t end = (c.address + static_cast<uint32_t>(c.data.size()) + 0xFFFu) & ~0xFFFu;
    std::fill(want.data() + c.address, want.data() + end, 0xFF);
    std::copy(c.data.begin(), c.data.end(), want.data() + c.address);
  }
  const flasher_bytes now = flash();
  ASSERT_EQ(now.size(), want.size());
  for (size_t i = 0; i < now.size(); i++) ASSERT_EQ(now[i], want[i]) << "at 0x" << std::hex << i;
}

// The UART makes a rate as its clock over a whole divider: the best divider for a rate is off by
// at most half a step of it, and the flasher, which knows the clock only as the ROM's divider for
// the rate it started at, may add that divider's half step. A rate further off than that is a
// divider worked out wrong (truncated, say), even where the line would still carry bytes.
TEST_F(FlasherEmulator, TheRateSwitchGivesTheRateTheHostAskedFor) {
  const uint32_t rates[] = {460800, 250000, 921600};
  for (const uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    start();
    const uint32_t first_rate = flashemu_rate();
    const double first_divider = static_cast<double>(TESTROM_UART_CLOCK) / first_rate;
    flasher_response r;
    ASSERT_EQ(flasher_client_request(FLASHER_SET_BAUD, flasher_words({rate, 115200}), r, 2), 0);
    // The answer left at the old rate; the confirmation goes at the new one.
    ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, 2), 0);
    const double divider = static_cast<double>(TESTROM_UART_CLOCK) / flashemu_rate();
    EXPECT_NEAR(divider, static_cast<double>(TESTROM_UART_CLOCK) / rate, 0.5 + 0.5 * divider / first_divider)
        << "the UART runs at " << flashemu_rate() << " bit/s";
    flasher_client_stop();
  }
}

TEST_F(FlasherEmulator, SwitchesTheRateAndKeepsWorking) {
  start();
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_SET_BAUD, flasher_words({921600, 115200}), r, 2), 0);
  ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, 2), 0);
  // Inflating and programming at the new rate, with every slot in use: nothing may be lost.
  flasher_bytes data = firmware_like(60000);
  const flasher_bytes noise = random_bytes(12000, 2);
  data.insert(data.end(), noise.begin(), noise.end());
  ASSERT_EQ(flasher_client_write(0x10000, data, r), 0)
      << "error " << int{r.error} << " on command 0x" << std::hex << int{r.command} << ", " << std::dec
      << flashemu_lost() << " bytes lost";
  flasher_bytes digest;
  ASSERT_EQ(flasher_client_md5(0x10000, static_cast<uint32_t>(data.size()), digest), 0);
  EXPECT_EQ(digest, flasher_md5_of(data));
  EXPECT_EQ(flashemu_lost(), 0u);
  EXPECT_EQ(flasher_client_request(FLASHER_SET_BAUD, flasher_words({0, 921600}), r, 2), FLASHER_ERROR_RATE);
  EXPECT_EQ(flasher_client_request(FLASHER_SET_BAUD, flasher_words({FLASHER_RATE_MAX + 1, 921600}), r, 2),
            FLASHER_ERROR_RATE);
}

// The host keeps as many requests unanswered as the flasher announced slots: tiny packets that
// each inflate to many pages (slow to program) keep every slot full, so a slot announced that is
// not there loses a packet.
TEST_F(FlasherEmulator, AWriteThatKeepsEverySlotFullLosesNothing) {
  flashemu_config config;
  config.flash_timings = true;
  start(config);
  const flasher_bytes data(0x60000, 0x00);
  flasher_response r;
  ASSERT_EQ(flasher_client_write(0x20000, data, r, nullptr, 24), 0)
      << "error " << int{r.error} << " on command 0x" << std::hex << int{r.command} << std::dec << ", value "
      << r.value << ", " << flashemu_lost() << " bytes lost";
  flasher_bytes digest;
  ASSERT_EQ(flasher_client_md5(0x20000, static_cast<uint32_t>(data.size()), digest), 0);
  EXPECT_EQ(digest, flasher_md5_of(data));
  EXPECT_EQ(flashemu_lost(), 0u);
}

// A write whose data stops coming after its first packet: the idle flasher erases ahead of its
// programming, but no further than FLASHER_ERASE_AHEAD (in whole erases), which the host's time
// limit for each answer counts on. The flash beyond stays as it was.
TEST_F(FlasherEmulator, AWriteWaitingForDataErasesNoFurtherAheadThanTheHostPlansFor) {
  start();
  const uint32_t address = 0x40000;
  const flasher_bytes data = random_bytes(0x80000, 21);
  const flasher_bytes packed = flasher_deflate(data);
  constexpr size_t CHUNK = 1024;
  // The inflated total after the first packet, as zlib reaches it on the same bytes.
  flasher_bytes scratch(1 << 16);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(packed.data());
  z.avail_in = CHUNK;
  z.next_out = scratch.data();
  z.avail_out = static_cast<uInt>(scratch.size());
  inflate(&z, Z_NO_FLUSH);
  const auto first_end = static_cast<uint32_t>(z.total_out);
  inflateEnd(&z);
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_WRITE_BEGIN,
                                   flasher_words({address, static_cast<uint32_t>(data.size()),
                                                  static_cast<uint32_t>(packed.size())}),
                                   r, 30),
            0);
  flasher_bytes payload = flasher_words({0, first_end});
  payload.insert(payload.end(), packed.begin(), packed.begin() + CHUNK);
  flasher_client_send(FLASHER_WRITE_DATA, payload);
  ASSERT_EQ(flasher_client_receive(r, 10), 1);
  ASSERT_EQ(r.status, FLASHER_STATUS_OK) << "error " << int{r.error};
  usleep(1500000);  // at the typical 150 ms a block, time for many erases
  const uint32_t reach = (first_end + FLASHER_ERASE_AHEAD + FLASHER_BLOCK_SIZE - 1) / FLASHER_BLOCK_SIZE * FLASHER_BLOCK_SIZE;
  const flasher_bytes now = flash();
  ASSERT_EQ(now.size(), FLASH_SIZE);
  const auto from = static_cast<std::ptrdiff_t>(address + reach);
  const auto to = static_cast<std::ptrdiff_t>(address + data.size());
  EXPECT_TRUE(std::equal(now.begin() + from, now.begin() + to, initial.begin() + from))
      << "erased beyond 0x" << std::hex << address + reach;
  EXPECT_EQ(now[address + reach - 1], 0xFF) << "not erased up to 0x" << std::hex << address + reach;
}

// A read that goes wrong inside the chip (the flash returns one byte with a bit flipped, every
// other time it is read) arrives intact on the line: only the digest, read from the flash a
// second time, shows it.
TEST_F(FlasherEmulator, AReadSpoiledInTheChipDiffersFromItsDigest) {
  flashemu_config config;
  config.spoil_read = 0x1234;
  start(config);
  flasher_bytes data, digest;
  ASSERT_EQ(flasher_client_read(0x1000, 0x1000, 4096, 2, data, digest), 0);
  flasher_bytes want(initial.begin() + 0x1000, initial.begin() + 0x2000);
  EXPECT_NE(digest, flasher_md5_of(data));
  EXPECT_EQ(digest, flasher_md5_of(want));
  want[0x234] ^= 1;
  EXPECT_TRUE(data == want);
}

TEST_F(FlasherEmulator, ReadsBackWithAWindow) {
  start();
  flasher_bytes data, digest;
  ASSERT_EQ(flasher_client_read(0x1001, 10000, 1000, 2, data, digest), 0);
  const flasher_bytes want(initial.begin() + 0x1001, initial.begin() + 0x1001 + 10000);
  EXPECT_TRUE(data == want);
  EXPECT_EQ(digest, flasher_md5_of(want));
  // A window of one: every packet waits for its acknowledgement.
  ASSERT_EQ(flasher_client_read(0, 3000, 4096, 1, data, digest), 0);
  EXPECT_TRUE(data == flasher_bytes(initial.begin(), initial.begin() + 3000));
}

TEST_F(FlasherEmulator, BytesCrossTheLineNoFasterThanItsRate) {
  start();
  // 11,520 bytes each way and their frames: at 115200 bit/s at least one second each.
  const flasher_bytes data = random_bytes(11520, 4);
  const auto t0 = std::chrono::steady_clock::now();
  flasher_response r;
  ASSERT_EQ(flasher_client_write(0x20000, data, r), 0);
  const auto t1 = std::chrono::steady_clock::now();
  flasher_bytes back, digest;
  ASSERT_EQ(flasher_client_read(0x20000, 11520, 4096, 2, back, digest), 0);
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_TRUE(back == data);
  EXPECT_GE(std::chrono::duration<double>(t1 - t0).count(), 1.0);
  EXPECT_GE(std::chrono::duration<double>(t2 - t1).count(), 1.0);
}

// Counted in the machine's time (32 ns an instruction, about the chip's 1.5 cycles at 52 MHz),
// which does not depend on how fast the host runs it. At the fastest rate the flasher accepts
// the chip's FIFO lasts 128 byte times; a stretch between two looks at the line must stay below
// half of that, and within the 12,000 instructions the machine allows a program between two
// looks. The flasher never waits for the flash in a stretch: an erase or a program it waited
// for (45 ms, 88 us) would break both bounds, as the write here erases and programs throughout.
TEST_F(FlasherEmulator, DuringAWriteTheLineIsReadAtLeastEveryPage) {
  flashemu_config config;
  config.icount = true;
  start(config);
  flasher_bytes data;
  for (size_t i = 0; i < flasher_image_segment_count; i++)
    data.insert(data.end(), flasher_image_segment_bytes[i], flasher_image_segment_bytes[i] + flasher_image_segment_size[i]);
  const flasher_bytes noise = random_bytes(6000, 9);
  data.insert(data.end(), noise.begin(), noise.end());
  const flasher_bytes more = firmware_like(30000);
  data.insert(data.end(), more.begin(), more.end());
  flasher_response r;
  flasher_write_counts counts;
  ASSERT_EQ(flasher_client_write(0x10000, data, r, &counts), 0);
  EXPECT_GT(counts.work_ticks, 0u);
  EXPECT_LE(static_cast<double>(counts.longest_work_ticks) * FLASHEMU_NS_PER_TICK / FLASHEMU_NS_PER_INSTRUCTION, 12000);
  EXPECT_EQ(counts.longest_flash_wait_us, 0u) << "the flasher asked a busy flash again without a look at the line";
  const double fifo_ns = TESTROM_FIFO_DEPTH * 10.0 / FLASHER_RATE_MAX * 1e9;
  EXPECT_LT(counts.longest_stretch_ns, fifo_ns / 2);
}

TEST_F(FlasherEmulator, RefusesADamagedPacketAndEndsTheWrite) {
  start();
  const flasher_bytes data = random_bytes(10000, 3);
  const flasher_bytes packed = flasher_deflate(data);
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_WRITE_BEGIN,
                                   flasher_words({0x20000, 10000, static_cast<uint32_t>(packed.size())}), r, 5),
            0);
  flasher_bytes payload = flasher_words({0, 0});
  payload.insert(payload.end(), packed.begin(), packed.begin() + 4000);
  flasher_bytes frame = flasher_request_frame(FLASHER_WRITE_DATA, payload);
  frame[100] ^= 0x10;  // one bit flipped on the line
  flasher_client_send_raw(frame);
  ASSERT_EQ(flasher_client_receive(r, 5), 1);
  EXPECT_EQ(r.command, FLASHER_WRITE_DATA);
  EXPECT_EQ(r.status, FLASHER_STATUS_FAILED);
  EXPECT_EQ(r.error, FLASHER_ERROR_CHECKSUM);
  // The write is over: the next packet and the end are refused, nothing is reported written.
  EXPECT_EQ(flasher_client_request(FLASHER_WRITE_DATA, flasher_words({1, 0}), r, 5), FLASHER_ERROR_NOT_BEGUN);
  EXPECT_EQ(flasher_client_request(FLASHER_WRITE_END, {}, r, 5), FLASHER_ERROR_NOT_BEGUN);
  // A bad escape is a broken frame.
  flasher_client_send_raw({0xC0, 0x00, FLASHER_FLASH_ID, 0xDB, 0x01, 0, 0, 0, 0, 0, 0xC0});
  ASSERT_EQ(flasher_client_receive(r, 5), 1);
  EXPECT_EQ(r.error, FLASHER_ERROR_FRAME);
  // A data packet whose end disagrees with the inflated bytes is refused too.
  const flasher_bytes small = flasher_deflate(flasher_bytes(3000, 0x11));
  ASSERT_EQ(flasher_client_request(FLASHER_WRITE_BEGIN,
                                   flasher_words({0x20000, 3000, static_cast<uint32_t>(small.size())}), r, 5),
            0);
  payload = flasher_words({0, 2999});
  payload.insert(payload.end(), small.begin(), small.end());
  EXPECT_EQ(flasher_client_request(FLASHER_WRITE_DATA, payload, r, 5), FLASHER_ERROR_SIZE);
}

// The comparison's reads serve the write's erases: a sector that FLASHER_HASH read as all 0xFF is
// programmed without being read again. Shown by a sector that gains data behind the flasher's
// back after the hash (only a test can do that): the write then programs over it unerased, and
// the digest that WRITE_END reads back says so. Without the hash the erase plan reads the sector,
// finds the data and erases it.
TEST_F(FlasherEmulator, ASectorTheHashReadBlankIsNotReadAgainAndTheReadBackShowsIt) {
  for (uint32_t i = 0x10000; i < 0x14000; i++) initial[i] = 0xFF;
  save_flash(initial);
  const flasher_bytes data = random_bytes(0x4000, 23);
  for (const bool hashed : {true, false}) {
    SCOPED_TRACE(hashed ? "after the hash" : "without it");
    start();
    flasher_response r;
    if (hashed) {
      ASSERT_EQ(flasher_client_request(FLASHER_HASH, flasher_words({0x10000, 0x4000, 0x1000}), r, 10), 0);
    }
    const int fd = open(flash_path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const flasher_bytes zeros(0x1000, 0x00);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0x11000), 0x1000);
    close(fd);
    ASSERT_EQ(flasher_client_write(0x10000, data, r), 0);
    ASSERT_EQ(r.command, FLASHER_WRITE_END);
    const flasher_bytes now = flash();
    if (hashed) {
      EXPECT_NE(r.data, flasher_md5_of(data)) << "the read-back digest missed a sector programmed over data";
      EXPECT_EQ(flasher_bytes(now.begin() + 0x11000, now.begin() + 0x12000), zeros);
    } else {
      EXPECT_EQ(r.data, flasher_md5_of(data));
      EXPECT_EQ(flasher_bytes(now.begin() + 0x10000, now.begin() + 0x14000), data);
    }
    flasher_client_stop();
    save_flash(initial);
  }
}

TEST_F(FlasherEmulator, ACorruptedPageShowsInTheDigest) {
  flashemu_config config;
  config.corrupt_page = 5;
  start(config);
  const flasher_bytes data = firmware_like(8192);
  flasher_response r;
  ASSERT_EQ(flasher_client_write(0x30000, data, r), 0);
  flasher_bytes digest;
  ASSERT_EQ(flasher_client_md5(0x30000, 8192, digest), 0);
  EXPECT_NE(digest, flasher_md5_of(data));
  flasher_client_stop();
  const flasher_bytes now = flash();
  size_t differing = 0;
  for (size_t i = 0; i < data.size(); i++) differing += now[0x30000 + i] != data[i];
  EXPECT_EQ(differing, 1u);
}

TEST_F(FlasherEmulator, AnEraseThatLeavesAByteIsRefused) {
  flashemu_config config;
  config.short_erase = true;
  start(config);
  flasher_response r;
  EXPECT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({0x10000, 0x1000}), r, 5), FLASHER_ERROR_NOT_ERASED);
  EXPECT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({0x20000, 0x10000}), r, 5), FLASHER_ERROR_NOT_ERASED);
  // A write erases in step with its data: the read-back fails it at its packet or its end.
  EXPECT_EQ(flasher_client_write(0x30000, flasher_bytes(100, 1), r), FLASHER_ERROR_NOT_ERASED);
  EXPECT_TRUE(r.command == FLASHER_WRITE_DATA || r.command == FLASHER_WRITE_END) << r.command;
}

// Every flash command at its datasheet maximum (a block erase 2 s, a sector 400 ms, a 32-byte
// program 422 us): the flasher's time limits hold them all. A limit sized for typical times fails
// here.
TEST_F(FlasherEmulator, TheDatasheetMaximaStayWithinTheTimeLimits) {
  flashemu_config config;
  config.flash_timings_max = true;
  start(config);
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_ERASE, flasher_words({0x40000, 0x11000}), r, 10), 0)
      << "error " << int{r.error};
  const flasher_bytes data = random_bytes(9000, 11);
  ASSERT_EQ(flasher_client_write(0x60000, data, r), 0) << "error " << int{r.error} << " on command 0x" << std::hex
                                                       << int{r.command};
  flasher_bytes digest;
  ASSERT_EQ(flasher_client_md5(0x60000, static_cast<uint32_t>(data.size()), digest), 0);
  EXPECT_EQ(digest, flasher_md5_of(data));
  EXPECT_EQ(emulator_log().find("while the flash is busy"), std::string::npos) << emulator_log();
}

// A flasher the test ROM never starts, and one whose flash never answers (the ROM's attach then
// waits for it for ever, as on a board without a flash chip, with its pins wrong or unpowered):
// neither announces itself, and the chip stays silent.
TEST_F(FlasherEmulator, NeverStartedOrWithNoFlashStaysSilent) {
  for (const bool no_flash : {false, true}) {
    SCOPED_TRACE(no_flash ? "no flash answering" : "never started");
    flashemu_config config;
    config.flash_path = flash_path;
    config.flash_size = FLASH_SIZE;
    config.never_start = !no_flash;
    config.no_flash = no_flash;
    std::string error;
    ASSERT_EQ(flasher_client_start(config, error), 1) << error;
    flasher_client_send(FLASHER_ANNOUNCE, {});
    EXPECT_EQ(flasher_client_quiet(1.0), 0u);
    int code = 0;
    EXPECT_EQ(flashemu_exited(code), 0);
    flasher_client_stop();
  }
}

// The flasher reads the line while the flash erases: 2000 bytes sent behind an erase of a whole
// block (150 ms, 16 times the FIFO's time at 115200) all arrive.
TEST_F(FlasherEmulator, TheLineIsReadWhileTheFlashErases) {
  start();
  flasher_bytes burst = flasher_request_frame(FLASHER_ERASE, flasher_words({0x40000, 0x10000}));
  const flasher_bytes filler(2000, 0x55);
  burst.insert(burst.end(), filler.begin(), filler.end());
  flasher_client_send_raw(burst);
  flasher_response r;
  ASSERT_EQ(flasher_client_receive(r, 5), 1);
  EXPECT_EQ(r.status, FLASHER_STATUS_OK);
  EXPECT_EQ(flashemu_lost(), 0u);
  ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, 2), 0);
}

// A flasher that stops reading loses what the FIFO cannot hold, and says so. The host never
// makes it stop: here FLASHER_FLASH_ID comes while a write's first sector erase runs (45 ms, 520
// bytes at 115200), and the ID read waits for the flash (the ROM's Wait_SPI_Idle) while 2000
// bytes follow. The write's 32 KiB fit the inflater's window, so its packet is answered at once.
// Counted in the machine's time (-icount): on the host's clock a loaded host stretches the
// flasher's polls apart and the machine no longer sees it spin on the flash (so it lets the line
// wait and loses nothing); counted, exactly the bytes that came in the wait beyond the FIFO's
// room are lost, whatever the host's load.
TEST_F(FlasherEmulator, BytesBeyondTheFifoAreLostWhileTheFlasherWaitsForTheFlash) {
  flashemu_config config;
  config.icount = true;
  start(config);
  const flasher_bytes data(0x8000, 0x5A);
  const flasher_bytes packed = flasher_deflate(data);
  ASSERT_LT(packed.size(), 4000u);
  flasher_bytes burst = flasher_request_frame(
      FLASHER_WRITE_BEGIN, flasher_words({0x40000, 0x8000, static_cast<uint32_t>(packed.size())}));
  flasher_bytes payload = flasher_words({0, 0x8000});
  payload.insert(payload.end(), packed.begin(), packed.end());
  const flasher_bytes frame = flasher_request_frame(FLASHER_WRITE_DATA, payload);
  burst.insert(burst.end(), frame.begin(), frame.end());
  const flasher_bytes id = flasher_request_frame(FLASHER_FLASH_ID, {});
  burst.insert(burst.end(), id.begin(), id.end());
  const flasher_bytes filler(2000, 0x55);
  burst.insert(burst.end(), filler.begin(), filler.end());
  uint64_t work_ticks = 0;
  uint32_t wait_us = 0, stretch_ns = 0;
  flashemu_take_longest(work_ticks, wait_us, stretch_ns);  // from here on
  flasher_client_send_raw(burst);
  flasher_response r;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(flasher_client_receive(r, COUNTED_LIMIT_S), 1);
    EXPECT_EQ(r.status, FLASHER_STATUS_OK) << r.command;
  }
  EXPECT_EQ(r.command, FLASHER_FLASH_ID);
  EXPECT_EQ(r.value, 0x14405Eu);  // read once the flash was idle
  // The longest stretch between two looks at the line is the ID read's, and it waited for the
  // flash longer than the FIFO lasts.
  flashemu_take_longest(work_ticks, wait_us, stretch_ns);
  const double byte_ns = 10e9 / flashemu_rate();
  ASSERT_GT(wait_us * 1000.0, TESTROM_FIFO_DEPTH * byte_ns) << "the ID read did not wait out the erase";
  EXPECT_NEAR(static_cast<double>(flashemu_lost()), stretch_ns / byte_ns - TESTROM_FIFO_DEPTH, 4)
      << "waited " << wait_us << " us in a stretch of " << stretch_ns << " ns";
  // The UART's overflow bit: the next request is refused for it, and the one after it answered.
  flasher_client_send(FLASHER_ANNOUNCE, {});
  ASSERT_EQ(flasher_client_receive(r, COUNTED_LIMIT_S), 1);
  EXPECT_EQ(r.error, FLASHER_ERROR_OVERRUN);
  ASSERT_EQ(flasher_client_request(FLASHER_ANNOUNCE, {}, r, COUNTED_LIMIT_S), 0);
}

TEST_F(FlasherEmulator, StartFailuresAreReportedWithTheirCause) {
  flashemu_config config;
  config.flash_path = flash_path;
  config.flash_size = FLASH_SIZE;
  config.emulator = "/nonexistent/qemu-system-xtensa";
  std::string error;
  EXPECT_EQ(flasher_client_start(config, error), 0);
  EXPECT_NE(error.find("no emulated ESP8266 to run the program on: looked for /nonexistent/qemu-system-xtensa"),
            std::string::npos)
      << error;
  config.emulator.clear();
  config.flash_size = FLASH_SIZE * 2;  // more than the file holds
  EXPECT_EQ(flasher_client_start(config, error), 0);
  EXPECT_NE(error.find("holds fewer than"), std::string::npos) << error;
  const uint8_t byte = 0;
  const flashemu_segment outside = {0x40000000, &byte, 1};  // the ROM, not RAM
  config.flash_size = FLASH_SIZE;
  EXPECT_EQ(flashemu_start(config, &outside, 1, 0x40100000, error), 0);
  EXPECT_NE(error.find("outside the chip's RAM"), std::string::npos) << error;
  const uint8_t words[8] = {};
  const flashemu_segment in_buffer = {0x3FFFBFFC, words, sizeof words};  // ends in the ROM's data
  EXPECT_EQ(flashemu_start(config, &in_buffer, 1, 0x40100000, error), 0);
  EXPECT_NE(error.find("download buffer (0x3FFFA000-0x3FFFBFFF)"), std::string::npos) << error;
}

TEST_F(FlasherEmulator, ACrashEndsTheEmulatedChipWithItsCause) {
  flashemu_config config;
  config.flash_path = flash_path;
  config.flash_size = FLASH_SIZE;
  const uint8_t illegal[4] = {0, 0, 0, 0};  // ill
  std::string error;
  const flashemu_segment segment = {0x40100000, illegal, sizeof illegal};
  ASSERT_EQ(flashemu_start(config, &segment, 1, 0x40100000, error), 1) << error;
  int code = -5;
  for (int i = 0; i < 100 && !flashemu_exited(code); i++) usleep(20000);
  EXPECT_EQ(code, 2);
  EXPECT_NE(emulator_log().find("testrom: exception"), std::string::npos) << emulator_log();
}

// The flasher leaves through the ROM's boot path, on the ROM's own stack: the application
// starts. (A jump to the reset vector would end the run with FLASHEMU_EXIT_RESET: the chip back
// in its UART loader.)
TEST_F(FlasherEmulator, RebootStartsTheApplication) {
  start();
  flasher_response r;
  ASSERT_EQ(flasher_client_request(FLASHER_REBOOT, {}, r, 2), 0);
  int code = -5;
  for (int i = 0; i < 100 && !flashemu_exited(code); i++) usleep(20000);
  EXPECT_EQ(code, FLASHEMU_EXIT_BOOT) << emulator_log();
  EXPECT_NE(emulator_log().find("testrom: the application started"), std::string::npos) << emulator_log();
}

}  // namespace
