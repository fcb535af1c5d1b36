// Segments from ELF sections (-bs): padding to the section size multiple, messages, the entry
// address, and images built from an object.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "elf/elf.h"
#include "image/image.h"
#include "tests/image/image_fixture.h"
#include "tests/support/elf_writer.h"
#include "tests/support/image_bytes.h"
#include "log/log.h"

namespace {

// Builds images from the sections of an ELF object and compares the written bytes and the log text
// with fixed expectations. The open object and the image being built are module state, so a test
// opens the object, opens the image file, adds sections by name and closes the image before
// parse_image takes the file apart. Most tests use the small object made by open_object, with
// contents patterned by numbered. The last one uses built firmware and checks it against section
// headers read by find_section_header and against separate section dumps.
std::string numbered(size_t n) {
  std::string s;
  // 37 is odd, so the low byte does not repeat within 256 bytes (11, 48, 85, ...; k = 7 gives 270,
  // stored as 14). A shifted or lost byte therefore shows up in a comparison.
  for (size_t k = 0; k < n; ++k) s.push_back(static_cast<char>(k * 37 + 11));
  return s;
}

class ElfSectionTest : public ImageTest {
 protected:
  void open_object() {
    const std::string path = file("app.elf");
    // The sizes are chosen for the padding tests: 6 is no multiple of 4, 100 and 16 are, and .bss
    // is empty. The entry lies 4 bytes into .text, so it cannot be confused with a section
    // address.
    write_file(path, build_elf(0x40100004, {
                                               {".text", 0x40100000, "\x01\x02\x03\x04\x05\x06"},
                                               {".data", 0x3FFE8000, numbered(100)},
                                               {".bss", 0x3FFE8100, ""},
                                               {".rodata", 0x3FFE8200, numbered(16)},
                                           }));
    ASSERT_EQ(elf_open_object(path.c_str()), 1);
  }
};

TEST_F(ElfSectionTest, SectionIsZeroFilledToTheMultiple) {
  open_object();
  const std::string path = file("a.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0), 1);
  const std::string out = output_at(LEVEL_INFO, [] { EXPECT_EQ(binimage_add_elf_section(".text"), 1); });
  // No multiple is set here, so the default after a reset applies: 6 bytes grow to 8. Together
  // with the 100 bytes of .data that stay 100 in ImageHoldsTheSectionsInOrder, this pins the
  // default to 4.
  EXPECT_EQ(out, "added segment #0 to binimage for address 0x40100000 with size 0x00000008\n"
                 "added section .text at 0x40100000 size 0x00000006 with padding 0x00000002\n"
                 "set bimage entry to 0x40100004\n");
  ASSERT_EQ(binimage_close(16), 1);
  const parsed_image image = parse_image(read_file(path), 0);
  EXPECT_EQ(image.error, "");
  ASSERT_EQ(image.segments.size(), 1u);
  // The explicit length 8 keeps the two trailing zeros; built from the bare literal, the string
  // would end before them.
  EXPECT_EQ(image.segments[0].data, std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
}

TEST_F(ElfSectionTest, MultipleDecidesThePadding) {
  // For 4096 the padding is 4096 - 100 = 3996 = 0xF9C. The row with 3 expects 8 although 6 is
  // already a multiple of 3, so 3 is not applied as it stands.
  struct {
    int32_t multiple;
    const char* section;
    uint32_t segment_size;
    const char* message;
  } cases[] = {
      {4096, ".data", 4096, "added section .data at 0x3FFE8000 size 0x00000064 with padding 0x00000F9C\n"},
      {4, ".rodata", 16, "added section .rodata at 0x3FFE8200 size 0x00000010\n"},
      {3, ".text", 8, "added section .text at 0x40100000 size 0x00000006 with padding 0x00000002\n"},
      {1, ".text", 6, "added section .text at 0x40100000 size 0x00000006\n"},
      {0, ".text", 6, "added section .text at 0x40100000 size 0x00000006\n"},   // nothing fits: unpadded
      {-1, ".text", 6, "added section .text at 0x40100000 size 0x00000006\n"},  // likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.multiple) + " " + c.section);
    // Each row starts from fresh state, and the multiple is set after the reset so that the reset
    // cannot undo it.
    binimage_reset_state();
    elf_reset_state();
    open_object();
    binimage_set_section_multiple(c.multiple);
    const std::string out = output_at(LEVEL_INFO, [&] { EXPECT_EQ(binimage_add_elf_section(c.section), 1); });
    // A search rather than an exact match, because the segment and entry messages are logged
    // around this line.
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    const std::string path = file("m.bin");
    ASSERT_EQ(binimage_open(path.c_str(), 0), 1);  // discards what was added
    EXPECT_EQ(binimage_add_elf_section(c.section), 1);
    ASSERT_EQ(binimage_close(16), 1);
    const parsed_image image = parse_image(read_file(path), 0);
    EXPECT_EQ(image.error, "");
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].data.size(), c.segment_size);
  }
}

TEST_F(ElfSectionTest, MissingSectionFailsWithAMessage) {
  open_object();
  // Differs from .text only in case, so names must match exactly. Comparing the whole output also
  // proves that nothing else is logged at this level.
  EXPECT_EQ(output_at(LEVEL_TRACE, [] { EXPECT_EQ(binimage_add_elf_section(".TEXT"), 0); }),
            "error: section .TEXT not found in " + file("app.elf") + "\n");
  elf_close_object();
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(binimage_add_elf_section(".text"), 0); }), "error: no ELF file is open\n");
}

TEST_F(ElfSectionTest, EmptySectionIsFoundButAddsNothing) {
  open_object();
  const std::string path = file("e.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0x12345678), 1);
  // Adding returns 1 even though an error line is logged: the section was found, and the entry is
  // still taken from the object.
  const std::string out = output_at(LEVEL_INFO, [] { EXPECT_EQ(binimage_add_elf_section(".bss"), 1); });
  EXPECT_EQ(out, "error: no data for binimage segment #0\n"
                 "added section .bss at 0x3FFE8100 size 0x00000000\n"
                 "set bimage entry to 0x40100004\n");
  ASSERT_EQ(binimage_close(16), 1);
  // With no segments the image is 16 bytes: 8 of header, 7 of zero fill and the checksum, which
  // stays at its starting value 0xEF.
  const parsed_image image = parse_image(read_file(path), 0);
  EXPECT_EQ(image.error, "");
  EXPECT_TRUE(image.segments.empty());
  EXPECT_EQ(image.entry, 0x40100004u);  // the object's entry replaced the one given to open
}

TEST_F(ElfSectionTest, ImageHoldsTheSectionsInOrder) {
  open_object();
  const std::string path = file("all.bin");
  ASSERT_EQ(binimage_open(path.c_str(), elf_entry_address()), 1);
  // .text has the highest address but goes first, so an image sorted by address would fail the
  // checks below.
  for (const char* name : {".text", ".data", ".rodata"}) ASSERT_EQ(binimage_add_elf_section(name), 1);
  ASSERT_EQ(binimage_close(16), 1);
  const parsed_image image = parse_image(read_file(path), 0);
  EXPECT_EQ(image.error, "");
  ASSERT_EQ(image.segments.size(), 3u);
  EXPECT_EQ(image.segments[0].address, 0x40100000u);
  EXPECT_EQ(image.segments[1].address, 0x3FFE8000u);
  EXPECT_EQ(image.segments[1].data, numbered(100));  // already a multiple of 4
  EXPECT_EQ(image.segments[2].address, 0x3FFE8200u);
  EXPECT_EQ(image.segments[2].data, numbered(16));
}

// Section addresses and sizes read straight from an object's section headers, apart from the
// reader under test.
struct elf_section_info {
  uint32_t address = 0;
  uint32_t size = 0;
};

// Returns false when the file is too short, the header table does not fit or the name is absent;
// info is then left untouched.
bool find_section_header(const std::string& elf, const std::string& name, elf_section_info* info) {
  const auto* p = reinterpret_cast<const uint8_t*>(elf.data());
  if (elf.size() < 52) return false;
  const uint32_t shoff = get_u32le(p + 32);
  const uint16_t shentsize = get_u16le(p + 46), shnum = get_u16le(p + 48), shstrndx = get_u16le(p + 50);
  auto header = [&](uint32_t i) { return p + shoff + static_cast<size_t>(i) * shentsize; };
  // Must come before the first use of header(), which does no bounds check of its own.
  if (shstrndx >= shnum || shoff + static_cast<size_t>(shnum) * shentsize > elf.size()) return false;
  const uint32_t strtab = get_u32le(header(shstrndx) + 16);
  // Index 0 is the reserved null section in ELF, so the search starts at 1.
  for (uint32_t i = 1; i < shnum; ++i) {
    const size_t name_at = static_cast<size_t>(strtab) + get_u32le(header(i));
    // Comparing one byte more than the name takes in its terminating zero, so .text does not match
    // a longer name that begins with it. The bound on name_at comes first because compare throws
    // when the position is past the end.
    if (name_at >= elf.size() || elf.compare(name_at, name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
    info->address = get_u32le(header(i) + 12);
    info->size = get_u32le(header(i) + 20);
    return true;
  }
  return false;
}

// A boot program and an application in one file, the way real builds lay out flash: each image
// gives back exactly its object's sections, padded to multiples of 4 with zeros.
TEST_F(ImageTest, RealFirmwareRoundTrip) {
  const std::string dir_path = fixture_path("firmware/");
  struct {
    const char* object;
    std::vector<std::string> sections;
    size_t offset;  // of the image in the file
  } images[] = {
      {"boot", {".text", ".data"}, 0},
      {"blink", {".text", ".data", ".rodata", ".irom0.text"}, 4096},
  };
  const std::string path = file("flash.bin");
  ASSERT_EQ(binimage_set_flash_mode("dout"), 1);
  ASSERT_EQ(binimage_set_flash_size("4M"), 1);
  for (const auto& image : images) {
    ASSERT_EQ(elf_open_object((dir_path + image.object + ".elf").c_str()), 1);
    // Only the first image opens the file. The second continues in it and gets its entry from its
    // own object as its sections are added.
    if (image.offset == 0) {
      ASSERT_EQ(binimage_open(path.c_str(), elf_entry_address()), 1);
    }
    for (const auto& name : image.sections) ASSERT_EQ(binimage_add_elf_section(name.c_str()), 1);
    if (image.offset == 0) {
      // Finishes the boot image and fills the file up to 4096, where the blink image is expected
      // to start.
      ASSERT_EQ(binimage_write_padto(16, 4096), 1);
    }
    elf_close_object();
  }
  ASSERT_EQ(binimage_close(16), 1);

  const std::string flash = read_file(path);
  size_t end = 0;  // of the last image seen
  for (const auto& image : images) {
    SCOPED_TRACE(image.object);
    const std::string elf = read_file(dir_path + image.object + ".elf");
    ASSERT_GE(elf.size(), 52u);
    const parsed_image parsed = parse_image(flash, image.offset);
    ASSERT_EQ(parsed.error, "");  // well formed, with a valid checksum
    EXPECT_EQ(parsed.flash_mode, 3);
    EXPECT_EQ(parsed.flash_size_freq, 0x40);
    EXPECT_EQ(parsed.entry, get_u32le(reinterpret_cast<const uint8_t*>(elf.data()) + 24));
    ASSERT_EQ(parsed.segments.size(), image.sections.size());
    for (size_t i = 0; i < image.sections.size(); ++i) {
      const std::string& name = image.sections[i];
      SCOPED_TRACE(name);
      elf_section_info info;
      ASSERT_TRUE(find_section_header(elf, name, &info));
      const std::string dump = read_file(dir_path + image.object + name + ".bin");  // the toolchain's own
      ASSERT_EQ(dump.size(), info.size);
      // Rounds up to a multiple of 4: 6 gives 9 with the low two bits cleared, so 8, while 8 stays
      // 8.
      const size_t padded = (info.size + 3u) & ~size_t{3};
      EXPECT_EQ(parsed.segments[i].address, info.address);
      EXPECT_EQ(parsed.segments[i].data, dump + std::string(padded - info.size, '\0'));
    }
    // end is still 0 for the first image, which has no gap before it. For the second, everything
    // from the boot checksum up to 4096 must be 0xAA.
    if (end != 0) {
      EXPECT_EQ(flash.substr(end, image.offset - end), std::string(image.offset - end, '\xAA'));
    }
    end = image.offset + parsed.length;
  }
  // Nothing may follow the checksum of the last image.
  EXPECT_EQ(end, flash.size());
}

}  // namespace
