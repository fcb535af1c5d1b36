// The flash mode, size and frequency codes of the image header.

#include <gtest/gtest.h>

#include <string>

#include "image/header_bytes.h"
#include "image/image.h"
#include "tests/image/image_fixture.h"
#include "tests/support/image_bytes.h"
#include "log/log.h"

namespace {

// Header bytes 2 and 3 of an image for the chip that -bt chose last.
uint8_t mode_byte() { return binimage_flash_bytes(binimage_chip()).mode; }
uint8_t size_freq_byte() { return binimage_flash_bytes(binimage_chip()).size_freq; }

struct setting_case {
  const char* text;
  int byte;           // the header byte afterwards; -1: refused
  const char* name;   // the name in the message when accepted
};

// Each case from the initial header (qio, 512K, 40).
void check_setting(bool (*set)(const char*), uint8_t (*byte)(), const char* what, const char* initial,
                   const setting_case& c) {
  SCOPED_TRACE(std::string(what) + " \"" + c.text + "\"");
  binimage_reset_state();
  int result = -1;
  const std::string out = output_at(LEVEL_INFO, [&] { result = set(c.text); });
  if (c.byte < 0) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, std::string("error: invalid flash ") + what + " value: " + c.text + "\n");
    EXPECT_EQ(mode_byte(), 0);
    EXPECT_EQ(size_freq_byte(), 0);
  } else {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, std::string("setting flash ") + what + " from " + initial + " to " + c.name + "\n");
    EXPECT_EQ(byte(), c.byte);
  }
}

// Case is ignored but the whole string must match: a trailing space, a missing letter or an extra
// one is refused. The message gives the lower-case name, not the text passed in.
TEST_F(ImageTest, FlashMode) {
  const setting_case cases[] = {
      {"qio", 0, "qio"},   {"QIO", 0, "qio"},  {"qout", 1, "qout"}, {"Dio", 2, "dio"}, {"dio", 2, "dio"},
      {"DOUT", 3, "dout"}, {"", -1, ""},       {"qi", -1, ""},      {"dio ", -1, ""},  {"qioo", -1, ""},
      {"2", -1, ""},
  };
  for (const auto& c : cases) check_setting(binimage_set_flash_mode, mode_byte, "mode", "qio", c);
}

TEST_F(ImageTest, FlashSize) {
  const setting_case cases[] = {
      {"512K", 0x00, "512K"}, {"512k", 0x00, "512K"}, {"256k", 0x10, "256K"}, {"1M", 0x20, "1M"},
      {"2m", 0x30, "2M"},     {"4m", 0x40, "4M"},     {"4M", 0x40, "4M"},     {"8M", 0x80, "8M"},
      {"16m", 0x90, "16M"},   {"32M", -1, ""},        {"", -1, ""},  // the empty slots match nothing
      {"4", -1, ""},          {"4MB", -1, ""},        {"1024K", -1, ""},
  };
  for (const auto& c : cases) check_setting(binimage_set_flash_size, size_freq_byte, "size", "512K", c);
}

// Reading stops at the first character that is no digit, so "26.7" counts as 26, while "0x28"
// yields 0 and is refused even though 0x28 is 40.
TEST_F(ImageTest, FlashFrequencyReadsTheLeadingNumber) {
  const setting_case cases[] = {
      {"40", 0x0, "40"},  {"26", 0x1, "26"},    {"20", 0x2, "20"},   {"80", 0xF, "80"},
      {"40M", 0x0, "40"}, {"80MHz", 0xF, "80"}, {"26.7", 0x1, "26"}, {" 80", 0xF, "80"},
      {"+20", 0x2, "20"}, {"0x28", -1, ""},     {"0", -1, ""},       {"27", -1, ""},
      {"160", -1, ""},    {"", -1, ""},         {"M40", -1, ""},     {"-40", -1, ""},
      {"4294967336", 0x0, "40"},  // 2^32 + 40: numbers keep their low 32 bits on every build
  };
  for (const auto& c : cases) check_setting(binimage_set_flash_freq, size_freq_byte, "frequency", "40", c);
}

TEST_F(ImageTest, SizeAndFrequencyShareByteThreeInEitherOrder) {
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  ASSERT_EQ(binimage_set_flash_freq("80"), 1);
  EXPECT_EQ(size_freq_byte(), 0x4F);
  // Clears both halves, so the second order starts from 0 and can't pass on what the first one
  // left.
  binimage_reset_state();
  ASSERT_EQ(binimage_set_flash_freq("80"), 1);
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  EXPECT_EQ(size_freq_byte(), 0x4F);
  EXPECT_EQ(mode_byte(), 0);
}

TEST_F(ImageTest, MessagesNameTheValueInPlace) {
  const std::string out = output_at(LEVEL_INFO, [] {
    binimage_set_flash_mode("dout");
    binimage_set_flash_mode("DOUT");  // the same value again still logs
    binimage_set_flash_mode("nope");  // refused: dout stays
    binimage_set_flash_mode("qout");
    binimage_set_flash_size("16M");
    binimage_set_flash_freq("26");
    binimage_set_flash_size("2M");  // the frequency stays
    binimage_set_flash_freq("20");  // the size stays
  });
  EXPECT_EQ(out,
            "setting flash mode from qio to dout\n"
            "setting flash mode from dout to dout\n"
            "error: invalid flash mode value: nope\n"
            "setting flash mode from dout to qout\n"
            "setting flash size from 512K to 16M\n"
            "setting flash frequency from 40 to 26\n"
            "setting flash size from 16M to 2M\n"
            "setting flash frequency from 26 to 20\n");
  EXPECT_EQ(mode_byte(), 1);
  // The byte goes 0x90, 0x91, 0x31, 0x32 over the last four calls: each one replaces its own four
  // bits and keeps the others.
  EXPECT_EQ(size_freq_byte(), 0x32);
}

// Values set before the image is opened go into it, and carry over into the next image of the
// same file unless changed in between.
TEST_F(ImageTest, FlashSettingsReachEveryLaterImage) {
  const std::string path = file("flash.bin");
  ASSERT_EQ(binimage_set_flash_mode("dio"), 1);
  ASSERT_EQ(binimage_set_flash_freq("80"), 1);
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  // The header is written only when the image is finished, so a size set after opening still
  // reaches image 1.
  ASSERT_EQ(binimage_set_flash_size("1M"), 1);  // while open
  ASSERT_EQ(binimage_write_padto(16, 64), 1);
  ASSERT_EQ(binimage_close(16), 1);  // unchanged into image 2
  const std::string path2 = file("flash2.bin");
  ASSERT_EQ(binimage_open(path2.c_str(), 0), 1);
  ASSERT_EQ(binimage_set_flash_mode("qout"), 1);
  ASSERT_EQ(binimage_close(16), 1);

  const std::string first = read_file(path);
  // Image 1 takes 16 bytes and is padded to 64, then the empty image 2 adds 16.
  ASSERT_EQ(first.size(), 80u);
  for (size_t offset : {size_t{0}, size_t{64}}) {
    const parsed_image image = parse_image(first, offset);
    EXPECT_EQ(image.error, "");
    EXPECT_EQ(image.flash_mode, 2);
    // 1M gives 0x20 and 80 gives 0x0F, together 0x2F.
    EXPECT_EQ(image.flash_size_freq, 0x2F);
  }
  const parsed_image next = parse_image(read_file(path2), 0);  // a later file of the same run
  EXPECT_EQ(next.flash_mode, 1);
  EXPECT_EQ(next.flash_size_freq, 0x2F);
}

}  // namespace
