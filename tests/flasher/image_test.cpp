// The committed flasher image: where its linked ELF puts each section, and that the include
// quarvel compiles in holds exactly the ELF's loadable bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "flasher/image/flasher_image.h"
#include "flasher/src/driver.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/test_data.h"

namespace {

// Checks the linked flasher ELF against the memory it must run in and against the byte arrays
// built into the program. The tests read the ELF from the source tree and decode its little-endian
// ELF32 headers by fixed offsets. One checks the address and flags of each non-empty allocated
// section, one looks up a symbol's value, and one walks the program headers in step with the
// include's segment arrays.
constexpr uint32_t IRAM_START = 0x40100000, IRAM_END = 0x40108000;  // free instruction RAM
constexpr uint32_t DRAM_START = 0x3FFE8000, DRAM_END = 0x3FFFC000;  // free data RAM, below the ROM's
constexpr uint32_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint32_t SHT_NOBITS = 8, SHT_SYMTAB = 2, PT_LOAD = 1;

std::vector<uint8_t> read_elf() {
  const std::string bytes = read_file(QUARVEL_SOURCE_DIR "/flasher/image/flasher.elf");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct section {
  std::string name;
  uint32_t type, flags, address, offset, size, link, entsize;
};

// Works in two passes, because names live in a section whose own header may come late in the
// table: name first holds the string-table offset as decimal text, then the string found there.
std::vector<section> sections(const std::vector<uint8_t>& elf) {
  std::vector<section> out;
  const uint32_t shoff = get_u32le(&elf[32]);
  const uint16_t shentsize = get_u16le(&elf[46]), shnum = get_u16le(&elf[48]), shstrndx = get_u16le(&elf[50]);
  for (uint16_t i = 0; i < shnum; i++) {
    const uint8_t* h = &elf[shoff + i * shentsize];
    out.push_back({std::to_string(get_u32le(h)), get_u32le(h + 4), get_u32le(h + 8), get_u32le(h + 12),
                   get_u32le(h + 16), get_u32le(h + 20), get_u32le(h + 24), get_u32le(h + 36)});
  }
  const section& names = out.at(shstrndx);
  for (section& s : out) s.name = reinterpret_cast<const char*>(&elf[names.offset + std::stoul(s.name)]);
  return out;
}

TEST(FlasherImage, NoDataInInstructionRamAndEverythingInTheFreeRam) {
  const std::vector<uint8_t> elf = read_elf();
  // An ELF32 header takes 52 bytes, so stopping here keeps the fixed-offset header reads inside
  // the vector.
  ASSERT_GT(elf.size(), 52u);
  int code = 0, data = 0;
  for (const section& s : sections(elf)) {
    // Sections without SHF_ALLOC, such as symbol tables, take no memory on the chip.
    if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) continue;
    SCOPED_TRACE(s.name);
    // Summed in 64 bits: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass the upper
    // bound.
    const uint64_t end = uint64_t{s.address} + s.size;
    if (s.address >= IRAM_START && end <= IRAM_END) {
      // Instruction RAM takes only aligned words: code and literal pools, nothing written.
      EXPECT_TRUE(s.flags & SHF_EXECINSTR);
      EXPECT_FALSE(s.flags & SHF_WRITE);
      EXPECT_NE(s.type, SHT_NOBITS);
      code++;
    } else if (s.address >= DRAM_START && end <= DRAM_END) {
      EXPECT_FALSE(s.flags & SHF_EXECINSTR);
      // The ROM loader's download buffer is in use until the jump: nothing is downloaded there.
      if (s.type != SHT_NOBITS) {
        EXPECT_TRUE(end <= 0x3FFFA000u || s.address >= 0x3FFFC000u) << std::hex << s.address;
      }
      data++;
    } else {
      ADD_FAILURE() << "at 0x" << std::hex << s.address << ", 0x" << s.size << " bytes: outside the free RAM";
    }
  }
  // Without these two counts, an ELF with no allocated sections would pass.
  EXPECT_GT(code, 0);
  EXPECT_GT(data, 0);
  EXPECT_GE(flasher_image_entry, IRAM_START);
  EXPECT_LT(flasher_image_entry, IRAM_END);
}

TEST(FlasherImage, TheDriverPointerIsWhereTheTestRomWritesIt) {
  const std::vector<uint8_t> elf = read_elf();
  ASSERT_GT(elf.size(), 52u);
  const std::vector<section> all = sections(elf);
  bool found = false;
  for (const section& s : all) {
    if (s.type != SHT_SYMTAB) continue;
    // A symbol table's link field is the index of the section holding its names.
    const section& strings = all.at(s.link);
    for (uint32_t at = s.offset; at + s.entsize <= s.offset + s.size; at += s.entsize) {
      const std::string name = reinterpret_cast<const char*>(&elf[strings.offset + get_u32le(&elf[at])]);
      if (name == "flasher_driver_in_use") {
        // Offset 4 of an ELF32 symbol is its value, here the variable's address.
        EXPECT_EQ(get_u32le(&elf[at + 4]), FLASHER_DRIVER_POINTER);
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(FlasherImage, TheIncludeHoldsTheElfsLoadableBytes) {
  const std::vector<uint8_t> elf = read_elf();
  ASSERT_GT(elf.size(), 52u);
  EXPECT_EQ(get_u32le(&elf[24]), flasher_image_entry);
  const uint32_t phoff = get_u32le(&elf[28]);
  const uint16_t phentsize = get_u16le(&elf[42]), phnum = get_u16le(&elf[44]);
  size_t n = 0;
  for (uint16_t i = 0; i < phnum; i++) {
    const uint8_t* p = &elf[phoff + i * phentsize];
    const uint32_t offset = get_u32le(p + 4), address = get_u32le(p + 12), filesz = get_u32le(p + 16);
    // Skipped headers don't advance n, so the include must list its segments in program header
    // order.
    if (get_u32le(p) != PT_LOAD || filesz == 0) continue;
    ASSERT_LT(n, flasher_image_segment_count);
    EXPECT_EQ(flasher_image_segment_address[n], address);
    // Fatal on mismatch, since the byte comparison below reads filesz bytes from the include's
    // array.
    ASSERT_EQ(flasher_image_segment_size[n], filesz);
    // Whole words, as the ROM's RAM download takes them.
    EXPECT_EQ(filesz % 4, 0u);
    EXPECT_EQ(std::vector<uint8_t>(flasher_image_segment_bytes[n], flasher_image_segment_bytes[n] + filesz),
              std::vector<uint8_t>(elf.data() + offset, elf.data() + offset + filesz));
    n++;
  }
  // Catches an include with more segments than the ELF; the assertion in the loop catches one with
  // fewer.
  EXPECT_EQ(n, flasher_image_segment_count);
}

}  // namespace
