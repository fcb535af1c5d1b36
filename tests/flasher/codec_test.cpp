// The flasher's inflater, MD5 and CRC-32, built for the host from the chip's sources, against
// zlib, libdeflate and published digests.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc32.h"
#include "flasher/image/flasher_image.h"
#include "flasher/image/testrom_image.h"
#include "inflate.h"
#include "md5.h"
#include "tests/support/files.h"
#include "tests/support/known_md5.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes deflate_raw(const bytes& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Machine code for the chip: the flasher's and the test ROM's own segments, which are what this
// CPU's compiler makes of ordinary C.
bytes lx106_code() {
  bytes out;
  for (size_t i = 0; i < flasher_image_segment_count; i++)
    out.insert(out.end(), flasher_image_segment_bytes[i], flasher_image_segment_bytes[i] + flasher_image_segment_size[i]);
  for (size_t i = 0; i < testrom_image_segment_count; i++)
    out.insert(out.end(), testrom_image_segment_bytes[i], testrom_image_segment_bytes[i] + testrom_image_segment_size[i]);
  return out;
}

bytes random_bytes(size_t n, uint32_t seed) {
  const std::string b = test_bytes(n, seed);
  return bytes(b.begin(), b.end());
}

struct inflated {
  inflate_result result = INFLATE_INPUT;
  bytes out;
  uint32_t total_in = 0;
  std::vector<uint32_t> ends;  // total_out after each piece
};

// Feeds the stream in pieces of `piece` bytes (0: at once), taking at most `room` bytes of
// output per call, and collects the output from the window as the flasher programs it.
inflated run_inflater(const bytes& stream, size_t piece, uint32_t room) {
  static uint8_t window[INFLATE_WINDOW_SIZE];
  static inflate_state s;
  inflate_init(&s, window);
  inflated r;
  size_t at = 0;
  uint32_t collected = 0;
  while (true) {
    const size_t n = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
    const uint8_t* p = stream.data() + at;
    uint32_t left = static_cast<uint32_t>(n);
    for (;;) {
      uint32_t used = 0;
      r.result = inflate_run(&s, p, left, &used, room);
      p += used;
      left -= used;
      for (; collected < s.total_out; collected++) r.out.push_back(window[collected & INFLATE_WINDOW_MASK]);
      if (r.result != INFLATE_OUTPUT && r.result != INFLATE_PAUSE) break;
    }
    at += n;
    r.ends.push_back(s.total_out);
    if (r.result != INFLATE_INPUT || at == stream.size()) break;
  }
  r.total_in = s.total_in;
  return r;
}

// What zlib's inflate gives after each piece: the flasher must reach the same totals.
std::vector<uint32_t> zlib_ends(const bytes& stream, size_t piece) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  bytes out(1 << 16);
  std::vector<uint32_t> ends;
  for (size_t at = 0; at < stream.size(); at += piece) {
    z.next_in = const_cast<uint8_t*>(stream.data() + at);
    z.avail_in = static_cast<uInt>(std::min(piece, stream.size() - at));
    int result;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      result = inflate(&z, Z_NO_FLUSH);
    } while (result == Z_OK && (z.avail_in != 0 || z.avail_out == 0));
    ends.push_back(static_cast<uint32_t>(z.total_out));
  }
  inflateEnd(&z);
  return ends;
}

struct data_case {
  const char* name;
  bytes data;
};

std::vector<data_case> data_cases() {
  bytes code = lx106_code();
  bytes firmware;
  while (firmware.size() < 300000) firmware.insert(firmware.end(), code.begin(), code.end());
  // Varied but compressible: machine code with every tenth byte changed.
  for (size_t i = 0; i < firmware.size(); i += 10) firmware[i] = static_cast<uint8_t>(firmware[i] ^ (i >> 10));
  bytes zeros(1 << 20, 0);
  bytes text;
  const std::string line = "the ROM answers one SYNC eight times; ";
  while (text.size() < 200000) text.insert(text.end(), line.begin(), line.end());
  return {{"lx106_code", code}, {"firmware_300k", firmware}, {"random_100k", random_bytes(100000, 7)},
          {"zeros_1m", zeros}, {"text", text}, {"one_byte", bytes{0x5A}}, {"empty", bytes{}}};
}

TEST(FlasherInflate, MatchesZlibForEveryKindOfBlock) {
  struct mode {
    const char* name;
    int level, strategy;
  };
  const mode modes[] = {{"dynamic", 9, Z_DEFAULT_STRATEGY}, {"fixed", 6, Z_FIXED}, {"stored", 0, Z_DEFAULT_STRATEGY},
                        {"huffman_only", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE}, {"fast", 1, Z_DEFAULT_STRATEGY}};
  for (const data_case& c : data_cases()) {
    for (const mode& m : modes) {
      SCOPED_TRACE(std::string(c.name) + " " + m.name);
      const bytes stream = deflate_raw(c.data, m.level, m.strategy);
      const inflated r = run_inflater(stream, 4088, 1024);
      ASSERT_EQ(r.result, INFLATE_DONE);
      EXPECT_EQ(r.total_in, stream.size());
      ASSERT_EQ(r.out.size(), c.data.size());
      EXPECT_TRUE(r.out == c.data);
      EXPECT_EQ(r.ends, zlib_ends(stream, 4088));
    }
  }
}

bytes libdeflate_raw(const bytes& data, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  bytes out(libdeflate_deflate_compress_bound(c, data.size()));
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  EXPECT_FALSE(out.empty());
  return out;
}

// What quarvel's compressor makes, in the forms zlib does not: at level 12 its block splitting,
// long matches reaching back the whole 32 KiB window, stored blocks where data does not compress,
// and its own empty-input stream; and a final block with nothing in it after a flush.
TEST(FlasherInflate, TakesEveryFormLibdeflateMakes) {
  std::vector<data_case> cases = data_cases();
  bytes far = random_bytes(40000, 9);  // then 20000 bytes that repeat those 32768 before them
  for (size_t i = 0; i < 20000; i++) far.push_back(far[far.size() - 32768]);
  cases.push_back({"matches_at_the_window_end", far});
  bytes mixed = random_bytes(30000, 10);  // incompressible, then compressible, then not
  const bytes code = lx106_code();
  mixed.insert(mixed.end(), code.begin(), code.end());
  const bytes tail = random_bytes(30000, 11);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  cases.push_back({"stored_between_compressed", mixed});
  for (const data_case& c : cases) {
    for (int level : {0, 1, 6, 12}) {
      SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level));
      const bytes stream = libdeflate_raw(c.data, level);
      const inflated r = run_inflater(stream, 4088, 1024);
      ASSERT_EQ(r.result, INFLATE_DONE);
      EXPECT_EQ(r.total_in, stream.size());
      EXPECT_TRUE(r.out == c.data);
      EXPECT_EQ(r.ends, zlib_ends(stream, 4088));
    }
  }
  // A dynamic block, an empty stored block (a flush), and a final fixed block holding only its end.
  const bytes data(code.begin(), code.begin() + 5000);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  bytes stream(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_EQ(stream[stream.size() - 2], 0x03);  // the final empty fixed block
  const inflated r = run_inflater(stream, 7, 1024);
  ASSERT_EQ(r.result, INFLATE_DONE);
  EXPECT_TRUE(r.out == data);
  EXPECT_EQ(r.ends, zlib_ends(stream, 7));
}

TEST(FlasherInflate, AnyPiecesAndRoomGiveTheSameBytesAndTheSameEndsAsZlib) {
  const bytes data = data_cases()[1].data;
  const bytes stream = deflate_raw(data, 9, Z_DEFAULT_STRATEGY);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{100}, size_t{4093}}) {
    for (uint32_t room : {1u, 255u, 1024u, INFLATE_WINDOW_SIZE}) {
      SCOPED_TRACE("piece " + std::to_string(piece) + " room " + std::to_string(room));
      const inflated r = run_inflater(stream, piece, room);
      ASSERT_EQ(r.result, INFLATE_DONE);
      EXPECT_TRUE(r.out == data);
      if (room == 1024u) {
        EXPECT_EQ(r.ends, zlib_ends(stream, piece));
      }
    }
  }
}

TEST(FlasherInflate, RoomEndingWithTheStreamStillReachesItsEnd) {
  // The flasher gives exactly the bytes still to write as room: the end of the block that
  // follows the last byte needs none.
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    const bytes data = data_cases()[1].data;
    const bytes stream = deflate_raw(data, 9, strategy);
    static uint8_t window[INFLATE_WINDOW_SIZE];
    static inflate_state s;
    inflate_init(&s, window);
    uint32_t at = 0, used = 0;
    inflate_result result;
    do {
      const uint32_t left = static_cast<uint32_t>(data.size()) - s.total_out;
      result = inflate_run(&s, stream.data() + at, static_cast<uint32_t>(stream.size()) - at, &used,
                           std::min(left, 1000u));
      at += used;
    } while ((result == INFLATE_OUTPUT || result == INFLATE_PAUSE) && s.total_out < data.size());
    EXPECT_EQ(result, INFLATE_DONE) << strategy;
  }
}

TEST(FlasherInflate, BytesAfterTheStreamAreLeftOut) {
  const bytes data = random_bytes(5000, 3);
  bytes stream = deflate_raw(data, 6, Z_DEFAULT_STRATEGY);
  const size_t size = stream.size();
  stream.insert(stream.end(), {1, 2, 3, 4, 5, 6});
  for (size_t piece : {size_t{1}, size_t{2}, stream.size()}) {
    const inflated r = run_inflater(stream, piece, 1024);
    EXPECT_EQ(r.result, INFLATE_DONE);
    EXPECT_EQ(r.total_in, size) << "piece " << piece;
  }
}

TEST(FlasherInflate, EveryTruncationStopsShortWithoutAnError) {
  const bytes data = lx106_code();
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
    const bytes stream = deflate_raw(bytes(data.begin(), data.begin() + 6000), 9, strategy);
    for (size_t n = 0; n < stream.size(); n++) {
      const bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
      const inflated r = run_inflater(cut, 0, INFLATE_WINDOW_SIZE);
      ASSERT_EQ(r.result, INFLATE_INPUT) << "cut at " << n;
      ASSERT_LT(r.out.size(), 6001u);
      ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin())) << "cut at " << n;
    }
  }
}

// Streams written bit by bit: deflate packs fields from the lowest bit, Huffman codes from their
// first bit.
struct bit_writer {
  bytes out;
  uint32_t n = 0;
  void bits(uint32_t v, uint32_t count) {
    for (uint32_t i = 0; i < count; i++, n++) {
      if (n % 8 == 0) out.push_back(0);
      out.back() = static_cast<uint8_t>(out.back() | (((v >> i) & 1u) << (n % 8)));
    }
  }
  void code(uint32_t v, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) bits((v >> i) & 1u, 1);
  }
};

TEST(FlasherInflate, MalformedStreamsAreRefused) {
  struct bad {
    const char* name;
    bytes stream;
  };
  std::vector<bad> cases;
  cases.push_back({"block type 3", {0x07}});
  cases.push_back({"stored length without its complement", {0x01, 0x05, 0x00, 0x05, 0x00}});
  {
    bit_writer w;  // fixed block, a match of 3 at distance 1 before any output
    w.bits(1, 1);
    w.bits(1, 2);
    w.code(0x01, 7);  // length symbol 257
    w.code(0x00, 5);  // distance symbol 0
    cases.push_back({"distance before the start", w.out});
  }
  {
    bit_writer w;  // fixed block, literal/length symbol 286
    w.bits(1, 1);
    w.bits(1, 2);
    w.code(0xC6, 8);  // 286 = 11000110
    w.bits(0, 16);
    cases.push_back({"length symbol 286", w.out});
  }
  {
    bit_writer w;  // fixed block, 'A' then distance symbol 30
    w.bits(1, 1);
    w.bits(1, 2);
    w.code(0x30 + 'A', 8);
    w.code(0x01, 7);
    w.code(30, 5);
    w.bits(0, 16);
    cases.push_back({"distance symbol 30", w.out});
  }
  {
    bit_writer w;  // dynamic header with 287 literal/length codes
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(30, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    w.bits(0, 32);
    cases.push_back({"287 literal/length codes", w.out});
  }
  {
    bit_writer w;  // dynamic header whose code-length code is over-subscribed (three 1-bit codes)
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);  // 4 code-length lengths: for 16, 17, 18, 0
    for (int i = 0; i < 4; i++) w.bits(1, 3);
    w.bits(0, 32);
    cases.push_back({"over-subscribed code-length code", w.out});
  }
  {
    bit_writer w;  // dynamic header: a repeat of the previous length with none before it
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);
    w.bits(1, 3);  // 16: one bit, code 0
    w.bits(0, 3);
    w.bits(0, 3);
    w.bits(1, 3);  // 0: one bit, code 1
    w.code(1, 1);  // 16 first (0 has code 0, 16 code 1)
    w.bits(0, 2);
    w.bits(0, 32);
    cases.push_back({"repeat with no length before it", w.out});
  }
  for (const bad& c : cases) {
    const inflated r = run_inflater(c.stream, 0, INFLATE_WINDOW_SIZE);
    EXPECT_EQ(r.result, INFLATE_ERROR) << c.name;
    // And zlib agrees that the stream is bad.
    z_stream z{};
    inflateInit2(&z, -15);
    bytes out(1024);
    z.next_in = const_cast<uint8_t*>(c.stream.data());
    z.avail_in = static_cast<uInt>(c.stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_NO_FLUSH), Z_DATA_ERROR) << c.name;
    inflateEnd(&z);
  }
}

std::string md5_hex(const bytes& data, size_t piece) {
  md5_state s;
  md5_init(&s);
  for (size_t at = 0; at < data.size(); at += piece)
    md5_update(&s, data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at)));
  uint8_t digest[16];
  md5_final(&s, digest);
  std::string hex;
  char two[3];
  for (uint8_t b : digest) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(FlasherMd5, PublishedDigestsInAnyPieces) {
  for (const known_md5& c : known_md5_cases()) {
    const bytes data(c.text.begin(), c.text.end());
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) EXPECT_EQ(md5_hex(data, piece), c.digest) << c.text;
  }
  // Lengths around the padding boundary, whole and in pieces, give one digest.
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 4096u}) {
    const bytes data = random_bytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(md5_hex(data, 1), md5_hex(data, n)) << n;
  }
  EXPECT_EQ(md5_hex(bytes(4096, 0xFF), 4096), "6ae59e64850377ee5470c854761551ea");
}

TEST(FlasherCrc32, SameAsZlibInAnyPieces) {
  crc32_init();
  for (const data_case& c : data_cases()) {
    uint32_t mine = 0;
    for (size_t at = 0; at < c.data.size(); at += 777)
      mine = crc32_update(mine, c.data.data() + at, static_cast<uint32_t>(std::min<size_t>(777, c.data.size() - at)));
    EXPECT_EQ(mine, static_cast<uint32_t>(crc32(0, c.data.data(), static_cast<uInt>(c.data.size())))) << c.name;
  }
}

}  // namespace
