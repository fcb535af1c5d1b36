/*
 * Assembles an ELF32 file in memory in two passes. The first strings the section contents and
 * names together and notes where each begins. The second fixes the offset of the header table,
 * allocates a zeroed buffer of the final size and copies headers, data and names into it. Fields
 * left unwritten, such as those for program headers, therefore read as 0.
 */
#include "tests/support/elf_writer.h"

#include "common/le_bytes.h"

std::string build_elf(uint32_t entry, const std::vector<made_section>& sections, uint16_t machine) {
  std::string data, strings(1, '\0');
  std::vector<uint32_t> data_offsets, name_offsets;
  for (const auto& s : sections) {
    data_offsets.push_back(static_cast<uint32_t>(52 + data.size()));
    data += s.data;
    name_offsets.push_back(static_cast<uint32_t>(strings.size()));
    // The NUL is added as a char; appending the literal "\0" would add nothing.
    strings += s.name + '\0';
  }
  const auto strtab_name = static_cast<uint32_t>(strings.size());
  strings += std::string(".shstrtab") + '\0';
  const auto strtab_offset = static_cast<uint32_t>(52 + data.size());
  // Two one-byte sections named a and b put the string table at 54 with 15 bytes; it ends at 69,
  // and (69 + 3) & ~3 places the headers at 72.
  const uint32_t shoff = (strtab_offset + static_cast<uint32_t>(strings.size()) + 3u) & ~3u;
  const auto shnum = static_cast<uint16_t>(sections.size() + 2);

  std::string elf(shoff + 40u * shnum, '\0');
  auto* p = reinterpret_cast<uint8_t*>(elf.data());
  p[0] = 0x7F, p[1] = 'E', p[2] = 'L', p[3] = 'F';
  p[4] = 1, p[5] = 1, p[6] = 1;       // ELFCLASS32, ELFDATA2LSB, EV_CURRENT
  put_u16le(p + 16, 2);               // e_type: ET_EXEC
  put_u16le(p + 18, machine);         // e_machine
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
    // Entry 0 stays zeroed as the null section, so callers number the given sections from 1.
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

