// The ELF object reader: one 32-bit little-endian ELF object at a time, indexed by section
// name, read section by section straight from the file.
#pragma once

#include <cstdint>

#include "common/buffer.h"

// True when opened and its header accepted; false otherwise (also while an object is open).
bool elf_open_object(const char* path);
// True when an open file was closed; false when none was open.
bool elf_close_object();
// The path of the open object as it was given, or nullptr when none is open.
const char* elf_object_path();

// Index of the first section with exactly that name; 0 when none.
uint16_t elf_find_section(const char* name);
uint32_t elf_section_address(uint16_t index);
uint32_t elf_section_size(uint16_t index);
// The section's name, or nullptr for an invalid index or a section without a name.
const char* elf_section_name(uint16_t index);
// A new buffer of max(section size, min_size) bytes, zero-filled past the section's own bytes;
// empty for an invalid index, an empty section or a failure (which is logged).
byte_buffer elf_read_section(uint16_t index, uint32_t min_size);
// The -es command: a raw dump of the named section into the file.
bool elf_save_section(const char* name, const char* path);
void elf_print_section_header(uint16_t index);
// e_entry of the last header read, 0 before any.
uint32_t elf_entry_address();

// The symbol of the object's symbol table (.symtab) that covers address: a function or object
// whose extent holds it, or else the nearest label of no size below it in the same section.
struct elf_symbol {
  const char* name;  // valid until the object is closed
  uint32_t address;
  uint32_t size;
};
bool elf_find_symbol(uint32_t address, elf_symbol* symbol);
// True when address lies in an allocated section that holds code (SHF_EXECINSTR).
bool elf_address_in_code(uint32_t address);

uint16_t elf_section_count();
void elf_print_section_list();
uint32_t elf_hash(const char* name);

// Back to the program's initial state; for tests only.
void elf_reset_state();
