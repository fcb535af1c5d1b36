// The host side of the flasher's protocol over the in-memory line, against a flasher stand-in
// that inflates with zlib and keeps a flash of its own, so that the window, the packets' end
// fields, the rate switch, the retries and the time limits show without an emulator.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <deque>
#include <string>

#include "bootloader/flasher/flasher_ops.h"
#include "bootloader/protocol_ops.h"
#include "bootloader/rom/exchange.h"
#include "bootloader/session.h"
#include "common/md5_digest.h"
#include "flasher/protocol.h"
#include "tests/bootloader/fixture.h"
#include "tests/support/files.h"
#include "tests/support/slip_frames.h"
#include "tests/support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t crc_of(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

void put32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A flasher answer before framing: header, status, error, data, CRC-32 of all before it.
bytes flasher_packet(uint8_t command, uint32_t value, uint8_t status = 0, uint8_t error = 0, const bytes& data = {}) {
  bytes body(2 + data.size());
  body[0] = status;
  body[1] = error;
  std::copy(data.begin(), data.end(), body.begin() + 2);
  bytes p = rom::packet(command, value, body);
  p[2] = static_cast<uint8_t>(body.size() + 4);
  p[3] = static_cast<uint8_t>((body.size() + 4) >> 8);
  put32(p, crc_of(p.data(), p.size()));
  return p;
}

bytes announce(uint32_t version = FLASHER_PROTOCOL_VERSION, uint32_t slots = 2, uint32_t slot_size = 4104) {
  bytes data;
  put32(data, version);
  put32(data, slots);
  put32(data, slot_size);
  return flasher_packet(FLASHER_ANNOUNCE, FLASHER_MAGIC, 0, 0, data);
}

// The flasher stand-in: ROM answers until the jump, then the flasher's protocol.
struct fake_flasher {
  uint32_t slots = 2;
  std::vector<uint8_t> flash = std::vector<uint8_t>(1 << 20, 0xFF);
  bool announces = true;
  int refuse_data = -1;      // this WRITE_DATA (counted from 0 over the run) is refused, CHECKSUM
  bool corrupt = false;      // the MD5 answered is of other bytes
  bool spoil_first_sector_after_write = false;  // a byte of the write's first sector changes after its end
  int refuse_writes = 0;     // the first data packet of this many writes is refused, CHECKSUM
  int damage_set_baud = 0;   // this many SET_BAUD answers arrive with their CRC-32 spoiled
  int refuse_set_baud = 0;   // this many SET_BAUD requests are refused, CHECKSUM
  int spoil_read_at = -1;    // a read's data has this byte changed, its digest is of the flash
  uint32_t flash_id = 0x144020;  // 1 MiB
  int late_announces = 0;        // this many announces come before FLASH_ID's answer, as late
                                 // answers to announces sent again after the rate switch
  size_t begin_timeouts = 0;     // the fake port's time limits set before WRITE_BEGIN was answered
  size_t most_unanswered = 0;  // requests sent while earlier answers were still unread
  std::vector<rom::request> flasher_requests;

  // Answers fed, as offsets of their ends in everything fed, to tell which the host has read.
  std::deque<size_t> answer_ends;
  size_t fed = 0;
  z_stream z{};
  bool writing = false;
  uint32_t write_address = 0;
  uint32_t data_seen = 0;

  fake_flasher() { inflateInit2(&z, -15); }
  ~fake_flasher() { inflateEnd(&z); }
  fake_flasher(const fake_flasher&) = delete;
  fake_flasher& operator=(const fake_flasher&) = delete;

  // Back to a fresh chip with this many slots.
  void reset(uint32_t slot_count) {
    slots = slot_count;
    std::fill(flash.begin(), flash.end(), 0xFF);
    most_unanswered = 0;
    flasher_requests.clear();
    answer_ends.clear();
    fed = 0;
    writing = false;
    data_seen = 0;
  }

  size_t unanswered() {
    const size_t consumed = fed - fake_port::pending_input();
    while (!answer_ends.empty() && answer_ends.front() <= consumed) answer_ends.pop_front();
    return answer_ends.size();
  }

  std::vector<bytes> answer(const rom::request& r) {
    if (r.command < FLASHER_ANNOUNCE) {
      if (r.command == RAM_DOWNLOAD_FINISH) return announces ? std::vector<bytes>{announce(FLASHER_PROTOCOL_VERSION, slots)} : std::vector<bytes>{};
      return rom::default_answers(r);
    }
    flasher_requests.push_back(r);
    const size_t waiting = unanswered();
    if (waiting > most_unanswered) most_unanswered = waiting;
    EXPECT_EQ(r.checksum, crc_of(r.payload.data(), r.payload.size())) << "command " << int(r.command);
    if (r.command == FLASHER_READ_ACK) return {};
    if (r.command == FLASHER_READ) return read_answers(r);
    if (r.command == FLASHER_FLASH_ID && late_announces > 0) {
      std::vector<bytes> out(static_cast<size_t>(late_announces), announce(FLASHER_PROTOCOL_VERSION, slots));
      late_announces = 0;
      out.push_back(flasher_answer(r));
      return out;
    }
    return {flasher_answer(r)};
  }

  // The whole read at once, in packets of the size asked for, then READ_DONE with the digest
  // of what the flash holds.
  std::vector<bytes> read_answers(const rom::request& r) {
    const uint32_t address = r.word(0), size = r.word(1), packet = r.word(2);
    const auto from = flash.begin() + static_cast<std::ptrdiff_t>(address);
    bytes data(from, from + static_cast<std::ptrdiff_t>(size));
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(data.data(), size, digest);
    if (spoil_read_at >= 0) data[static_cast<size_t>(spoil_read_at)] ^= 0x10;
    std::vector<bytes> out;
    for (uint32_t at = 0, n = 0; at < size; at += packet, ++n) {
      const uint32_t count = std::min(packet, size - at);
      out.push_back(flasher_packet(FLASHER_READ, n, 0, 0, bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                                  data.begin() + static_cast<std::ptrdiff_t>(at + count))));
    }
    out.push_back(flasher_packet(FLASHER_READ_DONE, 0, 0, 0, bytes(digest, digest + MD5_DIGEST_SIZE)));
    return out;
  }

  bytes flasher_answer(const rom::request& r) {
    switch (r.command) {
      case FLASHER_ANNOUNCE:
        return announce(FLASHER_PROTOCOL_VERSION, slots);
      case FLASHER_ERASE: {
        uint32_t blank = 0;
        for (uint32_t at = r.word(0); at < r.word(0) + r.word(1); at += FLASHER_SECTOR_SIZE) {
          blank += std::all_of(flash.data() + at, flash.data() + at + FLASHER_SECTOR_SIZE, [](uint8_t b) { return b == 0xFF; });
        }
        std::fill(flash.data() + r.word(0), flash.data() + r.word(0) + r.word(1), 0xFF);
        bytes data;
        put32(data, blank);
        return flasher_packet(r.command, r.word(1), 0, 0, data);
      }
      case FLASHER_SET_BAUD:
        if (refuse_set_baud > 0) {
          --refuse_set_baud;
          return flasher_packet(r.command, 0, 1, FLASHER_ERROR_CHECKSUM);
        }
        if (damage_set_baud > 0) {
          --damage_set_baud;
          bytes p = flasher_packet(r.command, 0);
          p.back() ^= 0x01;
          return p;
        }
        return flasher_packet(r.command, 0);
      case FLASHER_WRITE_BEGIN: {
        begin_timeouts = fake_port::timeout_calls().size();
        if (refuse_writes > 0) {
          --refuse_writes;
          refuse_data = static_cast<int>(data_seen);
        }
        write_address = r.word(0);
        const uint32_t first = write_address / 4096 * 4096;
        const uint32_t end = (write_address + r.word(1) + 4095) / 4096 * 4096;
        std::fill(flash.data() + first, flash.data() + end, 0xFF);
        inflateReset(&z);
        writing = true;
        return flasher_packet(r.command, 0);
      }
      case FLASHER_WRITE_DATA: {
        const int index = static_cast<int>(data_seen++);
        if (!writing || index == refuse_data) {
          writing = false;
          return flasher_packet(r.command, 0, 1, index == refuse_data ? FLASHER_ERROR_CHECKSUM : FLASHER_ERROR_NOT_BEGUN);
        }
        bytes out(1 << 23);
        z.next_in = const_cast<Bytef*>(r.payload.data() + 8);
        z.avail_in = static_cast<uInt>(r.payload.size() - 8);
        const uLong before = z.total_out;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_NO_FLUSH);
        std::copy(out.data(), out.data() + (z.total_out - before), flash.data() + write_address + before);
        if (z.total_out != r.word(1)) return flasher_packet(r.command, 0, 1, FLASHER_ERROR_SIZE);
        return flasher_packet(r.command, r.word(0));
      }
      case FLASHER_WRITE_END: {
        writing = false;
        uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(flash.data() + write_address, z.total_out, digest);
        if (corrupt) digest[0] ^= 1;
        if (spoil_first_sector_after_write) flash[write_address] ^= 1;
        return flasher_packet(r.command, static_cast<uint32_t>(z.total_out), 0, 0, bytes(digest, digest + MD5_DIGEST_SIZE));
      }
      case FLASHER_MD5: {
        uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(flash.data() + r.word(0), r.word(1), digest);
        if (corrupt) digest[0] ^= 1;
        return flasher_packet(r.command, 0, 0, 0, bytes(digest, digest + MD5_DIGEST_SIZE));
      }
      case FLASHER_HASH: {
        const uint32_t address = r.word(0), size = r.word(1), piece = r.word(2);
        bytes digests;
        uint32_t count = 0;
        for (uint32_t at = 0; at < size; at += piece, ++count) {
          uint8_t digest[MD5_DIGEST_SIZE];
          md5_digest(flash.data() + address + at, std::min(piece, size - at), digest);
          digests.insert(digests.end(), digest, digest + MD5_DIGEST_SIZE);
        }
        return flasher_packet(r.command, count, 0, 0, digests);
      }
      case FLASHER_FLASH_ID:
        return flasher_packet(r.command, flash_id);
      default:
        return flasher_packet(r.command, 0);
    }
  }
};

class Flasher : public BootloaderTest {
 protected:
  void SetUp() override {
    BootloaderTest::SetUp();
    rom.answer = [this](const rom::request& r) {
      auto answers = fake.answer(r);
      for (const auto& a : answers) {
        fake.fed += slip_frame(a).size();
        if (r.command >= FLASHER_ANNOUNCE) fake.answer_ends.push_back(fake.fed);
      }
      return answers;
    };
  }

  // Runs -cs then -cf of data at address; returns the result and the output at verbosity 1.
  int write(const bytes& data, const char* rate = "0", const char* address = "0") {
    write_file(work.file("file.bin"), std::string(data.begin(), data.end()));
    rom_set_address(address);
    int result = 0;
    out = output_at(1, [&] {
      result = session_use_flasher(rate) && session_write_file(work.file("file.bin").c_str());
    });
    return result;
  }

  std::vector<rom::request> sent(uint8_t command) const {
    std::vector<rom::request> found;
    for (const auto& r : fake.flasher_requests)
      if (r.command == command) found.push_back(r);
    return found;
  }

  fake_flasher fake;
  temp_dir work;
  std::string out;
};

bytes compressible(size_t size) {
  bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i / 7) % 13 == 0 ? i * 31 : (i % 64));
  return b;
}

TEST_F(Flasher, WritesThroughAWindowOfSlotsWithTheEndOfEveryPacket) {
  for (uint32_t slots : {1u, 2u, 4u}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    fake_port::reset();
    bootloader_reset_state();
    rom.attach();
    fake.reset(slots);
    const bytes data = test_byte_vector(50000, 3);
    ASSERT_EQ(write(data, "0", "0x3000"), 1) << out;
    EXPECT_EQ(bytes(fake.flash.begin() + 0x3000, fake.flash.begin() + 0x3000 + 50000), data);
    EXPECT_LE(fake.most_unanswered, slots - 1) << "more requests in flight than the flasher has slots";
    const auto packets = sent(FLASHER_WRITE_DATA);
    ASSERT_GT(packets.size(), 1u);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].word(0), i);
      EXPECT_LE(packets[i].payload.size() + 8, 4104u);
    }
    EXPECT_EQ(packets.back().word(1), 50000u);
    const auto begin = sent(FLASHER_WRITE_BEGIN);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].word(0), 0x3000u);
    EXPECT_EQ(begin[0].word(1), 50000u);
    EXPECT_TRUE(has_line(out, "Uploading 50000 bytes from " + work.file("file.bin") + " to flash at 0x00003000"));
    EXPECT_NE(out.find(", verified\n"), std::string::npos) << out;
    EXPECT_TRUE(flasher_write_done());
  }
}

// More sectors than one FLASHER_HASH answer holds: the comparison goes in pieces of 256 sectors
// (after the first sector alone, which holds data, so the flash is not taken for erased), and
// only the runs of sectors that differ are erased and written, on both sides of the seam; then
// the whole region's digest.
TEST_F(Flasher, OnlyTheSectorsThatDifferAreWrittenAcrossHashRequests) {
  fake.flash.resize(2 << 20, 0xFF);
  fake.flash_id = 0x154020;  // 2 MiB
  const uint32_t size = (1 << 20) + 5000;
  const bytes data = test_byte_vector(size, 8);
  std::copy(data.begin(), data.end(), fake.flash.begin());
  for (uint32_t at : {100u, 4096u * 255 + 7, 4096u * 256, (1u << 20) + 4999}) fake.flash[at] ^= 0x01;
  ASSERT_EQ(write(data), 1) << out;
  EXPECT_EQ(bytes(fake.flash.begin(), fake.flash.begin() + size), data);
  const auto hashes = sent(FLASHER_HASH);
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes[0].word(0), 0u);
  EXPECT_EQ(hashes[0].word(1), 4096u);
  EXPECT_EQ(hashes[1].word(0), 0u);
  EXPECT_EQ(hashes[1].word(1), 1u << 20);
  EXPECT_EQ(hashes[2].word(0), 1u << 20);
  EXPECT_EQ(hashes[2].word(1), 5000u);
  EXPECT_EQ(hashes[2].word(2), 4096u);
  ASSERT_EQ(sent(FLASHER_MD5).size(), 1u);
  EXPECT_EQ(sent(FLASHER_MD5)[0].word(1), size);
  // Sector 0 alone, then sectors 255 to 257 (the partial last one) as one run across the seam.
  const auto begins = sent(FLASHER_WRITE_BEGIN);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[0].word(0), 0u);
  EXPECT_EQ(begins[0].word(1), 4096u);
  EXPECT_EQ(begins[1].word(0), 4096u * 255);
  EXPECT_EQ(begins[1].word(1), size - 4096u * 255);
  EXPECT_NE(out.find("Wrote 1053576 bytes at 0x00000000: 4 of 258 sectors changed, "), std::string::npos) << out;

  // -cw writes every sector in one run and compares nothing: only the first sector is hashed, at
  // the end.
  fake.flasher_requests.clear();
  rom_set_address("0");
  int result = 0;
  out = output_at(1, [&] { result = session_write_every_sector() && session_write_file(work.file("file.bin").c_str()); });
  ASSERT_EQ(result, 1) << out;
  ASSERT_EQ(sent(FLASHER_HASH).size(), 1u);
  EXPECT_EQ(sent(FLASHER_HASH)[0].word(1), 4096u);
  ASSERT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 1u);
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN)[0].word(1), size);
  EXPECT_NE(out.find("258 of 258 sectors changed"), std::string::npos) << out;
}

// A file already in place at an address off a sector boundary: nothing is erased, so nothing is
// said to be erased, and with no file data sent there is no rate. Once it differs, the bytes of
// its sector before it are erased, and said to be, after the comparison and before the erase.
TEST_F(Flasher, OnlySectorsActuallyWrittenAreSaidToBeErasedAndOnlyDataSentHasARate) {
  fake.flash[0x90800] = 0x5A;
  ASSERT_EQ(write({0x5A}, "0", "0x90800"), 1) << out;
  EXPECT_EQ(out.find("is erased too"), std::string::npos) << out;
  EXPECT_EQ(out.find("kbit/s"), std::string::npos) << out;
  EXPECT_NE(out.find("Wrote 1 byte at 0x00090800: 0 of 1 sector changed, "), std::string::npos) << out;
  EXPECT_NE(out.find(" (no file data sent), verified\n"), std::string::npos) << out;
  EXPECT_TRUE(sent(FLASHER_WRITE_BEGIN).empty());

  fake.flasher_requests.clear();
  ASSERT_EQ(write({0xA5}, "0", "0x90800"), 1) << out;
  const size_t warning = out.find("warning: 0x00090000-0x000907FF is erased too: the erase starts at the 4 KiB sector boundary\n");
  EXPECT_NE(warning, std::string::npos) << out;
  EXPECT_LT(out.find("Uploading 1 bytes from "), warning) << out;
  EXPECT_NE(out.find("Wrote 1 byte at 0x00090800: 1 of 1 sector changed, "), std::string::npos) << out;
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 1u);
  EXPECT_EQ(fake.flash[0x90800], 0xA5);

  // Into a sector that reads all 0xFF nothing before the address is lost: no warning.
  fake.flasher_requests.clear();
  ASSERT_EQ(write({0xA5}, "0", "0x91800"), 1) << out;
  EXPECT_EQ(out.find("is erased too"), std::string::npos) << out;
  EXPECT_NE(out.find("Wrote 1 byte at 0x00091800: 1 of 1 sector changed, "), std::string::npos) << out;
  EXPECT_EQ(fake.flash[0x91800], 0xA5);
}

// The progress has the ROM path's form: a dot per KiB, the percentage after every 80.
TEST_F(Flasher, ProgressHasTheRomPathsForm) {
  ASSERT_EQ(write(compressible(100 * 1024 + 1)), 1) << out;
  const std::string dots80(80, '.');
  EXPECT_NE(out.find("\n" + dots80 + " [ 79% ]\n" + std::string(21, '.') + std::string(58, ' ') + "  [ 100% ]\nWrote 102401 bytes at 0x00000000: 26 of 26 sectors changed, "),
            std::string::npos)
      << out;
}

TEST_F(Flasher, RateSwitchAnswersAtTheOldRateThenConfirmsAtTheNew) {
  ASSERT_EQ(write(test_byte_vector(10, 1), "921600"), 1) << out;
  const auto rate = sent(FLASHER_SET_BAUD);
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0].word(0), 921600u);
  EXPECT_EQ(rate[0].word(1), 115200u);
  // SET_BAUD, then the port, then an announce at the new rate.
  ASSERT_GE(fake.flasher_requests.size(), 2u);
  EXPECT_EQ(fake.flasher_requests[0].command, FLASHER_SET_BAUD);
  EXPECT_EQ(fake.flasher_requests[1].command, FLASHER_ANNOUNCE);
  const auto& events = fake_port::events();
  EXPECT_NE(std::find(events.begin(), events.end(), "rate 921600"), events.end());
}

TEST_F(Flasher, NoAnnounceFailsAndNothingFollowsTheJump) {
  fake.announces = false;
  EXPECT_EQ(write(test_byte_vector(10, 1)), 0);
  EXPECT_NE(out.find("error: flasher: no announce within 3 s of the jump to 0x"), std::string::npos) << out;
  ASSERT_FALSE(rom.requests().empty());
  EXPECT_EQ(rom.requests().back().command, RAM_DOWNLOAD_FINISH);
  EXPECT_TRUE(fake.flasher_requests.empty());
}

TEST_F(Flasher, AnnounceOfAnotherVersionIsRefused) {
  rom.answer = [](const rom::request& r) {
    if (r.command == RAM_DOWNLOAD_FINISH) return std::vector<bytes>{announce(FLASHER_PROTOCOL_VERSION + 1)};
    return rom::default_answers(r);
  };
  EXPECT_EQ(write(test_byte_vector(10, 1)), 0);
  EXPECT_TRUE(has_line(out, "error: flasher: protocol version 5 announced, this quarvel speaks version 4")) << out;
}

// A refused packet: the answers to the packets behind it are read, the write begins again and
// succeeds; a digest that differs fails without a second attempt.
TEST_F(Flasher, ARefusedPacketBeginsTheWriteAgainAndADigestMismatchFails) {
  fake.refuse_data = 1;
  const bytes data = test_byte_vector(30000, 5);
  ASSERT_EQ(write(data), 1) << out;
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 2u);
  EXPECT_TRUE(has_line(out, "warning: flasher: the line lost or damaged a packet; writing again from the start (attempt 2 "
                            "of 3)"))
      << out;
  EXPECT_EQ(bytes(fake.flash.begin(), fake.flash.begin() + 30000), data);

  // The read-back digest of the next write's run differs: the command fails at once.
  fake.corrupt = true;
  int result = 0;
  write_file(work.file("file.bin"), std::string(30000, 'x'));
  out = output_at(1, [&] { result = session_write_file(work.file("file.bin").c_str()); });
  EXPECT_EQ(result, 0);
  EXPECT_NE(out.find("error: flasher: the flash at 0x00000000 does not hold what was written: MD5 "), std::string::npos)
      << out;
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 3u);
  EXPECT_EQ(out.find("verified"), std::string::npos);
}

// How a write ends decides how the flash is checked. Over erased flash (the first sector reads
// all 0xFF) nothing is compared first and the region goes as one run: its read-back digest, then
// the first sector hashed again. A rewrite of what the flash holds writes nothing: the
// comparison's digests are the check. Written again after a change in one sector, that sector's
// run and the whole region's MD5.
TEST_F(Flasher, TheChecksFollowWhatTheWriteDid) {
  const bytes data = test_byte_vector(40000, 6);
  ASSERT_EQ(write(data), 1) << out;
  EXPECT_EQ(bytes(fake.flash.begin(), fake.flash.begin() + 40000), data);
  auto hashes = sent(FLASHER_HASH);
  ASSERT_EQ(hashes.size(), 2u) << "the probe and the check of the first sector, no comparison";
  for (const auto& h : hashes) EXPECT_EQ(h.word(1), 4096u);
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 1u);
  EXPECT_TRUE(sent(FLASHER_MD5).empty());
  EXPECT_NE(out.find("Wrote 40000 bytes at 0x00000000: 10 of 10 sectors changed, "), std::string::npos) << out;

  fake.flasher_requests.clear();
  out = output_at(1, [&] { ASSERT_TRUE(session_write_file(work.file("file.bin").c_str())); });
  EXPECT_TRUE(sent(FLASHER_WRITE_BEGIN).empty());
  EXPECT_TRUE(sent(FLASHER_MD5).empty());
  EXPECT_EQ(sent(FLASHER_HASH).size(), 2u) << "the probe and the comparison";
  EXPECT_NE(out.find("0 of 10 sectors changed"), std::string::npos) << out;

  fake.flasher_requests.clear();
  bytes changed = data;
  changed[20000] ^= 0x40;
  write_file(work.file("file.bin"), std::string(changed.begin(), changed.end()));
  out = output_at(1, [&] { ASSERT_TRUE(session_write_file(work.file("file.bin").c_str())); });
  ASSERT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 1u);
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN)[0].word(0), 16384u);
  ASSERT_EQ(sent(FLASHER_MD5).size(), 1u);
  EXPECT_EQ(sent(FLASHER_MD5)[0].word(1), 40000u);
  EXPECT_EQ(bytes(fake.flash.begin(), fake.flash.begin() + 40000), changed);

  // A first sector that changed after the run was read back (a later address wrapped onto it).
  fake.flasher_requests.clear();
  std::fill(fake.flash.begin(), fake.flash.begin() + 0x10000, 0xFF);
  fake.spoil_first_sector_after_write = true;
  out = output_at(1, [&] { EXPECT_FALSE(session_write_file(work.file("file.bin").c_str())); });
  EXPECT_NE(out.find("error: flasher: the sector at 0x00000000 changed after it was written and read back (MD5 "),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("verified"), std::string::npos) << out;
}

// The time limit of each answer follows the bytes it inflates: the packet of a megabyte of zeros
// is awaited for seconds, not for what its few bytes on the line take.
TEST_F(Flasher, TimeLimitsFollowTheInflatedBytes) {
  ASSERT_EQ(write(bytes(1 << 20, 0)), 1) << out;
  const auto packets = sent(FLASHER_WRITE_DATA);
  ASSERT_EQ(packets.size(), 1u);
  const auto& limits = fake_port::timeout_calls();
  const uint32_t longest = *std::max_element(limits.begin(), limits.end());
  EXPECT_GE(longest, 3000u + (1u << 20) / 256 * 4);
}

TEST_F(Flasher, RegionAndChipErasesAskForWholeSectors) {
  int result = 0;
  out = output_at(1, [&] {
    rom_set_address("0x1F800");
    result = session_use_flasher("0") && session_erase_region("11000") && session_erase_chip();
  });
  ASSERT_EQ(result, 1) << out;
  const auto erases = sent(FLASHER_ERASE);
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0].word(0), 0x1F000u);
  EXPECT_EQ(erases[0].word(1), 0x12000u);
  EXPECT_EQ(erases[1].word(0), 0u);
  EXPECT_EQ(erases[1].word(1), 1u << 20);
  // The summaries name what was really erased; how long it took is the clock's.
  EXPECT_TRUE(out.starts_with("Erasing 0x11000 bytes starting at 0x0001F800\n"
                              "warning: 0x0001F000-0x0001F7FF is erased too: the erase starts at the 4 KiB sector "
                              "boundary\n"
                              "Erased 0x0001F000-0x00030FFF in "))
      << out;
  EXPECT_NE(out.find("\nErasing the whole flash, 1024 KiB\nErased 0x00000000-0x000FFFFF in "), std::string::npos) << out;
}

// A line that keeps spoiling the write: it is begun three times at most, then the command fails
// with an error; here the fourth attempt would succeed, so a write without its bound passes
// where it must fail.
TEST_F(Flasher, AWriteTheLineKeepsSpoilingGivesUpAfterThreeAttempts) {
  fake.refuse_writes = 3;
  EXPECT_EQ(write(test_byte_vector(30000, 2)), 0) << out;
  EXPECT_EQ(sent(FLASHER_WRITE_BEGIN).size(), 3u);
  EXPECT_TRUE(has_line(out, "warning: flasher: the line lost or damaged a packet; writing again from the start "
                            "(attempt 3 of 3)"))
      << out;
  EXPECT_NE(out.find("error: flasher: FLASHER_WRITE_DATA at 0x00000000 failed: status 1, error 0x01"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("verified"), std::string::npos) << out;
}

// A write that succeeds at its second attempt shows the failure as a warning: an error line
// means the run failed.
TEST_F(Flasher, ARetriedWriteThatSucceedsShowsNoError) {
  fake.refuse_writes = 1;
  ASSERT_EQ(write(test_byte_vector(30000, 2)), 1) << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "warning: flasher: FLASHER_WRITE_DATA at 0x00000000 failed: status 1, error 0x01: the "
                            "request's CRC-32 does not match its payload"))
      << out;
}

// The flasher erases in step with the data, so the answers of the packets wait for the erases:
// 4 MiB of zeros on a 4 MiB chip is a packet or two, and behind them 64 blocks of 150 ms each at
// the chip's typical timings, 9.6 s, far more than one sector's erase. WRITE_BEGIN itself is
// answered at once.
TEST_F(Flasher, TheAnswersOfALargeWriteWaitForItsErases) {
  fake.flash.assign(4u << 20, 0xFF);
  fake.flash_id = 0x164020;  // 4 MiB
  ASSERT_EQ(write(bytes(4u << 20, 0)), 1) << out;
  const auto& limits = fake_port::timeout_calls();
  ASSERT_LT(fake.begin_timeouts, limits.size());
  EXPECT_LT(limits[fake.begin_timeouts], 64u * 150) << "the limit awaiting WRITE_BEGIN's answer";
  const uint32_t after = *std::max_element(limits.begin() + static_cast<std::ptrdiff_t>(fake.begin_timeouts) + 1,
                                           limits.end());
  EXPECT_GE(after, 64u * 150) << "the longest limit awaiting a data packet's or WRITE_END's answer";
}

// A read whose data the chip spoils (one wrong byte, the digest of the flash) is caught by the
// digest alone: the command fails, and neither the file nor its .part is left.
TEST_F(Flasher, AReadThatTheDigestRefutesLeavesNoFileAndWhatATerminalGotStaysThere) {
  for (size_t i = 0; i < fake.flash.size(); ++i) fake.flash[i] = static_cast<uint8_t>(i * 7);
  const std::string path = work.file("backup.bin");
  int result = 0;
  rom_set_address("0x3000");
  fake.spoil_read_at = 5000;
  out = output_at(1, [&] { result = session_use_flasher("0") && session_read_to_file("0x2000", path.c_str()); });
  EXPECT_EQ(result, 0) << out;
  EXPECT_NE(out.find("error: flasher: the 8192 bytes read at 0x00003000 do not match the flasher's digest of them"),
            std::string::npos)
      << out;
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(file_exists(path + ".part"));

  fake.spoil_read_at = -1;
  out = output_at(1, [&] { result = session_read_to_file("0x2000", path.c_str()); });
  ASSERT_EQ(result, 1) << out;
  EXPECT_EQ(read_file(path), std::string(fake.flash.begin() + 0x3000, fake.flash.begin() + 0x5000));
  EXPECT_FALSE(file_exists(path + ".part"));

  // A terminal is written as the packets come: what went out stays out, and the error says so.
  // The attempts after the first pass over the bytes it wrote, which the flash gave again.
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  termios raw;
  tcgetattr(terminal, &raw);
  cfmakeraw(&raw);
  tcsetattr(terminal, TCSANOW, &raw);
  const std::string tty = ttyname(terminal);
  fake.spoil_read_at = 1000;
  out = output_at(1, [&] { result = session_read_to_file("0x1000", tty.c_str()); });
  EXPECT_EQ(result, 0) << out;
  EXPECT_NE(out.find("do not match the flasher's digest of them; what was written to " + tty + " cannot be taken back"),
            std::string::npos)
      << out;
  std::string arrived;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) arrived.append(buffer, static_cast<size_t>(n));
  std::string spoiled(fake.flash.begin() + 0x3000, fake.flash.begin() + 0x4000);
  spoiled[1000] = static_cast<char>(spoiled[1000] ^ 0x10);
  EXPECT_TRUE(arrived == spoiled) << arrived.size() << " bytes arrived";
  close(terminal);
  close(master);
}

// The answer to SET_BAUD damaged on the way: the flasher has moved, and the announce at the new
// rate confirms it. A refused request (the line spoiled it toward the chip) is sent again.
TEST_F(Flasher, TheRateSwitchIsRetriedLikeAnyOtherExchange) {
  fake.damage_set_baud = 1;
  ASSERT_EQ(write(test_byte_vector(10, 1), "921600"), 1) << out;
  EXPECT_EQ(sent(FLASHER_SET_BAUD).size(), 1u);
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;

  fake_port::reset();
  bootloader_reset_state();
  rom.attach();
  fake.reset(2);
  fake.refuse_set_baud = 1;
  ASSERT_EQ(write(test_byte_vector(10, 1), "921600"), 1) << out;
  EXPECT_EQ(sent(FLASHER_SET_BAUD).size(), 2u);
  EXPECT_TRUE(has_line(out, "warning: flasher: sending FLASHER_SET_BAUD again (attempt 2 of 3)")) << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;

  // Announces sent again to confirm the new rate are answered late, after the next request:
  // their answers are no answer to it and are passed over.
  fake_port::reset();
  bootloader_reset_state();
  rom.attach();
  fake.reset(2);
  fake.late_announces = 2;
  ASSERT_EQ(write(test_byte_vector(10, 1), "921600"), 1) << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

// A rate the port cannot take is refused before the flasher hears of it; one faster than the
// flasher reads its line, before the port is opened.
TEST_F(Flasher, ARateThePortCannotTakeIsRefusedBeforeTheChipIsTold) {
  fake_port::set_rate_limit(2000000);
  EXPECT_EQ(write(test_byte_vector(10, 1), "2500000"), 0);
  EXPECT_TRUE(has_line(out, "error: the port cannot be set to 2500000 bit/s; the line stays at 115200 bit/s")) << out;
  EXPECT_TRUE(sent(FLASHER_SET_BAUD).empty());

  fake_port::reset();
  bootloader_reset_state();
  rom.attach();
  EXPECT_EQ(write(test_byte_vector(10, 1), "4000000"), 0);
  EXPECT_EQ(out, "error: -cs 4000000: the flasher reads its line at most at 3000000 bit/s\n");
  EXPECT_TRUE(fake_port::written().empty());
  EXPECT_TRUE(fake_port::events().empty());
}

// A run through the flasher that wrote nothing leaves the chip in the flasher and says so.
TEST_F(Flasher, ARunThatWroteNothingSaysWhereTheChipWasLeft) {
  out = output_at(1, [&] { EXPECT_EQ(session_use_flasher("0") && session_erase_region("1000"), 1); });
  out = output_at(1, [&] { session_end_run(); });
  EXPECT_EQ(out,
            "The chip was left running the flasher at 115200 bit/s; reset it (-cr with the board's -cd, or its reset "
            "button) to start the application\n");
  EXPECT_TRUE(sent(FLASHER_REBOOT).empty());
}

}  // namespace
