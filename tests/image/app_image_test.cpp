// The ESP32 family's app images (-bt): the ESP32-C3 fixture built by the RISC-V toolchain taken
// apart field by field, every chip's layout from objects the test writes, the flash settings
// each chip takes, and the refusals, which leave no file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/chips.h"
#include "elf/elf.h"
#include "image/header_bytes.h"
#include "image/image.h"
#include "log/log.h"
#include "tests/image/image_fixture.h"
#include "tests/support/elf_writer.h"
#include "tests/support/image_bytes.h"
#include "tests/support/program_table.h"

namespace {

constexpr uint32_t PAGE = 0x10000;

std::string padded(std::string data, size_t size) {
  data.resize(size, '\0');
  return data;
}

// Opens the object, builds an image of the sections in order and returns the file's bytes.
std::string build_image(const std::string& elf_path, const std::vector<std::string>& sections, const std::string& path) {
  EXPECT_EQ(elf_open_object(elf_path.c_str()), 1);
  EXPECT_EQ(binimage_open(path.c_str(), elf_entry_address()), 1);
  for (const std::string& section : sections) EXPECT_EQ(binimage_add_elf_section(section.c_str()), 1) << section;
  EXPECT_EQ(binimage_close(16), 1);
  elf_close_object();
  return read_file(path);
}

std::string c3_dump(const std::string& section) { return read_file(fixture_path("esp32c3/app" + section + ".bin")); }

// The fixture's sections (tests/fixtures/esp32c3): flash-mapped data and code, the vector table
// and the entry in instruction RAM (one segment: they follow one another), data RAM, RTC memory.
TEST_F(ImageTest, Esp32c3FixtureFieldByField) {
  ASSERT_EQ(binimage_set_chip("esp32c3"), 1);
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  const std::string file = build_image(fixture_path("esp32c3/app.elf"),
                                       {".flash.rodata", ".flash.text", ".iram0.vectors", ".iram0.text", ".dram0.data",
                                        ".rtc.data"},
                                       this->file("app.bin"));
  const parsed_app_image image = parse_app_image(file, 0);
  ASSERT_EQ(image.error, "");
  EXPECT_EQ(image.header[1], 6);
  EXPECT_EQ(image.flash_mode, 2);          // dio unless -bm says otherwise
  EXPECT_EQ(image.flash_size_freq, 0x20);  // 4M (code 2), 40 MHz (code 0)
  EXPECT_EQ(image.entry, 0x40380080u);     // call_start, after the 128-byte vector table
  EXPECT_EQ(image.wp_pin, 0xEE);
  EXPECT_EQ(image.pin_drive[0] | image.pin_drive[1] | image.pin_drive[2], 0);
  EXPECT_EQ(image.chip_id, 0x0005);
  EXPECT_EQ(image.min_rev_legacy, 0);
  EXPECT_EQ(image.min_rev, 0);
  EXPECT_EQ(image.max_rev, 0xFFFF);
  EXPECT_TRUE(image.hash_appended);
  ASSERT_EQ(image.segments.size(), 6u);

  const auto& s = image.segments;
  EXPECT_EQ(s[0].address, 0x3C000020u);
  EXPECT_EQ(s[0].data, c3_dump(".flash.rodata"));
  EXPECT_EQ(s[0].data_offset, 0x20u);
  // Padding up to the offset where the code's page starts: file offset = address mod 64 KiB.
  EXPECT_EQ(s[1].address, 0u);
  EXPECT_EQ(s[1].data, std::string(s[1].data.size(), '\0'));
  EXPECT_EQ(s[2].address, 0x42000020u);
  EXPECT_EQ(s[2].data, c3_dump(".flash.text"));
  EXPECT_EQ(s[2].data_offset, 0x10020u);
  EXPECT_EQ(s[3].address, 0x40380000u);
  EXPECT_EQ(s[3].data, c3_dump(".iram0.vectors") + padded(c3_dump(".iram0.text"), 0x44));
  EXPECT_EQ(s[4].address, 0x3FC90000u);
  EXPECT_EQ(s[4].data, c3_dump(".dram0.data"));
  EXPECT_EQ(s[5].address, 0x50000000u);
  EXPECT_EQ(s[5].data, c3_dump(".rtc.data"));
  EXPECT_EQ(image.length % 16, 0u);
  EXPECT_EQ(file.size(), image.length + 32);
}

// Each chip with an object the test writes (the Xtensa chips have no packaged toolchain):
// flash-mapped data and code, and two RAM sections whose order in memory is the reverse of
// theirs in the image. The code lies in the next 64 KiB page but one, so that padding must
// fill the gap after the data.
TEST_F(ImageTest, EveryChipsLayout) {
  const struct {
    const char* chip;
    uint16_t machine;
    uint16_t id;
    uint32_t drom, irom, ram_high, ram_low;
  } chips[] = {
      {"esp32", ELF_MACHINE_XTENSA, 0x0000, 0x3F400020, 0x400D0020, 0x40080000, 0x3FFB0000},
      {"esp32s2", ELF_MACHINE_XTENSA, 0x0002, 0x3F000020, 0x40080020, 0x40020000, 0x3FFB0000},
      {"esp32s3", ELF_MACHINE_XTENSA, 0x0009, 0x3C000020, 0x42000020, 0x40378000, 0x3FC90000},
      {"esp32c3", ELF_MACHINE_RISCV, 0x0005, 0x3C000020, 0x42000020, 0x40380000, 0x3FC90000},
      {"esp32c2", ELF_MACHINE_RISCV, 0x000C, 0x3C000020, 0x42000020, 0x40380000, 0x3FCA0000},
      // One window for data and code: the code after the data's page.
      {"esp32c6", ELF_MACHINE_RISCV, 0x000D, 0x42000020, 0x42010020, 0x40810000, 0x40800000},
      {"esp32h2", ELF_MACHINE_RISCV, 0x0010, 0x42000020, 0x42010020, 0x40810000, 0x40800000},
  };
  const std::string rodata = test_bytes(0x100, 1), text = test_bytes(0x40, 2), iram = test_bytes(0x20, 3),
                    dram = test_bytes(0x10, 4);
  for (const auto& c : chips) {
    SCOPED_TRACE(c.chip);
    binimage_reset_state();
    const std::string object = file(std::string(c.chip) + ".elf");
    write_file(object, build_elf(c.ram_high + 4, {{".flash.rodata", c.drom, rodata},
                                                  {".flash.text", c.irom, text},
                                                  {".iram0.text", c.ram_high, iram},
                                                  {".dram0.data", c.ram_low, dram}},
                                 c.machine));
    ASSERT_EQ(binimage_set_chip(c.chip), 1);
    ASSERT_EQ(binimage_set_flash_size("4M"), 1);
    const parsed_app_image image = parse_app_image(
        build_image(object, {".flash.rodata", ".flash.text", ".iram0.text", ".dram0.data"}, file("image.bin")), 0);
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.chip_id, c.id);
    EXPECT_EQ(image.entry, c.ram_high + 4);
    ASSERT_EQ(image.segments.size(), 5u);
    const std::vector<uint32_t> addresses = {c.drom, 0, c.irom, c.ram_high, c.ram_low};
    const std::vector<std::string> data = {rodata, std::string(image.segments[1].data.size(), '\0'), text, iram, dram};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(image.segments[i].address, addresses[i]) << i;
      EXPECT_EQ(image.segments[i].data, data[i]) << i;
    }
    EXPECT_EQ(image.segments[0].data_offset % PAGE, c.drom % PAGE);
    EXPECT_EQ(image.segments[2].data_offset % PAGE, c.irom % PAGE);
    EXPECT_EQ(image.segments[2].data_offset, PAGE + 0x20) << "the first offset that fits";
  }
}

// A second image after -bp lies at a file offset of its own: its mapped segments are placed
// for their offset in the file, which is the flash offset when the file is written at 0.
TEST_F(ImageTest, AppImageAfterPaddingIsPlacedForItsFileOffset) {
  const std::string object = file("app.elf");
  write_file(object, build_elf(0x40380000, {{".iram0.text", 0x40380000, test_bytes(0x40, 5)},
                                            {".flash.text", 0x42000020, test_bytes(0x20, 6)}},
                               ELF_MACHINE_RISCV));
  ASSERT_EQ(binimage_set_chip("esp32c3"), 1);
  ASSERT_EQ(elf_open_object(object.c_str()), 1);
  ASSERT_EQ(binimage_open(file("flash.bin").c_str(), elf_entry_address()), 1);
  ASSERT_EQ(binimage_add_elf_section(".iram0.text"), 1);
  ASSERT_EQ(binimage_write_padto(16, 0x8000), 1);
  ASSERT_EQ(binimage_add_elf_section(".flash.text"), 1);
  ASSERT_EQ(binimage_close(16), 1);
  const std::string flash = read_file(file("flash.bin"));
  EXPECT_EQ(parse_app_image(flash, 0).error, "");
  // Header, segment header and 0x40 bytes end at 0x68; the checksum at 0x6F, the digest at 0x8F.
  EXPECT_EQ(flash.find_first_not_of('\xAA', 0x90), 0x8000u);
  const parsed_app_image second = parse_app_image(flash, 0x8000);
  ASSERT_EQ(second.error, "");
  ASSERT_EQ(second.segments.size(), 2u);
  EXPECT_EQ(second.segments[1].data_offset, 0x10020u);
}

// The codes of -bm, -bz and -bf for the chip -bt chose: cases in order, each from where the one
// before left off.
TEST_F(ImageTest, FlashSettingsTakeEachChipsCodes) {
  const struct {
    bool (*set)(const char*);
    const char* text;
    int result;
    int mode, size_freq;  // header bytes 2 and 3 afterwards
    const char* out;
  } steps[] = {
      {binimage_set_chip, "esp32", 1, 2, 0x00, "setting image format from ESP8266 to ESP32\n"},
      {binimage_set_flash_size, "512K", 0, 2, 0x00, "error: invalid flash size value: 512K\n"},
      {binimage_set_flash_size, "128m", 1, 2, 0x70, "setting flash size from 1M to 128M\n"},
      {binimage_set_flash_freq, "80", 1, 2, 0x7F, "setting flash frequency from 40 to 80\n"},
      {binimage_set_flash_mode, "qio", 1, 0, 0x7F, "setting flash mode from dio to qio\n"},
      // The ESP32-C2 divides 60 MHz: 80 has no code there.
      {binimage_set_chip, "esp32c2", 0, 0, 0x7F,
       "error: flash frequency 80 MHz has no code in the ESP32-C2 image header (30, 20, 15 or 60)\n"},
      {binimage_set_flash_freq, "26", 1, 0, 0x71, "setting flash frequency from 80 to 26.7\n"},
      {binimage_set_chip, "esp32c2", 0, 0, 0x71,
       "error: flash frequency 26.7 MHz has no code in the ESP32-C2 image header (30, 20, 15 or 60)\n"},
      {binimage_set_flash_freq, "20", 1, 0, 0x72, "setting flash frequency from 26.7 to 20\n"},
      {binimage_set_chip, "esp32c2", 1, 0, 0x71, "setting image format from ESP32 to ESP32-C2\n"},
      {binimage_set_flash_freq, "60", 1, 0, 0x7F, "setting flash frequency from 20 to 60\n"},
      {binimage_set_flash_freq, "15", 1, 0, 0x72, "setting flash frequency from 60 to 15\n"},
      {binimage_set_flash_freq, "40", 0, 0, 0x72, "error: invalid flash frequency value: 40\n"},
      {binimage_set_chip, "esp8266", 0, 0, 0x72,
       "error: flash size 128M has no code in the ESP8266 image header\n"},
      {binimage_set_flash_size, "4M", 1, 0, 0x22, "setting flash size from 128M to 4M\n"},
      {binimage_set_chip, "esp32h2", 0, 0, 0x22,
       "error: flash frequency 15 MHz has no code in the ESP32-H2 image header (32, 21.3, 16 or 64)\n"},
      {binimage_set_flash_freq, "20", 1, 0, 0x21, "setting flash frequency from 15 to 20\n"},
      {binimage_set_chip, "esp8266", 1, 0, 0x42, "setting image format from ESP32-C2 to ESP8266\n"},
      {binimage_set_chip, "esp32h2", 0, 0, 0x42,
       "error: flash frequency 20 MHz has no code in the ESP32-H2 image header (32, 21.3, 16 or 64)\n"},
      {binimage_set_flash_freq, "21", 0, 0, 0x42, "error: invalid flash frequency value: 21\n"},  // not on the ESP8266
      {binimage_set_flash_freq, "40", 1, 0, 0x40, "setting flash frequency from 20 to 40\n"},
      {binimage_set_chip, "esp32h2", 0, 0, 0x40,
       "error: flash frequency 40 MHz has no code in the ESP32-H2 image header (32, 21.3, 16 or 64)\n"},
      {binimage_set_chip, "ESP32", 0, 0, 0x40,
       "error: invalid chip value: ESP32 (one of esp8266|esp32|esp32s2|esp32s3|esp32c3|esp32c2|esp32c6|esp32h2)\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    int result = -1;
    EXPECT_EQ(output_at(LEVEL_INFO, [&] { result = step.set(step.text); }), step.out);
    EXPECT_EQ(result, step.result);
    const flash_header_bytes bytes = binimage_flash_bytes(binimage_chip());
    EXPECT_EQ(bytes.mode, step.mode);
    EXPECT_EQ(bytes.size_freq, step.size_freq);
  }
  // Unset, each chip's defaults: dio, 1M, code 0.
  binimage_reset_state();
  for (const char* chip : {"esp32c3", "esp32h2", "esp32c6"}) {
    ASSERT_EQ(binimage_set_chip(chip), 1);
    EXPECT_EQ(binimage_flash_bytes(binimage_chip()).mode, 2);
    EXPECT_EQ(binimage_flash_bytes(binimage_chip()).size_freq, 0);
  }
}

// The refusals, each through the program as a build runs it: the message names the section
// and the reason, the status is 2, and no image file is left.
struct refusal {
  const char* name;
  std::vector<made_section> sections;
  std::vector<std::string> args;  // after -eo app.elf, before -bo app.bin and the -bs of every section
  std::string out;
  uint16_t machine = ELF_MACHINE_RISCV;
};

std::string data_of_size(size_t size) { return test_bytes(size, 7); }

// count sections of 8 bytes named prefix0, prefix1, ..., the first at address, each step after
// the one before.
std::vector<made_section> sections_from(const std::string& prefix, uint32_t address, uint32_t step, unsigned count) {
  std::vector<made_section> sections;
  for (unsigned i = 0; i < count; ++i) sections.push_back({prefix + std::to_string(i), address + step * i, data_of_size(8)});
  return sections;
}

// The first segment of an app: its descriptor, with the magic word and, at byte 180, the MMU
// page's power of two.
std::string app_descriptor(uint8_t page_log2) {
  std::string d = bytes_of({0x32, 0x54, 0xCD, 0xAB}) + std::string(252, '\0');
  d[180] = static_cast<char>(page_log2);
  return d;
}

const refusal refusals[] = {
    {"mask_rom", {{".rom", 0x40000000, data_of_size(16)}}, {"-bt", "esp32c3"},
     "error: section .rom at 0x40000000-0x4000000F: the ESP32-C3 loads no segment there (it lies outside its RAM "
     "and its flash-mapped windows, or runs past the end of one)\n"},
    {"past_the_end_of_instruction_ram", {{".iram", 0x403DFFF0, data_of_size(0x20)}}, {"-bt", "esp32c3"},
     "error: section .iram at 0x403DFFF0-0x403E000F: the ESP32-C3 loads no segment there (it lies outside its RAM "
     "and its flash-mapped windows, or runs past the end of one)\n"},
    // The ESP32-S3's instruction window on an ESP32-C3.
    {"other_chips_window", {{".flash.text", 0x42800020, data_of_size(16)}}, {"-bt", "esp32c3"},
     "error: section .flash.text at 0x42800020-0x4280002F: the ESP32-C3 loads no segment there (it lies outside its "
     "RAM and its flash-mapped windows, or runs past the end of one)\n"},
    {"below_what_is_loaded", {{".low", 0x00001000, data_of_size(16)}}, {"-bt", "esp32"},
     "error: section .low at 0x00001000 size 0x00000010: the ESP32 bootloader loads nothing below 0x10000000 (such "
     "segments are padding)\n", ELF_MACHINE_XTENSA},
    {"size_not_a_multiple_of_4", {{".data", 0x3FFB0000, data_of_size(6)}}, {"-bt", "esp32s2", "-br", "1"},
     "error: section .data at 0x3FFB0000 size 0x00000006: the segments of ESP32-S2 images must start and end on a multiple of "
     "4 (-br 4 pads the size)\n", ELF_MACHINE_XTENSA},
    {"address_not_a_multiple_of_4", {{".data", 0x3FC88002, data_of_size(8)}}, {"-bt", "esp32s3"},
     "error: section .data at 0x3FC88002 size 0x00000008: the segments of ESP32-S3 images must start and end on a multiple of "
     "4 (-br 4 pads the size)\n", ELF_MACHINE_XTENSA},
    {"overlap", {{".a", 0x3FC80000, data_of_size(0x20)}, {".b", 0x3FC80010, data_of_size(0x20)}}, {"-bt", "esp32c3"},
     "error: section .b at 0x3FC80010 size 0x00000020 overlaps section .a at 0x3FC80000 size 0x00000020\n"},
    {"the_same_section_twice", {{".a", 0x3FC80000, data_of_size(0x20)}, {".a", 0x3FC80000, data_of_size(0x20)}},
     {"-bt", "esp32c3"},
     "error: section .a at 0x3FC80000 size 0x00000020 overlaps section .a at 0x3FC80000 size 0x00000020\n"},
    {"seventeen_segments", sections_from(".d", 0x3FC80000, 0x100, 17), {"-bt", "esp32c3"},
     "error: section .d16 at 0x3FC81000: the ESP32-C3 image would need more than 16 segments (0 of them padding "
     "before flash-mapped segments), more than the bootloader takes\n"},
    {"padding_makes_seventeen", sections_from(".m", 0x42000020, PAGE, 9), {"-bt", "esp32c3", "-bz", "16M"},
     "error: section .m8 at 0x42080020: the ESP32-C3 image would need more than 16 segments (8 of them padding "
     "before flash-mapped segments), more than the bootloader takes\n"},
    // The ESP32-C6's one window ends at 0x42000000 + (page << 8): 4 MiB with the 16 KiB page of
    // a 1 MiB flash, 16 MiB with 64 KiB from 4 MiB up.
    {"window_follows_the_page", {{".flash.text", 0x42400020, data_of_size(16)}}, {"-bt", "esp32c6", "-bz", "1M"},
     "error: section .flash.text at 0x42400020-0x4240002F: the ESP32-C6 loads no segment there (it lies outside its "
     "RAM and its flash-mapped windows, or runs past the end of one)\n"},
    // The app's descriptor names 8 KiB pages: a 2 MiB window, whatever the flash size.
    {"descriptor_names_the_page",
     {{".flash.appdesc", 0x42000020, app_descriptor(13)}, {".flash.text", 0x42200020, data_of_size(16)}},
     {"-bt", "esp32h2", "-bz", "16M"},
     "error: section .flash.text at 0x42200020-0x4220002F: the ESP32-H2 loads no segment there (it lies outside its "
     "RAM and its flash-mapped windows, or runs past the end of one)\n"},
};

class Refusal : public testing::TestWithParam<refusal> {};

TEST_P(Refusal, NamesTheSectionAndLeavesNoFile) {
  const refusal& r = GetParam();
  program_case c{r.name, {"-eo", "app.elf"}, 2, r.out, {{"app.bin", absent()}}};
  c.args.insert(c.args.end(), r.args.begin(), r.args.end());
  c.args.insert(c.args.end(), {"-bo", "app.bin"});
  for (const made_section& s : r.sections) c.args.insert(c.args.end(), {"-bs", s.name});
  c.args.push_back("-bc");
  run_program_case(c, [&](const temp_dir& dir) { write_file(dir.file("app.elf"), build_elf(0x40380000, r.sections, r.machine)); });
}

INSTANTIATE_TEST_SUITE_P(AppImage, Refusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal>& param) { return std::string(param.param.name); });

// With 64 KiB pages named in the descriptor the same code fits, also with a 1 MiB flash whose
// default page would be 16 KiB.
TEST_F(ImageTest, DescriptorPageWidensTheWindow) {
  const std::string object = file("app.elf");
  write_file(object, build_elf(0x40800000, {{".flash.appdesc", 0x42000020, app_descriptor(16)},
                                            {".flash.text", 0x42800020, test_bytes(16, 9)}},
                               ELF_MACHINE_RISCV));
  ASSERT_EQ(binimage_set_chip("esp32c6"), 1);
  const parsed_app_image image =
      parse_app_image(build_image(object, {".flash.appdesc", ".flash.text"}, file("app.bin")), 0);
  ASSERT_EQ(image.error, "");
  ASSERT_EQ(image.segments.size(), 3u);
  EXPECT_EQ(image.segments[2].data_offset, 0x10020u);
}

// A refusal that only the end of the image can see: the flash size changed after the section
// was added moves the ESP32-C6's window end below it.
TEST_F(ImageTest, RefusalAtCloseLeavesNoFile) {
  const std::string object = file("app.elf");
  write_file(object, build_elf(0x40800000, {{".flash.text", 0x42400020, test_bytes(16, 8)}}, ELF_MACHINE_RISCV));
  ASSERT_EQ(binimage_set_chip("esp32c6"), 1);
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  ASSERT_EQ(elf_open_object(object.c_str()), 1);
  const std::string path = file("app.bin");
  ASSERT_EQ(binimage_open(path.c_str(), elf_entry_address()), 1);
  ASSERT_EQ(binimage_add_elf_section(".flash.text"), 1);
  ASSERT_EQ(binimage_set_flash_size("1M"), 1);
  int result = -1;
  EXPECT_EQ(output_at(LEVEL_ERROR, [&] { result = binimage_end_run(16, false); }),
            "error: section .flash.text at 0x42400020-0x4240002F: the ESP32-C6 loads no segment there (it lies "
            "outside its RAM and its flash-mapped windows, or runs past the end of one)\n");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(file_exists(path));
}

}  // namespace
