// The image writer: byte layout, several images in one file, messages, limits and write failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "image/image.h"
#include "tests/image/image_fixture.h"
#include "tests/support/image_bytes.h"
#include "log/log.h"

namespace {

// Runs the image writer against real files and compares what it leaves on disk, what it logs and
// what it returns. A typical test opens an image, adds segments, ends it with binimage_close or
// binimage_write_padto, and reads the file back, either byte for byte or through parse_image. The
// writer keeps its open file, segments and header settings in module state, so call order matters
// and loops reset that state on each pass. The PaddedSize tests at the end need no file: they
// check binimage_padded_size against a plain loop and a table.
TEST_F(ImageTest, ImageWithoutSegmentsIsSixteenBytes) {
  const std::string path = file("empty.bin");
  const std::string out = output_at(LEVEL_DEBUG, [&] {
    // An ASSERT that fails in here leaves only the lambda; the test goes on to the comparisons
    // below.
    ASSERT_EQ(binimage_open(path.c_str(), 0x40100004), 1);
    ASSERT_EQ(binimage_close(16), 1);
  });
  EXPECT_EQ(out, "created structure for binimage \"" + path + "\" with entry address 0x40100004\n"
                 "saved binimage file, total size is 16 bytes, checksum byte is 0xEF\n");
  // The entry address is stored low byte first. The 8 header bytes round up to 16, leaving seven
  // zeros before the last byte, and with no data the checksum keeps its start value 0xEF.
  EXPECT_EQ(read_file(path), bytes_of({0xE9, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x40,  // header
                                       0, 0, 0, 0, 0, 0, 0,                             // zero fill
                                       0xEF}));                                         // checksum
}

TEST_F(ImageTest, OneSegmentImage) {
  const std::string path = file("one.bin");
  const std::string out = output_at(LEVEL_DEBUG, [&] {
    ASSERT_EQ(binimage_open(path.c_str(), 0x40100004), 1);
    ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of(bytes_of({1, 2, 3, 4}))), 1);
    ASSERT_EQ(binimage_close(16), 1);
  });
  // The segment memory is released only after the image has been written, so those lines follow
  // the "saved" line.
  EXPECT_EQ(out, "created structure for binimage \"" + path + "\" with entry address 0x40100004\n"
                 "added segment #0 to binimage for address 0x40100000 with size 0x00000004\n"
                 "saved binimage file, total size is 32 bytes, checksum byte is 0xEB\n"
                 "\treleasing memory used for segment 0 in binimage\n"
                 "\treleasing memory used for binimage segment pointers\n");
  // Header, segment header and data make 8 + 8 + 4 = 20 bytes, so the image is 32 long with eleven
  // zeros before the checksum. 1 ^ 2 ^ 3 ^ 4 is 4, which turns 0xEF into 0xEB.
  EXPECT_EQ(read_file(path), bytes_of({0xE9, 0x01, 0x00, 0x00, 0x04, 0x00, 0x10, 0x40,  // header
                                       0x00, 0x00, 0x10, 0x40, 0x04, 0x00, 0x00, 0x00,  // segment header
                                       0x01, 0x02, 0x03, 0x04,                          // data
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // zero fill
                                       0xEB}));  // 0xEF ^ 1 ^ 2 ^ 3 ^ 4
}

// The image is the smallest multiple of 16 above C = 8 + 8 + data size: C mod 16 of 15 puts the
// checksum right after the data, C mod 16 of 0 gets fifteen zero bytes first.
TEST_F(ImageTest, LengthIsNextMultipleOfSixteenAboveHeaderAndSegments) {
  // Sizes 0 to 40 give C from 16 to 56, which crosses the steps from 32 to 48 and from 48 to 64
  // bytes.
  for (uint32_t size = 0; size <= 40; ++size) {
    SCOPED_TRACE("data size " + std::to_string(size));
    binimage_reset_state();
    const std::string path = file("len.bin");
    std::string data;
    // The step of 7 is odd, so no value repeats within 40 bytes, and none of them is 0. Lost or
    // shifted data therefore can't pass for the right data or for fill.
    for (uint32_t k = 0; k < size; ++k) data.push_back(static_cast<char>(0x31 + 7 * k));
    ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
    ASSERT_EQ(binimage_add_segment(0x3FFE8000, size, data_of(data)), 1);
    ASSERT_EQ(binimage_close(16), 1);
    const std::string image = read_file(path);
    const uint32_t c = 16 + size;
    // The division rounds down before one is added, so a C that is already a multiple of 16 still
    // grows: 31 gives 32, but 32 gives 48.
    ASSERT_EQ(image.size(), (c / 16 + 1) * 16);
    const parsed_image parsed = parse_image(image, 0);
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.segments.size(), 1u);
    EXPECT_EQ(parsed.segments[0].data, data);
    // C is 31 here: the data fills offsets 16 to 30 and the checksum takes 31.
    if (size == 15) {
      EXPECT_EQ(image.substr(16, 15), data);  // the checksum follows the data directly
    }
    // C is 32 here, so the checksum needs another 16 bytes and sits at offset 47.
    if (size == 16) {
      EXPECT_EQ(image.substr(32, 15), std::string(15, '\0'));  // fifteen zero bytes first
    }
  }
}

TEST_F(ImageTest, ChecksumCoversDataOfEverySegmentOnly) {
  const std::string path = file("sum.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0xFFFFFFFF), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, 3, data_of(bytes_of({0x10, 0x20, 0x40}))), 1);
  ASSERT_EQ(binimage_add_segment(0x3FFE8000, 2, data_of(bytes_of({0x01, 0xEF}))), 1);
  ASSERT_EQ(binimage_close(16), 1);
  const std::string image = read_file(path);
  const parsed_image parsed = parse_image(image, 0);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.length, image.size());
  // The two 0xEF cancel out, leaving 0x71. Including the addresses and sizes of both segment
  // headers would change the sum by 0x10, so a checksum over more than the data would show up
  // here.
  EXPECT_EQ(parsed.checksum, 0xEF ^ 0x10 ^ 0x20 ^ 0x40 ^ 0x01 ^ 0xEF);
  EXPECT_EQ(parsed.entry, 0xFFFFFFFFu);
  ASSERT_EQ(parsed.segments.size(), 2u);
  // Segments keep the order in which they were added; the lower address stays second.
  EXPECT_EQ(parsed.segments[0].address, 0x40100000u);
  EXPECT_EQ(parsed.segments[1].address, 0x3FFE8000u);
}

TEST_F(ImageTest, SecondImageFollowsTheFillAndAlignsFromItsOwnHeader) {
  struct {
    uint32_t pad;
  } cases[] = {{4096}, {100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pad to " + std::to_string(c.pad));
    binimage_reset_state();
    const std::string path = file("two.bin");
    ASSERT_EQ(binimage_open(path.c_str(), 0x40100004), 1);
    ASSERT_EQ(binimage_add_segment(0x40100000, 6, data_of("boot!!")), 1);
    // Ends image 1 and fills the file up to the pad size, but leaves the file open with an empty
    // segment list, so the next segment becomes the first one of image 2.
    ASSERT_EQ(binimage_write_padto(16, c.pad), 1);
    ASSERT_EQ(binimage_add_segment(0x40201010, 10, data_of("app-012345")), 1);
    ASSERT_EQ(binimage_close(16), 1);
    const std::string file_bytes = read_file(path);
    // Image 1: 8 + 8 + 6 = 22 bytes, so 32; then 0xAA up to the pad size; image 2 from there,
    // 8 + 8 + 10 = 26 bytes, so 32 counted from its own header (132 is no multiple of 16).
    ASSERT_EQ(file_bytes.size(), c.pad + 32);
    const parsed_image first = parse_image(file_bytes, 0);
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(first.length, 32u);
    // The fill lies outside image 1: its length and checksum stop at byte 32, and the 0xAA bytes
    // start there.
    EXPECT_EQ(file_bytes.substr(32, c.pad - 32), std::string(c.pad - 32, '\xAA'));
    const parsed_image second = parse_image(file_bytes, c.pad);
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.length, 32u);
    ASSERT_EQ(second.segments.size(), 1u);
    EXPECT_EQ(second.segments[0].address, 0x40201010u);
    EXPECT_EQ(second.segments[0].data, "app-012345");
  }
}

// Padding always leaves a new image begun in the same file, so the closing call writes one even
// when no segment was added. It carries the same flash settings and entry address as the images
// before it.
TEST_F(ImageTest, EndOfRunAfterPaddingAppendsAnImageWithoutSegments) {
  const std::string path = file("three.bin");
  ASSERT_EQ(binimage_set_flash_mode("dio"), 1);
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  ASSERT_EQ(binimage_open(path.c_str(), 0x40100004), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("boot")), 1);
  ASSERT_EQ(binimage_write_padto(16, 4096), 1);
  ASSERT_EQ(binimage_add_segment(0x40201010, 4, data_of("appl")), 1);
  // The pad size counts from the start of the current image, not of the file, so this one ends at
  // 8192.
  ASSERT_EQ(binimage_write_padto(16, 4096), 1);  // image 2 itself is 4096 bytes long
  ASSERT_EQ(binimage_close(16), 1);              // what the end of the run does
  const std::string file_bytes = read_file(path);
  ASSERT_EQ(file_bytes.size(), 8192u + 16u);
  EXPECT_EQ(parse_image(file_bytes, 0).error, "");
  EXPECT_EQ(parse_image(file_bytes, 4096).error, "");
  EXPECT_EQ(file_bytes.substr(4096 + 32, 4096 - 32), std::string(4096 - 32, '\xAA'));
  EXPECT_EQ(file_bytes.substr(8192), bytes_of({0xE9, 0x00, 0x02, 0x40, 0x04, 0x00, 0x10, 0x40,  // header
                                               0, 0, 0, 0, 0, 0, 0, 0xEF}));
}

TEST_F(ImageTest, PaddingToTheImageLengthWritesNoFill) {
  const std::string path = file("exact.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1);
  // 32 is the smallest pad size this image accepts, and the last message shows it in hexadecimal
  // as 20.
  const std::string out = output_at(LEVEL_DEBUG, [&] { EXPECT_EQ(binimage_write_padto(16, 32), 1); });
  EXPECT_EQ(out, "saved binimage file, total size is 32 bytes, checksum byte is 0xEB\n"
                 "\treleasing memory used for segment 0 in binimage\n"
                     "\treleasing memory used for binimage segment pointers\n"
                     "\tbinimage_write_padto: total:20 addr:20\n");
  EXPECT_EQ(read_file(path).size(), 32u);  // flushed, no 0xAA
}

TEST_F(ImageTest, PaddingBelowTheImageLengthFailsAndKeepsTheFileOpen) {
  const std::string path = file("short.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1);
  // One byte less than the image length is refused, but only after the image has been written: the
  // call returns 0 with 32 bytes already in the file.
  const std::string out = output_at(1, [&] { EXPECT_EQ(binimage_write_padto(16, 31), 0); });
  EXPECT_EQ(out, "error: binimage_write_padto: address is less than size written\n");
  ASSERT_EQ(binimage_close(16), 1);  // the file was still open: a second, empty image follows
  const std::string file_bytes = read_file(path);
  // 32 bytes of the first image and 16 of the empty one, with no 0xAA between them.
  ASSERT_EQ(file_bytes.size(), 48u);
  EXPECT_EQ(parse_image(file_bytes, 32).error, "");
}

TEST_F(ImageTest, SilentRefusals) {
  const std::string path = file("a.bin");
  const std::string out = output_at(LEVEL_TRACE, [&] {
    EXPECT_EQ(binimage_close(16), 0);  // no image open
    EXPECT_EQ(binimage_finish(16, false), 0);
    EXPECT_EQ(binimage_write_padto(16, 4096), 0);
    EXPECT_EQ(binimage_open("", 0), 0);  // empty path
  });
  EXPECT_EQ(out, "");
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  const std::string other = file("b.bin");
  EXPECT_EQ(output_at(LEVEL_TRACE, [&] { EXPECT_EQ(binimage_open(other.c_str(), 0), 0); }), "");  // one is open
  // The refusal comes before the second path is touched, so no empty file is left behind.
  EXPECT_FALSE(file_exists(other));
  // The refused open did not disturb the first image, which still closes normally.
  EXPECT_EQ(binimage_close(16), 1);
}

TEST_F(ImageTest, OpenFailureIsReported) {
  const std::string path = file("missing/dir/a.bin");
  const std::string out = output_at(1, [&] { EXPECT_EQ(binimage_open(path.c_str(), 0), 0); });
  EXPECT_EQ(out, "error: can't open binimage file \"" + path + "\" for writing, aborting\n");
  // A failed open leaves no image open, so there is nothing to close.
  EXPECT_EQ(binimage_close(16), 0);
}

TEST_F(ImageTest, EntryAddressMessage) {
  // The entry address can be set with no image open, but a later open replaces it with its own
  // argument.
  EXPECT_EQ(output_at(LEVEL_INFO, [] { binimage_set_entry(0x40100004); }), "set bimage entry to 0x40100004\n");
  const std::string path = file("entry.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0x11223344), 1);
  binimage_set_entry(0x40201010);  // replaces the one given to open
  ASSERT_EQ(binimage_close(16), 1);
  EXPECT_EQ(parse_image(read_file(path), 0).entry, 0x40201010u);
}

TEST_F(ImageTest, SegmentWithoutDataIsRefused) {
  ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1);
  // The number in the message is the index the segment would have had; one segment exists already,
  // so it is #1.
  const std::string out = output_at(1, [] { EXPECT_EQ(binimage_add_segment(0x40100004, 4, byte_buffer()), 0); });
  EXPECT_EQ(out, "error: no data for binimage segment #1\n");
}

TEST_F(ImageTest, SegmentsAddedBeforeOpenAreDiscarded) {
  const std::string added = output_at(LEVEL_DEBUG, [] { EXPECT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1); });
  EXPECT_EQ(added, "added segment #0 to binimage for address 0x40100000 with size 0x00000004\n");
  const std::string path = file("discard.bin");
  // Opening empties the segment list, so segments have to be added after it to reach the file.
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  const std::string out = output_at(LEVEL_DEBUG, [] { EXPECT_EQ(binimage_close(16), 1); });
  EXPECT_EQ(out, "saved binimage file, total size is 16 bytes, checksum byte is 0xEF\n");  // nothing released
  EXPECT_EQ(read_file(path).size(), 16u);
}

TEST_F(ImageTest, AtMost255Segments) {
  const std::string path = file("many.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  // The segment count takes a single byte in the image header, which sets the limit. Each segment
  // gets its own address and its index as data, so a swapped or lost one can be told apart.
  for (int i = 0; i < 255; ++i) {
    ASSERT_EQ(binimage_add_segment(0x40100000u + 4u * static_cast<uint32_t>(i), 1,
                                   data_of(std::string(1, static_cast<char>(i)))),
              1);
  }
  // Indexes start at 0, so #255 is the 256th segment. The refusal leaves the 255 stored ones
  // intact, as the close below shows.
  const std::string out = output_at(1, [] { EXPECT_EQ(binimage_add_segment(0x3FFE8000, 1, data_of("x")), 0); });
  EXPECT_EQ(out, "error: can't add segment #255 to binimage: an image holds at most 255 segments\n");
  ASSERT_EQ(binimage_close(16), 1);
  const std::string image = read_file(path);
  const parsed_image parsed = parse_image(image, 0);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.length, image.size());  // 8 + 255 * 9 = 2303 bytes, so 2304
  EXPECT_EQ(image.size(), 2304u);
  ASSERT_EQ(parsed.segments.size(), 255u);
  EXPECT_EQ(parsed.segments[254].address, 0x40100000u + 4u * 254u);
  EXPECT_EQ(parsed.segments[254].data, std::string(1, '\xFE'));
}

// /dev/full accepts the buffered writes and refuses the bytes when they go out.
TEST_F(ImageTest, FullDiskAtCloseFailsTheImage) {
  const std::string out = output_at(LEVEL_INFO, [] {
    ASSERT_EQ(binimage_open("/dev/full", 0), 1);
    ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1);
    EXPECT_EQ(binimage_close(16), 0);
  });
  // The "saved" line is logged while the bytes still wait in the stream buffer. The error appears
  // only when they are pushed out, so that line alone does not prove success.
  EXPECT_EQ(out, "created structure for binimage \"/dev/full\" with entry address 0x00000000\n"
                 "added segment #0 to binimage for address 0x40100000 with size 0x00000004\n"
                 "saved binimage file, total size is 32 bytes, checksum byte is 0xEB\n"
                 "error: can't write binimage file \"/dev/full\": No space left on device\n");
  // A close that fails still gives up the file; calling it again returns 0 without a message.
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(binimage_close(16), 0); }), "");  // no image open any more
}

TEST_F(ImageTest, FullDiskAtPaddingFailsAndClosesTheImage) {
  ASSERT_EQ(binimage_open("/dev/full", 0), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, 4, data_of("abcd")), 1);
  // Padding pushes its bytes out before it returns, so the error is found here and not at a later
  // close.
  const std::string out = output_at(1, [] { EXPECT_EQ(binimage_write_padto(16, 64), 0); });
  EXPECT_EQ(out, "error: can't write binimage file \"/dev/full\": No space left on device\n");
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(binimage_close(16), 0); }), "");
}

TEST_F(ImageTest, FullDiskDuringLongFillFails) {
  ASSERT_EQ(binimage_open("/dev/full", 0), 1);
  // The fill is about a megabyte, far more than a stream buffer holds, so the failure comes up
  // while filling. Unlike the failures above, this one leaves the image open.
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(binimage_write_padto(16, 1 << 20), 0); }), "");  // silent, as the fill is
  // Whatever the end of the run then writes fails too, at one write or another.
  const std::string out = output_at(1, [] { EXPECT_EQ(binimage_close(16), 0); });
  // Only the start of the message is compared, since the rest depends on which write fails first.
  // Calling rfind with position 0 tests for a prefix.
  EXPECT_EQ(out.rfind("error: can't write ", 0), 0u) << out;
}

TEST_F(ImageTest, WriteFailureKeepsSegmentsUntilTheNextOpen) {
  const std::string big(1 << 16, 'z');  // more than a stream buffer: the write itself fails
  ASSERT_EQ(binimage_open("/dev/full", 0), 1);
  ASSERT_EQ(binimage_add_segment(0x40100000, static_cast<uint32_t>(big.size()), data_of(big)), 1);
  const std::string out = output_at(1, [] { EXPECT_EQ(binimage_close(16), 0); });
  EXPECT_EQ(out, "error: can't write data block for segment  #0 to binimage file, aborting\n");
  // Index #1 shows that the segment of the failed image is still in the list.
  const std::string added = output_at(LEVEL_INFO, [] { EXPECT_EQ(binimage_add_segment(0x40100000, 1, data_of("y")), 1); });
  EXPECT_EQ(added, "added segment #1 to binimage for address 0x40100000 with size 0x00000001\n");
  const std::string path = file("after.bin");
  // This open succeeds only because the failed close gave up the old file.
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);  // discards both
  ASSERT_EQ(binimage_close(16), 1);
  EXPECT_EQ(read_file(path).size(), 16u);
}

// The padded size against the rule as first put: add one until no bit of multiple - 1 is set.
uint64_t padded_by_loop(uint32_t size, int32_t multiple, uint64_t limit) {
  // The conversion comes before the subtraction, so 0 and INT32_MIN wrap in unsigned arithmetic
  // instead of overflowing a signed value.
  const uint32_t mask = static_cast<uint32_t>(multiple) - 1u;
  uint32_t padded = size;
  // Size 5 with multiple 4 has mask 3 and goes 5, 6, 7, 8 in three steps. Past the largest 32-bit
  // value padded wraps to 0, which fits every mask, so the loop would end even without the limit.
  for (uint64_t steps = 0; (padded & mask) != 0; ++steps) {
    // No 32-bit result can equal UINT64_MAX, so the caller can tell a stopped loop from an answer.
    if (steps == limit) return UINT64_MAX;  // would run on; judged below
    ++padded;
  }
  return padded;
}

TEST(PaddedSize, MatchesTheAddOneLoop) {
  constexpr uint64_t LIMIT = 4096;
  // For a positive m the mask stays below 128, so a fitting value is at most 127 steps away. Only
  // 0 and negative multiples can reach the limit.
  for (int32_t m = -70; m <= 70; ++m) {
    for (uint32_t size = 0; size <= 300; ++size) {
      const uint32_t mask = static_cast<uint32_t>(m) - 1u;
      const uint32_t got = binimage_padded_size(size, m);
      const uint64_t want = padded_by_loop(size, m, LIMIT);
      if (want != UINT64_MAX) {
        ASSERT_EQ(got, want) << "size " << size << " multiple " << m;
      } else {
        // The loop would go on past the limit: the answer is a fitting value beyond it, or 0.
        ASSERT_EQ(got & mask, 0u) << "size " << size << " multiple " << m;
        // The loop has already tried every value up to size + LIMIT, so a smaller nonzero answer
        // would be wrong. The sum is at most 4396 and can't wrap.
        ASSERT_TRUE(got == 0 || got >= size + LIMIT) << "size " << size << " multiple " << m;
      }
    }
  }
}

TEST(PaddedSize, Table) {
  // The multiple need not be a power of two. The result is the smallest value not below size that
  // shares no bit with multiple - 1, or 0 if none exists in 32 bits. Since size 0 also gives 0, a
  // caller has to look at size to tell the two apart.
  struct {
    uint32_t size;
    int32_t multiple;
    uint32_t padded;
  } cases[] = {
      {6, 4, 8},                        // the next multiple of a power of two
      {8, 4, 8},                        // already one
      {0, 4, 0},                        // nothing to pad
      {100, 4096, 4096},                // -br 4096
      {0x1001, 4096, 0x2000},           //
      {5, 3, 5},                        // 3 - 1 = 2: bit 1 must be clear
      {6, 3, 8},                        //
      {7, 1, 7},                        // 1 keeps every size
      {0xFFFFFFFF, 1, 0xFFFFFFFF},      //
      {0, 0, 0},                        // 0 - 1 = all bits: only 0 fits
      {5, 0, 0},                        //
      {0xFFFFFFFC, 4, 0xFFFFFFFC},      // the last multiple of 4
      {0xFFFFFFFD, 4, 0},               // none left below 2^32
      {0xFFFFF001, 4096, 0},            //
      {5, INT32_MIN, 0x80000000},       // mask 0x7FFFFFFF: 0 and 0x80000000 fit
      {0x80000001, INT32_MIN, 0},       //
      {0x40000000, 0x40000001, 0x80000000},  // mask is bit 30 alone
      {0x7FFFFFFF, 0x40000001, 0x80000000},  //
      {0xC0000000, 0x40000001, 0},      //
      {1, -1, 1},                       // mask 0xFFFFFFFE: 0 and 1 fit
      {2, -1, 0},                       //
      {3, -5, 4},                       // mask 0xFFFFFFFA: 0, 1, 4 and 5 fit
      {6, -5, 0},                       //
      {3, -3, 3},                       // mask 0xFFFFFFFC: 0 to 3 fit
      {4, -3, 0},                       //
      {0x12, 0x19, 0x20},               // mask 0x18: 0x12 clashes at bit 4, 0x20 is next
      {0x27, 0x19, 0x27},               //
      {0x3A, 0x19, 0x40},               //
  };
  // A failing row does not stop the loop, and the message names the size and multiple that caused
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(binimage_padded_size(c.size, c.multiple), c.padded) << "size " << c.size << " multiple " << c.multiple;
  }
}

}  // namespace
