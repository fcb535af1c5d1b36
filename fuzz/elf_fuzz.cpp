// Fuzz target for the ELF reader: the input is the object file. It is opened, indexed, looked
// up, listed, and every section is read and its header printed, all at the highest verbosity so
// that every log path runs too (the log goes to /dev/null unless QUARVEL_FUZZ_LOG is set).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/le_bytes.h"
#include "elf/elf.h"
#include "fuzz/fuzz_support.h"
#include "log/log.h"

namespace {

int object_fd = -1;
char object_path[64];

// Names the firmware images use, and names that exist in no object.
const char* const probe_names[] = {".text", ".data", ".rodata", ".irom0.text", ".bss", "", ".TEXT"};

[[noreturn]] void fail(const char* what) { fuzz_fail("elf_fuzz", what); }

// The full round (lookup by name, header print, reads) for the first sections and the last one;
// the accessors for every index. A header table of 65535 entries fits in a few bytes (stride 0),
// and the same round for each of them would only slow the fuzzer down.
constexpr uint16_t full_checks = 64;

// A section larger than the whole input cannot be read from it; such a read only allocates the
// buffer and fails. Under AddressSanitizer a buffer of many MiB costs far more than the rest of a
// run, so one such read is tried per input (sizes beyond the allocation limit are refused without
// allocating, and always tried).
// Section type whose bytes are not in the file (.bss).
constexpr uint32_t SHT_NOBITS = 8;

constexpr uint32_t cheap_refusal = 256u << 20;

struct object_input {
  const uint8_t* bytes;
  size_t size;
  int unreadable_reads;
};

uint64_t field(const object_input& in, uint64_t offset, int width) {
  if (offset + static_cast<uint64_t>(width) > in.size) return 0;
  return width == 2 ? get_u16le(in.bytes + offset) : get_u32le(in.bytes + offset);
}

// What a successful read must return: the bytes at sh_offset in the input (zeros for a NOBITS
// section, which has none in the file), then zeros.
void check_contents(const object_input& in, uint16_t index, const uint8_t* data, uint32_t size,
                    uint32_t min_size) {
  const uint64_t header = field(in, 32, 4) + static_cast<uint64_t>(index) * field(in, 46, 2);
  if (header + 40 > in.size) fail("contents of a section whose header is not in the file");
  if (field(in, header + 4, 4) == SHT_NOBITS) {
    for (uint32_t i = 0; i < size; ++i) {
      if (data[i] != 0) fail("a NOBITS section does not read as zeros");
    }
  } else {
    const uint64_t offset = field(in, header + 16, 4);
    if (offset + size > in.size) fail("contents of a section that lies past the end of the file");
    if (std::memcmp(data, in.bytes + offset, size) != 0) fail("contents differ from the file");
  }
  for (uint32_t i = size; i < min_size; ++i) {
    if (data[i] != 0) fail("fill past the section is not zero");
  }
}

void check_section(object_input& in, uint16_t index, uint16_t list_size, bool full) {
  const uint32_t size = elf_section_size(index);
  const uint32_t address = elf_section_address(index);
  const char* name = elf_section_name(index);
  const bool valid = index >= 1 && index < list_size;
  if (!valid && (size != 0 || address != 0 || name != nullptr)) fail("invalid index answers");
  if (!full) return;
  if (name != nullptr) {
    const uint16_t found = elf_find_section(name);
    if (found == 0 || found > index) fail("a named section is not found at or before its index");
    if (std::strcmp(elf_section_name(found), name) != 0) fail("lookup returned another name");
    // The -es dump of the first section of that name; it fails only when the file cannot be
    // written, and /dev/null always can.
    if (found == index && elf_save_section(name, "/dev/null") != 1) fail("a dump to /dev/null failed");
  }
  elf_print_section_header(index);

  const bool costly = size > in.size && size <= cheap_refusal;
  if (costly && in.unreadable_reads++ > 0) return;
  const uint32_t min_sizes[] = {64, 6, 0};
  for (uint32_t min_size : min_sizes) {
    if (costly && min_size != 64) break;
    byte_buffer data = elf_read_section(index, min_size);
    if (!data) continue;
    if (!valid || size == 0) fail("contents for an invalid index or an empty section");
    check_contents(in, index, data.get(), size, min_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  object_fd = memfd_create("elf_fuzz", 0);
  if (object_fd < 0) fail("memfd_create failed");
  std::snprintf(object_path, sizeof object_path, "/proc/self/fd/%d", object_fd);
  fuzz_log_everything("elf_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(object_fd, 0) != 0) fail("ftruncate failed");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(object_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) fail("pwrite failed");
    done += static_cast<size_t>(n);
  }

  const int opened = elf_open_object(object_path);
  if (elf_open_object(object_path) != 0) fail("a second open succeeded");

  const uint16_t count = elf_section_count();
  // Only an accepted header yields a section list; then indices 1 .. e_shnum - 1 are valid.
  const uint16_t list_size = opened ? count : 0;
  elf_print_section_list();
  for (const char* name : probe_names) {
    const uint16_t index = elf_find_section(name);
    if (index != 0 && (index >= list_size || std::strcmp(elf_section_name(index), name) != 0)) {
      fail("lookup returned a section of another name");
    }
  }
  (void)elf_entry_address();
  // The symbol table, read on the first lookup: a symbol found lies at or below the address.
  for (const uint32_t address : {0u, 0x40100000u, 0x40100028u, 0x40201022u, 0xFFFFFFFFu}) {
    elf_symbol symbol{};
    if (elf_find_symbol(address, &symbol) && (symbol.address > address || symbol.name == nullptr)) {
      fail("a symbol above the address looked up");
    }
    (void)elf_address_in_code(address);
  }
  object_input in{data, size, 0};
  check_section(in, 0, list_size, true);
  check_section(in, 0xFFFF, list_size, true);
  for (uint32_t i = 1; i < count; ++i) {
    check_section(in, static_cast<uint16_t>(i), list_size, i < full_checks || i + 1 == count);
  }

  if (elf_close_object() != 1) fail("closing the open object did not return 1");
  if (elf_close_object() != 0) fail("a second close returned 1");
  if (elf_find_section(".text") != 0 || elf_section_size(1) != 0) fail("lookups after close");
  return 0;
}
