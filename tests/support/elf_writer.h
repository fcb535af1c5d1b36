// ELF objects that tests write themselves, for chips whose toolchain is not packaged and for
// layouts no toolchain would produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t ELF_MACHINE_XTENSA = 94;
constexpr uint16_t ELF_MACHINE_RISCV = 243;

struct made_section {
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
std::string build_elf(uint32_t entry, const std::vector<made_section>& sections,
                      uint16_t machine = ELF_MACHINE_XTENSA);
