// The ELF object reader.
//
// Only three things are read from an ELF32 object, every field little-endian:
//
//   file header, 52 bytes at offset 0
//     [7f 45 4c 46] magic (the only check)   [.. x 20] class, encoding, type, machine, version
//     @24 e_entry u32  @32 e_shoff u32  @46 e_shentsize u16  @48 e_shnum u16  @50 e_shstrndx u16
//   section header i, 40 bytes at e_shoff + i * e_shentsize
//     @0 sh_name u32 (offset of the name in the string table)   @4 sh_type u32
//     @12 sh_addr u32   @16 sh_offset u32   @20 sh_size u32
//   the section-name string table: section e_shstrndx, sh_size bytes, NUL-terminated names
//
// The string table is kept as stored; a name counts only when it starts inside the part of the
// table that was actually read and ends with a NUL inside it. The section list keeps one 28-byte
// record per section (name offset, file offset, address, size, type, flags, link), all zero until read from the
// file, so a list that stopped early holds nameless empty entries, never stale bytes. Section
// contents are never cached: every read goes back to the file. A section of type NOBITS (.bss)
// occupies no bytes of the file: its contents read as zeros, never as whatever the file holds
// at its recorded offset.
//
// The symbol table (section of type SYMTAB, its names in the section sh_link names) is read on
// the first symbol lookup and kept until the object is closed; each symbol is 16 bytes:
//     @0 st_name u32   @4 st_value u32   @8 st_size u32   @12 st_info u8 (type in the low
//     nibble)   @13 st_other u8   @14 st_shndx u16 (0: undefined, 0xFF00 and up: reserved)
#include "elf/elf.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/le_bytes.h"
#include "log/log.h"

namespace {

constexpr size_t HEADER_SIZE = 52;
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t RECORD_SIZE = 28;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 0x2;
constexpr uint32_t SHF_EXECINSTR = 0x4;
constexpr size_t SYMBOL_SIZE = 16;
constexpr uint8_t STT_NOTYPE = 0;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint16_t SHN_LORESERVE = 0xFF00;

// Section header offsets beyond 4 GiB must read short, never wrap to the start of the file.
static_assert(sizeof(off_t) == 8, "the ELF reader needs 64-bit file offsets on every build");

struct elf_section_entry {
  uint32_t name_offset;  // 0: no name
  uint32_t file_offset;
  uint32_t address;
  uint32_t size;
  uint32_t type;
  uint32_t flags;
  uint32_t link;
};

struct elf_state {
  FILE* file = nullptr;
  byte_buffer path;  // a copy of the object's path as given, for messages; empty when none
  uint8_t header[HEADER_SIZE] = {};
  byte_buffer strings;         // the string table, or empty when none is held
  size_t strings_loaded = 0;   // bytes of it actually read from the file
  byte_buffer sections;        // RECORD_SIZE bytes per ELF section, index 0 unused; or empty
  uint16_t section_count = 0;  // e_shnum of the object whose list is held
  // The symbol table and its names, read on the first lookup; symbols_read says it was tried.
  bool symbols_read = false;
  byte_buffer symbols;
  uint32_t symbols_size = 0;
  byte_buffer symbol_names;
  uint32_t symbol_names_size = 0;
};

elf_state state;

uint16_t e_shentsize() { return get_u16le(state.header + 46); }
uint16_t e_shnum() { return get_u16le(state.header + 48); }
uint16_t e_shstrndx() { return get_u16le(state.header + 50); }
uint32_t e_shoff() { return get_u32le(state.header + 32); }

// Offsets go up to 0xFFFFFFFF + 0xFFFF * 0xFFFF, beyond 32 bits: computed and sought in 64 bits.
bool seek_to(uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(state.file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

uint64_t section_header_offset(uint16_t index) {
  return static_cast<uint64_t>(e_shoff()) + static_cast<uint64_t>(index) * e_shentsize();
}

bool read_bytes(uint8_t* to, size_t count) { return std::fread(to, 1, count, state.file) == count; }

// The name at sh_name in the loaded table, or nullptr when there is none that lies wholly
// inside it.
const char* name_at(uint32_t sh_name) {
  if (sh_name == 0 || !state.strings || sh_name >= state.strings_loaded) return nullptr;
  const uint8_t* start = state.strings.get() + sh_name;
  if (std::memchr(start, 0, state.strings_loaded - sh_name) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(start);
}

bool valid_index(uint16_t index) {
  return state.sections && index >= 1 && index < state.section_count;
}

elf_section_entry entry_at(uint16_t index) {
  const uint8_t* r = state.sections.get() + static_cast<size_t>(index) * RECORD_SIZE;
  return {get_u32le(r),      get_u32le(r + 4),  get_u32le(r + 8), get_u32le(r + 12),
          get_u32le(r + 16), get_u32le(r + 20), get_u32le(r + 24)};
}

void load_string_table() {
  if (e_shstrndx() == 0) return;
  if (!seek_to(section_header_offset(e_shstrndx()))) {
    log_line(LEVEL_ERROR, "can't seek to stringtable section info in ELF file");
    return;
  }
  uint8_t sh[SECTION_HEADER_SIZE];
  if (!read_bytes(sh, sizeof sh)) {
    log_line(LEVEL_ERROR, "can't read stringtable section info from ELF file!");
    return;
  }
  const uint32_t size = get_u32le(sh + 20);
  if (size == 0) return;
  log_line(LEVEL_DEBUG, "loading string table from ELF file");
  state.strings = buffer_allocate(size);
  if (!state.strings) {
    log_line(LEVEL_ERROR, "can't malloc memory for stringtable of ELF file");
    return;
  }
  if (!seek_to(get_u32le(sh + 16))) {
    log_line(LEVEL_ERROR, "can't seek to stringtable section info in ELF file");
    return;
  }
  state.strings_loaded = std::fread(state.strings.get(), 1, size, state.file);
  if (state.strings_loaded < size) log_line(LEVEL_ERROR, "can't read stringtable from ELF file!");
}

void build_section_list() {
  const uint16_t count = e_shnum();
  const size_t bytes = static_cast<size_t>(count) * RECORD_SIZE;
  state.sections = buffer_allocate(bytes);
  if (!state.sections) {
    log_line(LEVEL_ERROR, "can't malloc memory for ELF section list");
    return;
  }
  std::memset(state.sections.get(), 0, bytes);
  state.section_count = count;
  if (count == 0) {
    log_line(LEVEL_DEBUG, "no sections in ELF object");
    return;
  }
  log_line(LEVEL_DEBUG, "building ELF section list");
  for (uint16_t i = 1; i < count; ++i) {
    if (!seek_to(section_header_offset(i))) {
      log_line(LEVEL_ERROR, "can't seek to ELF file section info #%i", i);
      return;
    }
    uint8_t sh[SECTION_HEADER_SIZE];
    if (!read_bytes(sh, sizeof sh)) {
      log_line(LEVEL_ERROR, "can't read section info #%i from ELF file", i);
      return;
    }
    uint8_t* r = state.sections.get() + static_cast<size_t>(i) * RECORD_SIZE;
    const uint32_t sh_name = get_u32le(sh);
    put_u32le(r, name_at(sh_name) ? sh_name : 0);
    put_u32le(r + 4, get_u32le(sh + 16));
    put_u32le(r + 8, get_u32le(sh + 12));
    put_u32le(r + 12, get_u32le(sh + 20));
    put_u32le(r + 16, get_u32le(sh + 4));
    put_u32le(r + 20, get_u32le(sh + 8));
    put_u32le(r + 24, get_u32le(sh + 24));
  }
  log_line(LEVEL_DEBUG, "ELF section list created: %i entries", count - 1);
}

void release_symbols() {
  state.symbols_read = false;
  state.symbols.reset();
  state.symbols_size = 0;
  state.symbol_names.reset();
  state.symbol_names_size = 0;
}

// Reads the symbol table and its names once per object; a table that cannot be read leaves
// every lookup without a symbol.
void load_symbols() {
  if (state.symbols_read || !state.sections) return;
  state.symbols_read = true;
  for (uint16_t i = 1; i < state.section_count; ++i) {
    const elf_section_entry entry = entry_at(i);
    if (entry.type != SHT_SYMTAB) continue;
    if (entry.link == 0 || entry.link >= state.section_count) return;
    state.symbols = elf_read_section(i, 0);
    state.symbols_size = state.symbols ? entry.size : 0;
    const auto link = static_cast<uint16_t>(entry.link);
    state.symbol_names = elf_read_section(link, 0);
    state.symbol_names_size = state.symbol_names ? entry_at(link).size : 0;
    if (!state.symbol_names) {
      state.symbols.reset();
      state.symbols_size = 0;
    }
    log_line(LEVEL_DEBUG, "symbol table: %u symbols", static_cast<unsigned>(state.symbols_size / SYMBOL_SIZE));
    return;
  }
}

// The symbol's name, when it lies wholly inside the names and is not empty.
const char* symbol_name(uint32_t offset) {
  if (offset == 0 || offset >= state.symbol_names_size) return nullptr;
  const uint8_t* start = state.symbol_names.get() + offset;
  if (std::memchr(start, 0, state.symbol_names_size - offset) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(start);
}

// The section index holding address among the allocated sections, or 0.
uint16_t allocated_section_at(uint32_t address) {
  if (!state.sections) return 0;
  for (uint16_t i = 1; i < state.section_count; ++i) {
    const elf_section_entry entry = entry_at(i);
    if ((entry.flags & SHF_ALLOC) == 0 || entry.size == 0) continue;
    if (address >= entry.address && uint64_t{address} < uint64_t{entry.address} + entry.size) return i;
  }
  return 0;
}

}  // namespace

bool elf_open_object(const char* path) {
  if (state.file) return false;
  state.file = std::fopen(path, "rb");
  if (!state.file) {
    const int error = errno;
    log_line(LEVEL_ERROR, "can't open ELF file %s", path);
    log_line(LEVEL_ERROR, "%s: %s", path, std::strerror(error));
    return false;
  }
  const size_t path_length = std::strlen(path);
  state.path = buffer_allocate(path_length + 1);
  if (state.path) std::memcpy(state.path.get(), path, path_length + 1);
  log_line(LEVEL_INFO, "using ELF file \"%s\"", path);
  std::memset(state.header, 0, sizeof state.header);
  if (!read_bytes(state.header, sizeof state.header)) {
    log_line(LEVEL_ERROR, "can't read ELF file header");
    log_line(LEVEL_ERROR, "wrong header for ELF file!");
    return false;
  }
  static const uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
  if (std::memcmp(state.header, magic, sizeof magic) != 0) {
    log_line(LEVEL_ERROR, "wrong header for ELF file!");
    return false;
  }
  const uint8_t* h = state.header;
  log_line(LEVEL_DEBUG, "ELF header OK");
  log_line(LEVEL_TRACE, "e_type      : 0x%04X", get_u16le(h + 16));
  log_line(LEVEL_TRACE, "e_machine   : 0x%04X", get_u16le(h + 18));
  log_line(LEVEL_TRACE, "e_version   : 0x%08X", get_u32le(h + 20));
  log_line(LEVEL_TRACE, "e_entry     : 0x%08X", get_u32le(h + 24));
  log_line(LEVEL_TRACE, "e_phoff     : 0x%08X", get_u32le(h + 28));
  log_line(LEVEL_TRACE, "e_shoff     : 0x%08X", get_u32le(h + 32));
  log_line(LEVEL_TRACE, "e_flags     : 0x%08X", get_u32le(h + 36));
  log_line(LEVEL_TRACE, "e_ehsize    : 0x%04X", get_u16le(h + 40));
  log_line(LEVEL_TRACE, "e_phentsize : 0x%04X", get_u16le(h + 42));
  log_line(LEVEL_TRACE, "e_phnum     : 0x%04X", get_u16le(h + 44));
  log_line(LEVEL_TRACE, "e_shentsize : 0x%04X", get_u16le(h + 46));
  log_line(LEVEL_TRACE, "e_shnum     : 0x%04X", get_u16le(h + 48));
  log_line(LEVEL_TRACE, "e_shstrndx  : 0x%04X", get_u16le(h + 50));
  // The names in the list are checked against the string table, so it is loaded first.
  load_string_table();
  build_section_list();
  return true;
}

bool elf_close_object() {
  if (state.strings) {
    log_line(LEVEL_DEBUG, "releasing memory from ELF file stringtable");
    state.strings.reset();
    state.strings_loaded = 0;
  }
  if (state.sections) {
    log_line(LEVEL_DEBUG, "releasing memory from ELF file section info");
    state.sections.reset();
    state.section_count = 0;
  }
  release_symbols();
  if (!state.file) return false;
  log_line(LEVEL_DEBUG, "closing ELF file");
  std::fclose(state.file);
  state.file = nullptr;
  state.path.reset();
  return true;
}

const char* elf_object_path() {
  if (!state.file) return nullptr;
  return state.path ? reinterpret_cast<const char*>(state.path.get()) : "the ELF file";
}

uint16_t elf_find_section(const char* name) {
  if (!state.sections) return 0;
  for (uint16_t i = 1; i < state.section_count; ++i) {
    const char* section_name = name_at(entry_at(i).name_offset);
    if (section_name && std::strcmp(section_name, name) == 0) {
      log_line(LEVEL_TRACE, "found section %s at index %i", name, i);
      return i;
    }
  }
  return 0;
}

uint32_t elf_section_address(uint16_t index) {
  return valid_index(index) ? entry_at(index).address : 0;
}

uint32_t elf_section_size(uint16_t index) { return valid_index(index) ? entry_at(index).size : 0; }

const char* elf_section_name(uint16_t index) {
  return valid_index(index) ? name_at(entry_at(index).name_offset) : nullptr;
}

byte_buffer elf_read_section(uint16_t index, uint32_t min_size) {
  if (!valid_index(index)) return byte_buffer();
  const elf_section_entry entry = entry_at(index);
  const uint32_t size = entry.size;
  if (size == 0) return byte_buffer();
  uint32_t buffer_size = size;
  if (size < min_size) {
    log_line(LEVEL_TRACE, "padding section #%i binary data (size 0x%08X) with %i bytes", index,
             size, min_size - size);
    buffer_size = min_size;
  }
  byte_buffer data = buffer_allocate(buffer_size);
  if (!data) {
    log_line(LEVEL_ERROR, "can't malloc memory for ELF section %d binary data", index);
    return byte_buffer();
  }
  if (entry.type == SHT_NOBITS) {
    std::memset(data.get(), 0, buffer_size);
    return data;
  }
  if (!seek_to(entry.file_offset)) {
    log_line(LEVEL_ERROR, "can't seek to ELF file section %i binary datai", index);
    return byte_buffer();
  }
  if (!read_bytes(data.get(), size)) {
    log_line(LEVEL_ERROR, "can't read section #%i binary data from ELF file", index);
    return byte_buffer();
  }
  std::memset(data.get() + size, 0, buffer_size - size);
  return data;
}

// Build scripts dump sections that an object may lack, so nothing written is no failure; but
// a misspelt name must not pass unnoticed.
bool elf_save_section(const char* name, const char* path) {
  const uint16_t index = elf_find_section(name);
  if (index == 0) {
    if (state.file) {
      log_line(LEVEL_WARNING, "section %s not found in %s: nothing written to %s", name, elf_object_path(), path);
    } else {
      log_line(LEVEL_WARNING, "no ELF file is open: nothing written to %s", path);
    }
    return true;
  }
  if (elf_section_size(index) == 0) {
    log_line(LEVEL_WARNING, "section %s is empty: nothing written to %s", name, path);
    return true;
  }
  byte_buffer data = elf_read_section(index, 0);
  if (!data) return true;
  const uint32_t size = elf_section_size(index);
  FILE* out = std::fopen(path, "wb");
  if (!out) {
    log_line(LEVEL_ERROR, "can't open file \"%s\" to save binary dump of ELF section \"%s\"", path,
             name);
    return false;
  }
  if (std::fwrite(data.get(), 1, size, out) != size) {
    log_line(LEVEL_ERROR, "can't open file \"%s\" to save binary dump of ELF section \"%s\"", path,
             name);
    std::fclose(out);
    return false;
  }
  // A full disk often shows only here, when the buffered bytes finally go out.
  if (std::fflush(out) != 0) {
    const int error = errno;
    std::fclose(out);
    log_line(LEVEL_ERROR, "can't write file \"%s\": %s", path, std::strerror(error));
    return false;
  }
  if (std::fclose(out) != 0) {
    log_line(LEVEL_ERROR, "can't write file \"%s\": %s", path, std::strerror(errno));
    return false;
  }
  log_line(LEVEL_INFO, "saved section \"%s\" to file \"%s\"", name, path);
  return true;
}

void elf_print_section_header(uint16_t index) {
  if (!valid_index(index)) return;
  uint8_t sh[SECTION_HEADER_SIZE];
  if (!seek_to(section_header_offset(index))) {
    log_line(LEVEL_ERROR, "can't seek to ELF file section info %i", index);
    return;
  }
  if (!read_bytes(sh, sizeof sh)) {
    log_line(LEVEL_ERROR, "can't read ELF file section info %i", index);
    return;
  }
  const char* name = name_at(get_u32le(sh));
  log_line(LEVEL_TRACE, "section name    : %s", name ? name : "<NONE>");
  log_line(LEVEL_TRACE, "sh_name         : 0x%08X", get_u32le(sh));
  log_line(LEVEL_TRACE, "sh_type         : 0x%08X", get_u32le(sh + 4));
  log_line(LEVEL_TRACE, "sh_flags        : 0x%08X", get_u32le(sh + 8));
  log_line(LEVEL_TRACE, "sh_addr         : 0x%08X", get_u32le(sh + 12));
  log_line(LEVEL_TRACE, "sh_offset       : 0x%08X", get_u32le(sh + 16));
  log_line(LEVEL_TRACE, "sh_size         : 0x%08X", get_u32le(sh + 20));
  log_line(LEVEL_TRACE, "sh_link         : 0x%08X", get_u32le(sh + 24));
  log_line(LEVEL_TRACE, "sh_info         : 0x%08X", get_u32le(sh + 28));
  log_line(LEVEL_TRACE, "sh_addralign    : 0x%08X", get_u32le(sh + 32));
  log_line(LEVEL_TRACE, "sh_entsize      : 0x%08X", get_u32le(sh + 36));
}

uint32_t elf_entry_address() { return get_u32le(state.header + 24); }

// Functions before objects and other kinds: a function's extent is the one a code address means.
// Names that the assembler makes for its own use ($xt, .L...) are not symbols a reader knows.
bool elf_find_symbol(uint32_t address, elf_symbol* symbol) {
  load_symbols();
  if (!state.symbols) return false;
  const size_t count = state.symbols_size / SYMBOL_SIZE;
  const uint16_t section = allocated_section_at(address);
  int best_rank = 0;  // 3 a function that holds address, 2 another sized symbol, 1 a label
  for (size_t i = 1; i < count; ++i) {
    const uint8_t* p = state.symbols.get() + i * SYMBOL_SIZE;
    const uint32_t value = get_u32le(p + 4);
    const uint32_t size = get_u32le(p + 8);
    const uint8_t type = p[12] & 0x0F;
    const uint16_t shndx = get_u16le(p + 14);
    if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
    if (shndx == 0 || shndx >= SHN_LORESERVE || value > address) continue;
    const char* name = symbol_name(get_u32le(p));
    if (name == nullptr || name[0] == '$' || (name[0] == '.' && name[1] == 'L')) continue;
    int rank = 0;
    if (size > 0 && uint64_t{address} < uint64_t{value} + size) {
      rank = type == STT_FUNC ? 3 : 2;
    } else if (size == 0 && shndx == section && section != 0) {
      rank = 1;
    }
    if (rank == 0 || rank < best_rank) continue;
    // Of two labels, the nearer one below address; of two sized symbols, the first.
    if (rank == best_rank && (rank > 1 || value <= symbol->address)) continue;
    best_rank = rank;
    *symbol = {name, value, size};
  }
  return best_rank > 0;
}

bool elf_address_in_code(uint32_t address) {
  const uint16_t index = allocated_section_at(address);
  return index != 0 && (entry_at(index).flags & SHF_EXECINSTR) != 0;
}

uint16_t elf_section_count() { return e_shnum(); }

void elf_print_section_list() {
  if (!state.sections) return;
  for (uint16_t i = 1; i < state.section_count; ++i) {
    const elf_section_entry entry = entry_at(i);
    const char* name = name_at(entry.name_offset);
    log_line(LEVEL_TRACE, "ADDR: 0x%08X - SIZE: 0x%08X - OFFSET: 0x%08X - Name: %s", entry.address,
             entry.size, entry.file_offset, name ? name : "<NONE>");
  }
}

// The symbol hash of the ELF System V ABI.
uint32_t elf_hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void elf_reset_state() {
  if (state.file) std::fclose(state.file);
  state.file = nullptr;
  state.path.reset();
  std::memset(state.header, 0, sizeof state.header);
  state.strings.reset();
  state.strings_loaded = 0;
  state.sections.reset();
  state.section_count = 0;
  release_symbols();
}
