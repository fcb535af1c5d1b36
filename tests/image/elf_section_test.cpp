// Segments from ELF sections (-bs): padding to the section size multiple, messages, the entry
// address, and images built from an object.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "elf/elf.h"
#include "image/image.h"
#include "image_fixture.h"
#include "image_reader.h"
#include "log/log.h"

namespace {

struct section_spec {
  std::string name;
  uint32_t address;
  std::string data;  // sh_size is its length
};

// A little-endian ELF32 object with the given sections, laid out as
//   0                      file header, 52 bytes
//   52                     the sections' data, one after another
//   52 + D                 the section-name string table: "\0" then each name and ".shstrtab",
//                          NUL-terminated (S bytes)
//   52 + D + S, rounded up to 4: the section header table, 40 bytes per entry: the null
//                          section, the given sections in order, then the string table
// so e_shnum = n + 2 and e_shstrndx = n + 1.
std::string build_elf(uint32_t entry, const std::vector<section_spec>& sections) {
  std::string data, strings(1, '\0');
  std::vector<uint32_t> data_offsets, name_offsets;
  for (const auto& s : sections) {
    data_offsets.push_back(static_cast<uint32_t>(52 + data.size()));
    data += s.data;
    name_offsets.push_back(static_cast<uint32_t>(strings.size()));
    strings += s.name + '\0';
  }
  const auto strtab_name = static_cast<uint32_t>(strings.size());
  strings += std::string(".shstrtab") + '\0';
  const auto strtab_offset = static_cast<uint32_t>(52 + data.size());
  const uint32_t shoff = (strtab_offset + static_cast<uint32_t>(strings.size()) + 3u) & ~3u;
  const auto shnum = static_cast<uint16_t>(sections.size() + 2);

  std::string elf(shoff + 40u * shnum, '\0');
  auto* p = reinterpret_cast<uint8_t*>(elf.data());
  p[0] = 0x7F, p[1] = 'E', p[2] = 'L', p[3] = 'F';
  p[4] = 1, p[5] = 1, p[6] = 1;       // ELFCLASS32, ELFDATA2LSB, EV_CURRENT
  put_u16le(p + 16, 2);               // e_type: ET_EXEC
  put_u16le(p + 18, 94);              // e_machine: Xtensa
  put_u32le(p + 20, 1);               // e_version
  put_u32le(p + 24, entry);           // e_entry
  put_u32le(p + 32, shoff);           // e_shoff
  put_u16le(p + 40, 52);              // e_ehsize
  put_u16le(p + 46, 40);              // e_shentsize
  put_u16le(p + 48, shnum);           // e_shnum
  put_u16le(p + 50, static_cast<uint16_t>(shnum - 1));  // e_shstrndx
  elf.replace(52, data.size(), data);
  elf.replace(strtab_offset, strings.size(), strings);
  auto section_header = [&](size_t i, uint32_t name, uint32_t type, uint32_t address, uint32_t offset,
                            uint32_t size) {
    uint8_t* h = p + shoff + 40 * i;
    put_u32le(h + 0, name);      // sh_name
    put_u32le(h + 4, type);      // sh_type
    put_u32le(h + 12, address);  // sh_addr
    put_u32le(h + 16, offset);   // sh_offset
    put_u32le(h + 20, size);     // sh_size
  };
  for (size_t i = 0; i < sections.size(); ++i) {
    section_header(i + 1, name_offsets[i], 1 /* PROGBITS */, sections[i].address, data_offsets[i],
                   static_cast<uint32_t>(sections[i].data.size()));
  }
  section_header(shnum - 1u, strtab_name, 3 /* STRTAB */, 0, strtab_offset, static_cast<uint32_t>(strings.size()));
  return elf;
}

std::string numbered(size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) s.push_back(static_cast<char>(k * 37 + 11));
  return s;
}

class ElfSectionTest : public ImageTest {
 protected:
  void open_object() {
    const std::string path = file("app.elf");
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
  log_set_verbosity(LEVEL_INFO);
  const std::string out = captured([] { EXPECT_EQ(binimage_add_elf_section(".text"), 1); });
  EXPECT_EQ(out, "added segment #0 to binimage for address 0x40100000 with size 0x00000008\n"
                 "added section .text at 0x40100000 size 0x00000006 with padding 0x00000002\n"
                 "set bimage entry to 0x40100004\n");
  ASSERT_EQ(binimage_close(16), 1);
  const parsed_image image = parse_image(read_file(path), 0);
  EXPECT_EQ(image.error, "");
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].data, std::string("\x01\x02\x03\x04\x05\x06\0\0", 8));
}

TEST_F(ElfSectionTest, MultipleDecidesThePadding) {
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
    binimage_reset_state();
    elf_reset_state();
    open_object();
    binimage_set_section_multiple(c.multiple);
    log_set_verbosity(LEVEL_INFO);
    const std::string out = captured([&] { EXPECT_EQ(binimage_add_elf_section(c.section), 1); });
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

TEST_F(ElfSectionTest, MissingSectionFailsSilently) {
  open_object();
  log_set_verbosity(LEVEL_TRACE);
  EXPECT_EQ(captured([] { EXPECT_EQ(binimage_add_elf_section(".TEXT"), 0); }), "");
  elf_close_object();
  EXPECT_EQ(captured([] { EXPECT_EQ(binimage_add_elf_section(".text"), 0); }), "");  // no object open
}

TEST_F(ElfSectionTest, EmptySectionIsFoundButAddsNothing) {
  open_object();
  const std::string path = file("e.bin");
  ASSERT_EQ(binimage_open(path.c_str(), 0x12345678), 1);
  log_set_verbosity(LEVEL_INFO);
  const std::string out = captured([] { EXPECT_EQ(binimage_add_elf_section(".bss"), 1); });
  EXPECT_EQ(out, "error: no data for binimage segment #0\n"
                 "added section .bss at 0x3FFE8100 size 0x00000000\n"
                 "set bimage entry to 0x40100004\n");
  ASSERT_EQ(binimage_close(16), 1);
  const parsed_image image = parse_image(read_file(path), 0);
  EXPECT_EQ(image.error, "");
  EXPECT_TRUE(image.segments.empty());
  EXPECT_EQ(image.entry, 0x40100004u);  // the object's entry replaced the one given to open
}

TEST_F(ElfSectionTest, ImageHoldsTheSectionsInOrder) {
  open_object();
  const std::string path = file("all.bin");
  ASSERT_EQ(binimage_open(path.c_str(), elf_entry_address()), 1);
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

}  // namespace
