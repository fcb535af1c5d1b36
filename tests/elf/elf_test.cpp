// The ELF reader over the real objects of the ESP8266 toolchain (tests/fixtures/firmware) and
// the hand-made malformed ones (tests/fixtures/malformed); see tests/fixtures/README.md.
#include "elf/elf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "common/le_bytes.h"
#include "log/log.h"
#include "tests/support/capture.h"
#include "tests/support/files.h"

namespace {

// A null buffer becomes an empty string, so a failed read shows up as a mismatch and not as a
// crash. The buffer does not carry its length: size must not exceed what the reader allocated,
// which is the larger of the section's size and the minimum asked for.
std::string as_string(const byte_buffer& data, size_t size) {
  return data ? std::string(reinterpret_cast<const char*>(data.get()), size) : std::string();
}

// The reader works on one object held in global state: its functions take no handle. The fixture
// therefore resets that state on both sides of each test, so that a test that stops early with an
// object open does not disturb the next.
class ElfTest : public testing::Test {
 protected:
  void SetUp() override {
    // Closing is not enough here, since the entry address outlives a close.
    // EntryAddressIsZeroBeforeAnyHeader depends on the full reset.
    elf_reset_state();
    log_set_verbosity(1);
    // A fatal failure in SetUp keeps the test body from running, so no test writes its files to a
    // path built from an empty directory name.
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override { elf_reset_state(); }
  std::string temp(const std::string& name) const { return dir_.file(name); }

  // Opens at verbosity 1, expecting success and no message.
  void open_quietly(const std::string& path) {
    // Verbosity 1 lets errors and warnings through but not the "using ELF file" line, which needs
    // 2. Empty output thus means the object loaded without complaint.
    EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(elf_open_object(path.c_str()), 1); }), "");
  }

  temp_dir dir_;
};

// The levels the tests rely on: 2 adds the "using ELF file" line, 3 the lines with one tab, 4
// those with two. The list has 10 entries for an e_shnum of 0x000B because the null section at
// index 0 is not counted.
TEST_F(ElfTest, OpensTheRealFirmwareWithEveryTraceLine) {
  const std::string path = fixture_path("firmware/blink.elf");
  // Neither of the reader's two results, 0 and 1, is -1, so a lambda that did not run cannot pass
  // for either.
  int result = -1;
  EXPECT_EQ(output_at(4, [&] { result = elf_open_object(path.c_str()); }),
            "using ELF file \"" + path + "\"\n"
            "\tELF header OK\n"
            "\t\te_type      : 0x0002\n"
            "\t\te_machine   : 0x005E\n"
            "\t\te_version   : 0x00000001\n"
            "\t\te_entry     : 0x40100020\n"
            "\t\te_phoff     : 0x00000034\n"
            "\t\te_shoff     : 0x000003C4\n"
            "\t\te_flags     : 0x00000300\n"
            "\t\te_ehsize    : 0x0034\n"
            "\t\te_phentsize : 0x0020\n"
            "\t\te_phnum     : 0x0003\n"
            "\t\te_shentsize : 0x0028\n"
            "\t\te_shnum     : 0x000B\n"
            "\t\te_shstrndx  : 0x000A\n"
            "\tloading string table from ELF file\n"
            "\tbuilding ELF section list\n"
            "\tELF section list created: 10 entries\n");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(elf_entry_address(), 0x40100020u);
  // The count is e_shnum itself, null section included: 0x000B is 11, one more than the entries
  // the log reports.
  EXPECT_EQ(elf_section_count(), 11);

  // A second open while one is open fails without a word, and changes nothing.
  const std::string other = fixture_path("firmware/boot.elf");
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_open_object(other.c_str()), 0); }), "");
  EXPECT_EQ(elf_entry_address(), 0x40100020u);
  // boot.elf has no .irom0.text, so finding it at 5 shows that the section list, and not just the
  // entry address, still belongs to blink.elf.
  EXPECT_EQ(elf_find_section(".irom0.text"), 5);

  // The close log has one line for each thing held: string table, section list, stream. The
  // malformed cases below use the same lines to tell what an open had allocated.
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_close_object(), 1); }),
            "\treleasing memory from ELF file stringtable\n"
            "\treleasing memory from ELF file section info\n"
            "\tclosing ELF file\n");
  // Closed: nothing is found, but the entry address of the last header stays.
  EXPECT_EQ(elf_find_section(".text"), 0);
  EXPECT_EQ(elf_section_size(1), 0u);
  EXPECT_EQ(elf_section_address(1), 0u);
  EXPECT_EQ(elf_section_name(1), nullptr);
  EXPECT_FALSE(elf_read_section(1, 0));
  EXPECT_EQ(elf_entry_address(), 0x40100020u);
  // A close with nothing open returns 0 and is silent even at the highest level used here.
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_close_object(), 0); }), "");
}

TEST_F(ElfTest, EntryAddressIsZeroBeforeAnyHeader) {
  EXPECT_EQ(elf_entry_address(), 0u);
  EXPECT_EQ(output_at(4, [] { EXPECT_EQ(elf_close_object(), 0); }), "");
}

// One section as the toolchain laid it out. Rows of the same object share its file, and index is
// the position in the section header table, where 0 is the null section.
struct real_section {
  const char* object;
  const char* name;
  uint16_t index;
  uint32_t address;
  uint32_t size;
  // With nullptr the row checks only index, address, size and name; the contents are neither read
  // nor saved.
  const char* dump;  // objcopy's dump, or nullptr
};

// The addresses include alignment gaps: .data ends at 0x3FFE8006 and .rodata starts at 0x3FFE8008;
// .rodata ends at 0x3FFE8015 and .bss starts at 0x3FFE8018. A size is thus the section's own
// length, not the distance to the next one.
const real_section real_sections[] = {
    {"blink", ".text", 1, 0x40100000, 0x94, "blink.text.bin"},
    {"blink", ".data", 2, 0x3FFE8000, 6, "blink.data.bin"},
    {"blink", ".rodata", 3, 0x3FFE8008, 13, "blink.rodata.bin"},
    {"blink", ".bss", 4, 0x3FFE8018, 4, nullptr},
    {"blink", ".irom0.text", 5, 0x40201010, 0x5C, "blink.irom0.text.bin"},
    {"blink", ".comment", 6, 0, 0x26, nullptr},
    {"blink", ".shstrtab", 10, 0, 0x50, nullptr},
    {"boot", ".text", 1, 0x40107000, 0xC4, "boot.text.bin"},
    {"boot", ".data", 2, 0x3FFFB000, 5, "boot.data.bin"},
};

TEST_F(ElfTest, RealSectionsMatchTheToolchainsDumps) {
  for (const auto& s : real_sections) {
    SCOPED_TRACE(std::string(s.object) + " " + s.name);
    // An open fails while another object is open, so without this reset every row after the first
    // would fail in open_quietly.
    elf_reset_state();
    open_quietly(fixture_path(std::string("firmware/") + s.object + ".elf"));
    uint16_t index = 0;
    EXPECT_EQ(output_at(4, [&] { index = elf_find_section(s.name); }),
              "\t\tfound section " + std::string(s.name) + " at index " +
                  std::to_string(s.index) + "\n");
    EXPECT_EQ(index, s.index);
    EXPECT_EQ(elf_section_address(index), s.address);
    EXPECT_EQ(elf_section_size(index), s.size);
    ASSERT_NE(elf_section_name(index), nullptr);
    EXPECT_STREQ(elf_section_name(index), s.name);
    if (!s.dump) continue;
    const std::string expected = read_file(fixture_path(std::string("firmware/") + s.dump));
    // Checked first so that both strings compared below cover the same number of bytes; a wrong
    // fixture stops here and is not reported as a reader fault.
    ASSERT_EQ(expected.size(), s.size);
    EXPECT_EQ(as_string(elf_read_section(index, 0), s.size), expected);

    const std::string out = temp(s.dump);
    // Saving goes through its own path to the file, so the dump is read back and compared as well
    // as the buffer.
    EXPECT_EQ(output_at(2, [&] { EXPECT_EQ(elf_save_section(s.name, out.c_str()), 1); }),
              "saved section \"" + std::string(s.name) + "\" to file \"" + out + "\"\n");
    EXPECT_EQ(read_file(out), expected);
  }
}

TEST_F(ElfTest, NobitsSectionReadsAsZeros) {
  // .bss of blink.elf occupies no file space; the file holds other bytes at its recorded offset
  // 0xA9, which must not become its contents.
  open_quietly(fixture_path("firmware/blink.elf"));
  const std::string file = read_file(fixture_path("firmware/blink.elf"));
  // Guards the fixture: if the file held zeros at 0xA9, a reader that wrongly took .bss from the
  // file would pass too.
  ASSERT_NE(file.substr(0xA9, 4), std::string(4, '\0'));
  // The minimum is 0 here, so the four zeros are the section's own size. The next check asks for 8
  // and must get zeros over the padding as well.
  EXPECT_EQ(as_string(elf_read_section(4, 0), 4), std::string(4, '\0'));
  EXPECT_EQ(as_string(elf_read_section(4, 8), 8), std::string(8, '\0'));
}

TEST_F(ElfTest, PadsToTheMinimumSizeWithZeros) {
  open_quietly(fixture_path("malformed/six_byte_section.elf"));
  const std::string six("\x01\x02\x03\x04\x05\x06", 6);
  // A minimum at or below the section's six bytes changes nothing: 4 does not cut the data short,
  // and 6 needs no padding and logs none.
  for (uint32_t minimum : {0u, 4u, 6u}) {
    byte_buffer data;
    EXPECT_EQ(output_at(4, [&] { data = elf_read_section(1, minimum); }), "");
    EXPECT_EQ(as_string(data, 6), six);
  }
  byte_buffer data;
  // The minimum is a total size, not an amount to add: 8 asked for, 6 present, so 2 bytes of
  // padding.
  EXPECT_EQ(output_at(4, [&] { data = elf_read_section(1, 8); }),
            "\t\tpadding section #1 binary data (size 0x00000006) with 2 bytes\n");
  EXPECT_EQ(as_string(data, 8), six + std::string(2, '\0'));
  EXPECT_EQ(output_at(3, [&] { data = elf_read_section(1, 8); }), "");
  // A section is never padded in the file: the dump is exactly its own bytes.
  EXPECT_EQ(elf_save_section(".six", temp("six.bin").c_str()), 1);
  EXPECT_EQ(read_file(temp("six.bin")), six);
}

TEST_F(ElfTest, InvalidIndexesGiveNothing) {
  open_quietly(fixture_path("firmware/blink.elf"));
  // The null section, the first index past the end (blink.elf counts 11, so 10 is the last), the
  // one after it, and the largest value the type holds.
  for (uint16_t index : {uint16_t{0}, uint16_t{11}, uint16_t{12}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(elf_section_address(index), 0u);
    EXPECT_EQ(elf_section_size(index), 0u);
    EXPECT_EQ(elf_section_name(index), nullptr);
    EXPECT_EQ(output_at(4, [&] {
                // The minimum of 16 matters: an invalid index must give no buffer at all, not one
                // of 16 zero bytes.
                EXPECT_FALSE(elf_read_section(index, 16));
                elf_print_section_header(index);
              }),
              "");
  }
}

TEST_F(ElfTest, FindsExactNamesOnly) {
  open_quietly(fixture_path("firmware/blink.elf"));
  // ".text" is stored as the tail of ".irom0.text" in this string table: both are found.
  EXPECT_EQ(elf_find_section(".text"), 1);
  EXPECT_EQ(elf_find_section(".irom0.text"), 5);
  // Near misses: other case, a prefix, a trailing space, a tail of the stored name, the empty
  // name, and the front part of ".irom0.text". The answer 0 means "not found", which is
  // unambiguous because index 0 is the null section.
  for (const char* name : {".TEXT", ".tex", ".text ", "text", "", ".irom0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_find_section(name), 0); }), "");
  }
}

TEST_F(ElfTest, PrintsASectionHeaderFromTheFile) {
  open_quietly(fixture_path("firmware/blink.elf"));
  // sh_name is the offset into the name table. At 0x34 it points six characters into
  // ".irom0.text", which therefore starts at 0x2E: this is the shared tail that
  // FindsExactNamesOnly relies on.
  EXPECT_EQ(output_at(4, [] { elf_print_section_header(1); }),
            "\t\tsection name    : .text\n"
            "\t\tsh_name         : 0x00000034\n"
            "\t\tsh_type         : 0x00000001\n"
            "\t\tsh_flags        : 0x00000006\n"
            "\t\tsh_addr         : 0x40100000\n"
            "\t\tsh_offset       : 0x000000AC\n"
            "\t\tsh_size         : 0x00000094\n"
            "\t\tsh_link         : 0x00000000\n"
            "\t\tsh_info         : 0x00000000\n"
            "\t\tsh_addralign    : 0x00000004\n"
            "\t\tsh_entsize      : 0x00000000\n");
  EXPECT_EQ(output_at(3, [] { elf_print_section_header(1); }), "");
}

TEST_F(ElfTest, PrintsTheSectionList) {
  open_quietly(fixture_path("firmware/boot.elf"));
  // Entries come in index order without the null section, not sorted by address or offset: .text
  // is listed first although .data lies before it in the file (0x74 against 0x7C).
  EXPECT_EQ(output_at(4, [] { elf_print_section_list(); }),
            "\t\tADDR: 0x40107000 - SIZE: 0x000000C4 - OFFSET: 0x0000007C - Name: .text\n"
            "\t\tADDR: 0x3FFFB000 - SIZE: 0x00000005 - OFFSET: 0x00000074 - Name: .data\n"
            "\t\tADDR: 0x00000000 - SIZE: 0x00000026 - OFFSET: 0x00000140 - Name: .comment\n"
            "\t\tADDR: 0x00000000 - SIZE: 0x00000038 - OFFSET: 0x00000166 - Name: .xtensa.info\n"
            "\t\tADDR: 0x00000000 - SIZE: 0x000000B0 - OFFSET: 0x000001A0 - Name: .symtab\n"
            "\t\tADDR: 0x00000000 - SIZE: 0x00000043 - OFFSET: 0x00000250 - Name: .strtab\n"
            "\t\tADDR: 0x00000000 - SIZE: 0x0000003D - OFFSET: 0x00000293 - Name: .shstrtab\n");
}

// Nothing to save is not a failure: the result is 1 and a warning tells the user why no file
// appeared.
TEST_F(ElfTest, SaveSucceedsWithAWarningForMissingAndEmptySections) {
  const std::string object = fixture_path("malformed/empty_section.elf");
  open_quietly(object);
  const std::string out = temp("dump.bin");
  const std::pair<const char*, std::string> cases[] = {
      {".nosuch", "warning: section .nosuch not found in " + object + ": nothing written to " + out + "\n"},
      {".empty", "warning: section .empty is empty: nothing written to " + out + "\n"},
      {".bss", "warning: section .bss is empty: nothing written to " + out + "\n"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(output_at(1, [&] { EXPECT_EQ(elf_save_section(name, out.c_str()), 1); }), message);
    // The output file must not even be created. That also lets the three cases share one path, as
    // none leaves a file behind for the next.
    EXPECT_FALSE(file_exists(out));
  }
  // An empty section gives nothing whatever the minimum.
  EXPECT_EQ(output_at(4, [] { EXPECT_FALSE(elf_read_section(1, 8)); }), "");
}

TEST_F(ElfTest, SaveFailures) {
  open_quietly(fixture_path("firmware/blink.elf"));
  // The section exists, so the failure comes from the output path alone: its directory is missing.
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(elf_save_section(".text", "/nonexistent/text.bin"), 0); }),
            "error: can't open file \"/nonexistent/text.bin\" to save binary dump of ELF section "
            "\".text\"\n");
  // A full disk shows only when the buffered dump goes out: that is a failed write too.
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(elf_save_section(".rodata", "/dev/full"), 0); }),
            "error: can't write file \"/dev/full\": No space left on device\n");
  // Saving without an object: nothing to save, success with a warning.
  elf_reset_state();
  const std::string out = temp("x.bin");
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_save_section(".text", out.c_str()), 1); }),
            "warning: no ELF file is open: nothing written to " + out + "\n");
  // The path is not touched when there is no object to read from.
  EXPECT_FALSE(file_exists(out));
}

TEST_F(ElfTest, SaveFailsWhenTheWriteItselfFallsShort) {
  // An object with one 64 KiB section ".big", too large for the stream's buffer, so that the
  // write to a full disk fails at once:
  //   [header 52][.big 65536 bytes][name table "\0.big\0" 6 bytes + 2 fill][3 section headers]
  const uint32_t big = 0x10000, names_at = 52 + big, shoff = names_at + 8;
  // Three section headers of 40 bytes follow shoff. In numbers: names at 65588, headers at 65596,
  // the file 65716 bytes long. All fields not set below stay zero.
  std::string object(shoff + 3 * 40, '\0');
  // Points into the string's own storage, so the string must not be resized until the object is
  // written out.
  auto* p = reinterpret_cast<uint8_t*>(object.data());
  // The literal is split because E is a hex digit: written as one, the escape would take it in as
  // part of the first byte. The three bytes after the magic mark a 32-bit, little-endian object of
  // version 1.
  std::memcpy(p, "\x7f" "ELF\x01\x01\x01", 7);
  put_u32le(p + 32, shoff);
  put_u16le(p + 46, 40);  // e_shentsize
  put_u16le(p + 48, 3);   // e_shnum
  put_u16le(p + 50, 2);   // e_shstrndx
  std::memset(p + 52, 0x5A, big);
  // Six bytes including both terminators. The leading zero is the empty name at offset 0, which
  // puts ".big" at offset 1, the sh_name set below.
  std::memcpy(p + names_at, "\0.big\0", 6);
  // Skips header 0, left all zeros as the null section. The sh_type of .big stays zero too, and
  // the reader must still take its bytes from the file.
  uint8_t* sh1 = p + shoff + 40;
  put_u32le(sh1, 1);          // sh_name: ".big"
  put_u32le(sh1 + 16, 52);    // sh_offset
  put_u32le(sh1 + 20, big);   // sh_size
  uint8_t* sh2 = p + shoff + 80;
  put_u32le(sh2 + 4, 3);      // sh_type: STRTAB
  put_u32le(sh2 + 16, names_at);
  put_u32le(sh2 + 20, 6);
  write_file(temp("big.elf"), object);

  open_quietly(temp("big.elf"));
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(elf_save_section(".big", "/dev/full"), 0); }),
            "error: can't open file \"/dev/full\" to save binary dump of ELF section \".big\"\n");
  // The same section saved to a real file succeeds, so the failure above came from the full device
  // and not from the object built here.
  EXPECT_EQ(elf_save_section(".big", temp("big.bin").c_str()), 1);
  EXPECT_EQ(read_file(temp("big.bin")), std::string(big, '\x5A'));
}

TEST_F(ElfTest, OpenFailures) {
  // Nothing stays open after this failure, as the close that follows returns 0. The unusable
  // directory further down differs: it stays open and has to be closed.
  EXPECT_EQ(output_at(1, [] { EXPECT_EQ(elf_open_object("/nonexistent/app.elf"), 0); }),
            "error: can't open ELF file /nonexistent/app.elf\nerror: /nonexistent/app.elf: No such file or directory\n");
  EXPECT_EQ(elf_close_object(), 0);
  // A directory opens as a stream but gives no bytes: an unusable object that is still open.
  const std::string dir = fixture_path("firmware");
  EXPECT_EQ(output_at(2, [&] { EXPECT_EQ(elf_open_object(dir.c_str()), 0); }),
            "using ELF file \"" + dir + "\"\n"
            "error: can't read ELF file header\n"
            "error: wrong header for ELF file!\n");
  // The directory is still open, so this is the silent refusal of a second open, not another
  // attempt at the header.
  EXPECT_EQ(output_at(4, [&] { EXPECT_EQ(elf_open_object(dir.c_str()), 0); }), "");
  // Only the stream is released: with no valid header, neither a string table nor a section list
  // was allocated.
  EXPECT_EQ(output_at(3, [] { EXPECT_EQ(elf_close_object(), 1); }), "\tclosing ELF file\n");
}

TEST_F(ElfTest, ObjectThatCannotSeek) {
  // The real object through a pipe: the header arrives, every seek fails.
  const std::string whole = read_file(fixture_path("firmware/blink.elf"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The file's 1404 bytes fit in a pipe's buffer, so this write finishes although nobody is
  // reading yet. A much larger fixture would block here.
  ASSERT_EQ(write(fds[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  // With the write end closed, a reader that asks for more than is left gets end of file and does
  // not wait for ever.
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  // The open still returns 1: a readable header decides that, and failures in the string table or
  // section list are only logged.
  EXPECT_EQ(output_at(3, [&] { EXPECT_EQ(elf_open_object(path.c_str()), 1); }),
            "using ELF file \"" + path + "\"\n"
            "\tELF header OK\n"
            "error: can't seek to stringtable section info in ELF file\n"
            "\tbuilding ELF section list\n"
            "error: can't seek to ELF file section info #1\n");
  EXPECT_EQ(elf_entry_address(), 0x40100020u);
  EXPECT_EQ(elf_find_section(".text"), 0);
  // Printing goes back to the file for the header and so meets the seek error again. Reading the
  // section, below, relies on the list, where the section has size 0, and gives nothing without a
  // message.
  EXPECT_EQ(output_at(1, [] { elf_print_section_header(1); }),
            "error: can't seek to ELF file section info 1\n");
  EXPECT_EQ(output_at(4, [] { EXPECT_FALSE(elf_read_section(1, 4)); }), "");
  EXPECT_EQ(elf_close_object(), 1);
  // The reader opened the pipe by path and closed its own stream; this descriptor is the test's to
  // close.
  close(fds[0]);
}

// One malformed object: what opening it logs at verbosity 3, and what the reader answers then.
struct malformed_case {
  const char* file;
  // The result elf_open_object must return. In the table below it is 0 only for an unreadable
  // header or a wrong magic; damage further on still opens with 1.
  int opened;
  const char* log;  // after the "using ELF file" line
  // Runs between open and close, against the global object, so it takes no argument.
  std::function<void()> check;
  // Shows what the open had allocated: with RELEASE_LIST no string table was held, with
  // RELEASE_BOTH there was one, even if filling it failed.
  const char* close_log;
};

// At namespace scope because the cases keep pointers from c_str(), which must outlive the table.
const std::string RELEASE_BOTH =
    "\treleasing memory from ELF file stringtable\n"
    "\treleasing memory from ELF file section info\n"
    "\tclosing ELF file\n";
const std::string RELEASE_LIST =
    "\treleasing memory from ELF file section info\n"
    "\tclosing ELF file\n";

// An accessor check on one index.
void expect_section(uint16_t index, const char* name, uint32_t address, uint32_t size) {
  SCOPED_TRACE(index);
  // A null name means the section must report no name; address and size are checked either way,
  // since they do not depend on the string table. The ASSERT below leaves only this helper, not
  // the test that called it.
  if (name) {
    ASSERT_NE(elf_section_name(index), nullptr);
    EXPECT_STREQ(elf_section_name(index), name);
  } else {
    EXPECT_EQ(elf_section_name(index), nullptr);
  }
  EXPECT_EQ(elf_section_address(index), address);
  EXPECT_EQ(elf_section_size(index), size);
}

// Verbosity 3 keeps errors but drops the padding trace of level 4, so the returned text is only
// what went wrong.
std::string read_log(uint16_t index, uint32_t minimum, byte_buffer* data) {
  return output_at(3, [&] { *data = elf_read_section(index, minimum); });
}

TEST_F(ElfTest, MalformedObjects) {
  const malformed_case cases[] = {
      {"header_only_40_bytes.elf", 0,
       "error: can't read ELF file header\nerror: wrong header for ELF file!\n",
       [] { EXPECT_EQ(elf_find_section(".text"), 0); }, "\tclosing ELF file\n"},
      {"magic_7f454c58.elf", 0, "error: wrong header for ELF file!\n",
       [] {
         EXPECT_EQ(elf_find_section(".text"), 0);
         EXPECT_EQ(elf_section_size(1), 0u);
       },
       "\tclosing ELF file\n"},
      {"shstrndx_zero.elf", 1,
       "\tELF header OK\n\tbuilding ELF section list\n\tELF section list created: 4 entries\n",
       [] {
         // Without a string table no name can match, yet addresses and sizes remain usable by
         // index.
         EXPECT_EQ(elf_find_section(".text"), 0);
         expect_section(1, nullptr, 0x40100000, 16);
         expect_section(2, nullptr, 0x3FFE8000, 6);
         EXPECT_TRUE(output_at(4, [] { elf_print_section_header(2); })
                         .starts_with("\t\tsection name    : <NONE>\n"
                                      "\t\tsh_name         : 0x00000007\n"));
       },
       RELEASE_LIST.c_str()},
      {"only_null_section.elf", 1,
       "\tELF header OK\n\tbuilding ELF section list\n\tELF section list created: 0 entries\n",
       [] {
         EXPECT_EQ(elf_find_section(""), 0);
         EXPECT_EQ(elf_section_size(1), 0u);
         // The count includes the null section, while the list reports 0 entries.
         EXPECT_EQ(elf_section_count(), 1);
       },
       RELEASE_LIST.c_str()},
      {"name_offset_past_strtab.elf", 1, nullptr,
       [] {
         // One bad name offset costs only the sections that carry it: 2 and 3 lose their names, 1
         // and 4 keep theirs.
         expect_section(1, ".text", 0x40100000, 16);
         expect_section(2, nullptr, 0x3FFE8000, 6);
         expect_section(3, nullptr, 0x3FFE8008, 13);
         expect_section(4, ".shstrtab", 0, 0x1F);
         EXPECT_EQ(elf_find_section(".data"), 0);
       },
       RELEASE_BOTH.c_str()},
      {"strtab_without_final_nul.elf", 1, nullptr,
       [] {
         // The table is one byte short, 0x1E where the other objects have 0x1F, so the last name
         // in it, .rodata, has no terminator. It counts as no name, so that nothing is read beyond
         // the table.
         expect_section(1, ".text", 0x40100000, 16);
         expect_section(2, ".data", 0x3FFE8000, 6);
         expect_section(3, nullptr, 0x3FFE8008, 13);
         expect_section(4, ".shstrtab", 0, 0x1E);
         EXPECT_EQ(elf_find_section(".rodata"), 0);
       },
       RELEASE_BOTH.c_str()},
      {"section_headers_cut_at_3.elf", 1,
       "\tELF header OK\n\tloading string table from ELF file\n\tbuilding ELF section list\n"
       "error: can't read section info #3 from ELF file\n",
       [] {
         // The name table's header is at index 1 here, ahead of the cut, so the sections that were
         // read still have names.
         expect_section(1, ".shstrtab", 0, 0x1F);
         expect_section(2, ".text", 0x40100000, 16);
         // Not read: nameless and empty, never stale bytes.
         expect_section(3, nullptr, 0, 0);
         expect_section(4, nullptr, 0, 0);
         EXPECT_EQ(elf_find_section(".data"), 0);
         EXPECT_EQ(output_at(4, [] { EXPECT_FALSE(elf_read_section(4, 8)); }), "");
         EXPECT_EQ(elf_section_count(), 5);
       },
       RELEASE_BOTH.c_str()},
      {"section_size_0xfffffff0.elf", 1, nullptr,
       [] {
         // The absurd size is reported as recorded and does no harm on open; it fails only when a
         // buffer for it is requested.
         expect_section(2, ".data", 0x3FFE8000, 0xFFFFFFF0);
         byte_buffer data;
         EXPECT_EQ(read_log(2, 0, &data),
                   "error: can't malloc memory for ELF section 2 binary data\n");
         EXPECT_FALSE(data);
         // -es still succeeds, writing nothing.
         EXPECT_EQ(output_at(1, [] { EXPECT_EQ(elf_save_section(".data", "/dev/full"), 1); }),
                   "error: can't malloc memory for ELF section 2 binary data\n");
         // The other sections are unaffected.
         EXPECT_EQ(as_string(elf_read_section(3, 0), 13), std::string("blink demo\r\n", 13));
       },
       RELEASE_BOTH.c_str()},
      {"strtab_size_0xfffffff0.elf", 1,
       "\tELF header OK\n\tloading string table from ELF file\n"
       "error: can't malloc memory for stringtable of ELF file\n"
       "\tbuilding ELF section list\n\tELF section list created: 4 entries\n",
       [] {
         // The allocation itself failed, so there is no table to release and the close logs only
         // the list. In the next case the table was allocated and only the read failed, so the
         // close releases it.
         expect_section(1, nullptr, 0x40100000, 16);
         EXPECT_EQ(elf_find_section(".text"), 0);
       },
       RELEASE_LIST.c_str()},
      {"strtab_offset_past_eof.elf", 1,
       "\tELF header OK\n\tloading string table from ELF file\n"
       "error: can't read stringtable from ELF file!\n"
       "\tbuilding ELF section list\n\tELF section list created: 4 entries\n",
       [] {
         expect_section(1, nullptr, 0x40100000, 16);
         expect_section(4, nullptr, 0, 0x1F);
       },
       RELEASE_BOTH.c_str()},
      {"section_data_past_eof.elf", 1, nullptr,
       [] {
         byte_buffer data;
         // Data offsets are not checked on open; a section outside the file shows only when it is
         // read, and section 1 stays readable.
         EXPECT_EQ(read_log(2, 0, &data),
                   "error: can't read section #2 binary data from ELF file\n");
         EXPECT_FALSE(data);
         EXPECT_EQ(read_log(3, 0, &data),
                   "error: can't read section #3 binary data from ELF file\n");
         EXPECT_FALSE(data);
         EXPECT_EQ(as_string(elf_read_section(1, 0), 4), "\x10\x11\x12\x13");
       },
       RELEASE_BOTH.c_str()},
      {"shoff_wraps_past_4gib.elf", 1,
       "\tELF header OK\n"
       "error: can't read stringtable section info from ELF file!\n"
       "\tbuilding ELF section list\n"
       "error: can't read section info #1 from ELF file\n",
       [] {
         // The message is about reading, not seeking: a regular file can be positioned past its
         // end, and then yields no bytes. Had the offset been folded back into the file, header 1
         // would have picked up unrelated bytes.
         expect_section(1, nullptr, 0, 0);
         EXPECT_EQ(output_at(1, [] { elf_print_section_header(1); }),
                   "error: can't read ELF file section info 1\n");
       },
       RELEASE_LIST.c_str()},
      {"elf64_object.elf", 1, "\tELF header OK\n\tno sections in ELF object\n",
       [] {
         // Read with the 32-bit layout: the low half of e_entry, and e_shnum 0 from e_flags.
         EXPECT_EQ(elf_entry_address(), 0x401000u);
         EXPECT_EQ(elf_find_section(".text"), 0);
         EXPECT_EQ(elf_section_size(1), 0u);
       },
       RELEASE_LIST.c_str()},
      {"big_endian_object.elf", 1,
       "\tELF header OK\n"
       "error: can't read stringtable section info from ELF file!\n"
       "\tbuilding ELF section list\n"
       "error: can't read section info #1 from ELF file\n",
       [] {
         // Every field read little-endian: e_shoff 0x7C000000, e_shnum 0x0500.
         EXPECT_EQ(elf_entry_address(), 0x04001040u);
         // A count of 5 stored high byte first reads as 0x0500. The entry address is reversed in
         // the same way, from 0x40100004.
         EXPECT_EQ(elf_section_count(), 0x0500);
         expect_section(1, nullptr, 0, 0);
         // The last index of the inflated count: the unread entries must be empty to the very end
         // of the list.
         expect_section(0x04FF, nullptr, 0, 0);
         EXPECT_EQ(elf_find_section(".text"), 0);
       },
       RELEASE_LIST.c_str()},
      {"duplicate_section_names.elf", 1, nullptr,
       [] {
         // The lowest index wins. The other section of that name can be reached only by its index,
         // 3.
         EXPECT_EQ(elf_find_section(".data"), 1);
         EXPECT_EQ(as_string(elf_read_section(1, 0), 5), "first");
         expect_section(3, ".data", 0x3FFE9000, 6);
       },
       RELEASE_BOTH.c_str()},
  };
  // What a well-formed object of four sections logs.
  const std::string usual =
      "\tELF header OK\n\tloading string table from ELF file\n\tbuilding ELF section list\n"
      "\tELF section list created: 4 entries\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    elf_reset_state();
    const std::string path = fixture_path(std::string("malformed/") + c.file);
    int result = -1;
    // A null log stands for the usual lines, so only objects whose open goes differently spell
    // them out.
    EXPECT_EQ(output_at(3, [&] { result = elf_open_object(path.c_str()); }),
              "using ELF file \"" + path + "\"\n" + (c.log ? std::string(c.log) : usual));
    EXPECT_EQ(result, c.opened);
    c.check();
    // The close returns 1 even where the open returned 0: an object with a bad header stays open
    // until closed.
    EXPECT_EQ(output_at(3, [] { EXPECT_EQ(elf_close_object(), 1); }), c.close_log);
  }
}

// The real object cut at every length: each shortened file must end in orderly results, and
// whatever the reader does return must be the real thing.
TEST_F(ElfTest, TruncatedRealObject) {
  const std::string whole = read_file(fixture_path("firmware/blink.elf"));
  // The names and offsets below hold for exactly this build of the fixture, so another size stops
  // the test here.
  ASSERT_EQ(whole.size(), 1404u);
  const std::string cut_path = temp("cut.elf");
  const char* const names[] = {"", ".text", ".data", ".rodata", ".bss", ".irom0.text", ".comment",
                               ".xtensa.info", ".symtab", ".strtab", ".shstrtab"};
  // Indexed by section like names. The entry for .bss is not used, as that section has no bytes in
  // the file.
  const uint32_t offsets[] = {0, 0xAC, 0x94, 0x9C, 0xA9, 0x140, 0x19C, 0x1C2, 0x1FC, 0x30C, 0x374};
  // Runs up to and including the full length, so the intact file is checked by the same loop.
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    write_file(cut_path, whole.substr(0, length));
    elf_reset_state();
    int opened = -1;
    const std::string log = output_at(4, [&] { opened = elf_open_object(cut_path.c_str()); });
    // 52 bytes is the whole 32-bit ELF header, the e_ehsize of 0x0034 seen in the trace above.
    ASSERT_EQ(opened, length >= 52 ? 1 : 0);
    // The section headers end the file: 0x3C4 plus 11 times 40 is 1404. Losing even one byte
    // damages the last header, so each shorter file must log an error.
    EXPECT_EQ(log.find("error: ") != std::string::npos, length < whole.size());
    // Goes two past the last real index, 10, to cover the end of the list at each length.
    for (uint16_t i = 0; i <= 12; ++i) {
      const char* name = elf_section_name(i);
      if (name) {
        EXPECT_STREQ(name, names[i]);
      }
      const uint32_t size = elf_section_size(i);
      byte_buffer data;
      output_at(4, [&] {
        // Three bytes more than the section holds, so each successful read also exercises the
        // padding. A section that could not be loaded has size 0 and must give no buffer, whatever
        // the minimum.
        data = elf_read_section(i, size + 3);
        elf_print_section_header(i);
      });
      if (data && i == 4) {
        EXPECT_EQ(as_string(data, size), std::string(size, '\0')) << ".bss has no bytes in the file";
      } else if (data) {
        // A returned buffer claims that the section was read in full, so its last byte must lie
        // within the cut file.
        ASSERT_GE(length, offsets[i] + size);
        EXPECT_EQ(as_string(data, size), whole.substr(offsets[i], size));
        EXPECT_EQ(as_string(data, size + 3).substr(size), std::string(3, '\0'));
      }
    }
    if (length == whole.size()) {
      for (uint16_t i = 1; i <= 10; ++i) EXPECT_EQ(elf_find_section(names[i]), i);
    }
    // The output varies with the cut and is dropped; the call is here to walk a list that may be
    // only partly filled.
    output_at(4, [] { elf_print_section_list(); });
    EXPECT_EQ(output_at(1, [] { elf_close_object(); }), "");
  }
}

TEST(ElfHash, StandardSymbolHash) {
  EXPECT_EQ(elf_hash(""), 0u);
  // With a single character nothing has been shifted yet, so the hash is the character's own code.
  EXPECT_EQ(elf_hash("a"), 0x61u);
  EXPECT_EQ(elf_hash("printf"), 0x077905A6u);
  // Long enough for the top nibble to fold back in.
  EXPECT_EQ(elf_hash("call_user_start"), 0x054C08D4u);
  // Each step shifts by four bits and clears the top nibble after folding it in, so every result
  // here stays below 0x10000000.
  EXPECT_EQ(elf_hash("ets_delay_us"), 0x0EE38363u);
  // Bytes above 0x7F count as unsigned.
  EXPECT_EQ(elf_hash("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"), 0x0EDCCA78u);
}

}  // namespace
